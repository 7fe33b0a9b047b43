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
  // Not stored: why a stored secret did not open (the owner's sentence),
  // empty when both did. The secret then reads as empty, so it is never
  // sent; a new login, key or sign-out clears it.
  std::string unreadable;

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
  // What the start-up could not read, each an owner's sentence (Chinese
  // first, the cause after); set by the load and never changed after.
  std::vector<std::string> load_notices;
};

// Never fails: creates the assets folder (errors ignored). A missing file
// leaves its part empty. A record that is there but does not read whole
// (cut, garbage, a FIFO or folder in its place, unreadable to this user, a
// refused element, a secret that does not open) is never overwritten: it
// is kept byte for byte beside itself as "<name>.damaged-<time>", every
// job that reads is kept (and saved at once, so the list survives the
// next start too), and a notice says so.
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
// are written as Base64 of their protected blob; a stored value that is no
// protected blob is taken as the secret itself (an older or hand-written
// file), one that is but does not open reads as empty with `unreadable`
// set. write_cloud_auth fails only when a secret cannot be protected: it is
// never written plain.
Result<std::string> write_cloud_auth(const StoredCloudAuth& auth);
Result<StoredCloudAuth> read_cloud_auth(std::string_view text);
std::string write_cloud_jobs(const std::vector<CloudJob>& jobs);

// What jobs.json holds: the list is refused only when it is no array; the
// elements that do not read are counted, the first one's reason kept.
struct ReadJobs {
  std::vector<CloudJob> jobs;
  std::size_t refused = 0;
  std::optional<Error> first_refusal;
};
Result<ReadJobs> read_cloud_jobs(std::string_view text);

// One job as a compact object, the keys of jobs.json in their order.
void serialize_CloudJob(const CloudJob& job, json::Writer& w);

// Copies taken under the jobs lock: all when `mode` is none or empty, else
// those whose mode equals it byte for byte, in list order.
std::vector<CloudJob> list_cloud_jobs(CloudStudioState& state, std::optional<std::string_view> mode);

// Forgets the first job with that id, rewrites jobs.json and then deletes
// its downloaded files; an unknown id changes nothing. When the save fails
// the job stays listed with its files, and the error says why.
Status delete_cloud_job(CloudStudioState& state, std::string_view id);

// Changes the job with that id under the jobs lock and saves the list; when
// the save fails the change is taken back and the error says why. False
// when no job has that id (nothing is saved).
Result<bool> commit_cloud_job(CloudStudioState& state, std::string_view id,
                              const std::function<void(CloudJob&)>& change);

}  // namespace tessarix::cloud_studio
