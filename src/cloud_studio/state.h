// The cloud studio's process-wide state: the cloud authorisation and the
// list of cloud jobs, each behind its own lock, kept across restarts in
// auth.json and jobs.json of the data directory's cloud-studio folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tessarix::cloud_studio {

struct CloudUserInfo {
  std::string account;
  std::string nickname;
  bool operator==(const CloudUserInfo&) const = default;
};

// The cloud authorisation. `api_key` and `user_token` are plain in memory
// and protected at rest; both are wiped when a copy goes away.
struct StoredCloudAuth {
  std::string api_origin;
  std::string api_key;
  std::string user_token;
  CloudUserInfo user;
  double available_points = 0;
  std::uint64_t updated_at = 0;

  ~StoredCloudAuth();
};

struct CloudAsset {
  std::string id;
  std::string name;
  std::string path;
  std::string remote_url;
  std::string kind;
  std::uint64_t bytes = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const CloudAsset&) const = default;
};

// A job's stored mode: what the jobs list filters on.
inline constexpr std::array<std::string_view, 2> kCloudJobModes{"images", "video"};

struct CloudJob {
  std::string id;
  std::string task_id;
  std::string mode;
  std::string model_title;
  std::string model_code;
  std::string channel_code;
  std::string prompt;
  std::string status;
  std::string message;
  double progress = 0;
  std::optional<double> points_cost;
  std::vector<std::string> remote_urls;
  std::vector<CloudAsset> outputs;
  std::uint64_t created = 0;
  std::optional<std::uint64_t> finished_at;
};

template <class T>
struct Locked {
  std::mutex mu;
  T value;
};

// Copies share one authorisation and one job list (newest first).
struct CloudStudioState {
  std::filesystem::path dir;         // holds auth.json and jobs.json
  std::filesystem::path assets_dir;  // dir / "assets": downloaded results
  std::shared_ptr<Locked<StoredCloudAuth>> auth = std::make_shared<Locked<StoredCloudAuth>>();
  std::shared_ptr<Locked<std::vector<CloudJob>>> jobs = std::make_shared<Locked<std::vector<CloudJob>>>();
};

// Never fails: creates the assets folder (errors ignored); an auth.json or
// jobs.json that cannot be read or is refused leaves that part empty, and
// a refused element of jobs.json is left out alone.
std::shared_ptr<CloudStudioState> load_cloud_studio_state(const std::filesystem::path& dir);

// Rewrite the whole file from what the caller holds under the matching
// lock; the old file stays whole when the write fails. The error is the
// owner's sentence (a full disk named as such), the file system's after it.
Status save_cloud_auth(const std::filesystem::path& dir, const StoredCloudAuth& auth);
Status save_cloud_jobs(const std::filesystem::path& dir, const std::vector<CloudJob>& jobs);

// Changes the authorisation under its lock and saves it. When the save
// fails the change is taken back, so the program never uses a setting
// that the next start would not read; the error says why.
Status commit_cloud_auth(CloudStudioState& state, const std::function<void(StoredCloudAuth&)>& change);

// Replaces the authorisation by the signed-out one (no key, no token, no
// user, 0 points) for `origin`. Without room to save it, auth.json is
// removed, which the next start reads as signed out too; the error says
// why when neither works, and the record is then left as it was.
Status sign_out_cloud_auth(CloudStudioState& state, std::string_view origin);

// `fixed` (ending in "：") followed by the cause, a full disk said so.
Error cloud_save_error(std::string_view fixed, const Error& cause);

// The stored forms (pretty, keys in field order) and their readers. Secrets
// are written as Base64 of their protected blob; a stored value that does
// not open is taken as the secret itself.
// Fails only when a secret cannot be protected: it is never written plain.
Result<std::string> write_cloud_auth(const StoredCloudAuth& auth);
Result<StoredCloudAuth> read_cloud_auth(std::string_view text);
std::string write_cloud_jobs(const std::vector<CloudJob>& jobs);
Result<std::vector<CloudJob>> read_cloud_jobs(std::string_view text);

// One job as a compact object, the keys of jobs.json in their order.
void serialize_CloudJob(const CloudJob& job, json::Writer& w);

// Copies taken under the jobs lock: all when `mode` is none or empty, else
// those whose mode equals it byte for byte, in list order.
std::vector<CloudJob> list_cloud_jobs(CloudStudioState& state, std::optional<std::string_view> mode);

// Forgets the first job with that id, deletes its downloaded files and
// rewrites jobs.json; an unknown id changes nothing.
void delete_cloud_job(CloudStudioState& state, std::string_view id);

}  // namespace tessarix::cloud_studio
