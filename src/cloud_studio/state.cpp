/*
 * Keeps the cloud account and the job list in memory and in two JSON files, auth.json and
 * jobs.json. Loading fills a new state, and damaged files turn into notices for the owner instead
 * of stopping the start. Account and jobs each have a lock, which the functions that change them
 * hold across the save as well, so disk and memory change in the same order. The account's key and
 * token are encrypted before they are written and opened again on reading. Most changes are
 * undone, or not made, when the save fails.
 */
#include "src/cloud_studio/state.h"

#include <algorithm>
#include <limits>

#include "core/errors/owner_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/fs/set_aside.h"
#include "core/errors/kinds.h"
#include "src/cloud_studio/assets.h"
#include "core/util/base64.h"
#include "platform/secret/secret.h"
#include "src/wire/url.h"
#include "studio-core/store/disk_full.h"

namespace tessarix::cloud_studio {
namespace fs = std::filesystem;

// Also covers the short-lived copies made while saving or rolling back, so the plain key and token
// do not linger in freed memory.
StoredCloudAuth::~StoredCloudAuth() {
  platform::secure_wipe(api_key);
  platform::secure_wipe(user_token);
}

namespace {

// Built once on first use. It is a function rather than a global because its address serves as the
// template argument of the codec below.
const json::Record<CloudUserInfo>& user_record() {
  static const auto r = json::Record<CloudUserInfo>("CloudUserInfo")
                            .required("account", &CloudUserInfo::account)
                            .required("nickname", &CloudUserInfo::nickname);
  return r;
}

const json::Record<CloudAsset>& asset_record() {
  static const auto r = json::Record<CloudAsset>("CloudAsset")
                            .required("id", &CloudAsset::id)
                            .required("name", &CloudAsset::name)
                            .required("path", &CloudAsset::path)
                            .required("remote_url", &CloudAsset::remote_url)
                            .required("kind", &CloudAsset::kind)
                            .required("bytes", &CloudAsset::bytes)
                            .optional("width", &CloudAsset::width)
                            .optional("height", &CloudAsset::height);
  return r;
}

}  // namespace
}  // namespace tessarix::cloud_studio

namespace tessarix::json {
// Both specialisations have to come before the account and job records, whose fields hold these
// types. They belong to the json namespace, which is why the cloud namespace is closed and opened
// again around them.
template <>
struct Codec<cloud_studio::CloudUserInfo>
    : RecordCodec<cloud_studio::CloudUserInfo, &cloud_studio::user_record> {};
template <>
struct Codec<cloud_studio::CloudAsset> : RecordCodec<cloud_studio::CloudAsset, &cloud_studio::asset_record> {};
}  // namespace tessarix::json

namespace tessarix::cloud_studio {
namespace {

constexpr std::string_view kSecretUnreadableText = "云端账号的密钥无法解密，请重新登录或填入开发者 Key：";

// The `unreadable` text is left out of the record on purpose of its use: it describes one load and
// is never written to the file.
const json::Record<StoredCloudAuth>& auth_record() {
  static const auto r = json::Record<StoredCloudAuth>("StoredCloudAuth")
                            .required("api_origin", &StoredCloudAuth::api_origin)
                            .required("api_key", &StoredCloudAuth::api_key)
                            .required("user_token", &StoredCloudAuth::user_token)
                            .required("user", &StoredCloudAuth::user)
                            .required("available_points", &StoredCloudAuth::available_points)
                            .required("updated_at", &StoredCloudAuth::updated_at);
  return r;
}

// Describes a job both in jobs.json and in the replies to commands, so renaming a member here
// changes both. The cost and the finishing time are optional, since a job may have neither yet.
const json::Record<CloudJob>& job_record() {
  static const auto r = json::Record<CloudJob>("CloudJob")
                            .required("id", &CloudJob::id)
                            .required("task_id", &CloudJob::task_id)
                            .required("mode", &CloudJob::mode)
                            .required("model_title", &CloudJob::model_title)
                            .required("model_code", &CloudJob::model_code)
                            .required("channel_code", &CloudJob::channel_code)
                            .required("prompt", &CloudJob::prompt)
                            .required("status", &CloudJob::status)
                            .required("message", &CloudJob::message)
                            .required("progress", &CloudJob::progress)
                            .optional("points_cost", &CloudJob::points_cost)
                            .required("remote_urls", &CloudJob::remote_urls)
                            .required("outputs", &CloudJob::outputs)
                            .required("created", &CloudJob::created)
                            .optional("finished_at", &CloudJob::finished_at);
  return r;
}

using JobList = json::SequenceOf<json::RecordCodec<CloudJob, &job_record>>;

// Two spaces per level, keys kept in the order written.
std::string pretty(const std::string& compact) {
  auto ordered = json::parse_ordered(compact);
  TX_CHECK(ordered.ok(), "a written record reads back");
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw instead.
  return ordered->dump(2, ' ', false, json::OrderedValue::error_handler_t::replace);
}

// A stored secret: Base64 of a blob this user can open, or (from an older
// or hand-written file) the secret itself. A blob that does not open (the
// user's key damaged or another's) is no secret: the value is emptied and
// the reason returned, so the ciphertext is never shown or sent as a key.
std::optional<Error> open_stored_secret(std::string& value) {
  if (value.empty()) return std::nullopt;
  auto blob = util::base64_decode(value);
  // Text that is not Base64 cannot be a blob, so it is taken as the secret itself and left as it
  // stands.
  if (!blob.ok()) return std::nullopt;
  auto plain = platform::unprotect_secret(*blob);
  platform::secure_wipe(*blob);
  // A plain key may happen to be valid Base64. What it decodes to is then not a protected blob,
  // and the value is kept. This check has to come before the wipe below, which would destroy such
  // a key.
  if (!plain.ok() && plain.error().kind() == kNotProtectedKind) return std::nullopt;
  // Wiped before either error return, so a caller that gets a reason also finds the value empty.
  platform::secure_wipe(value);
  if (!plain.ok()) return std::move(plain).error();
  if (!wire::valid_utf8(plain->view())) return Error("the opened secret is not UTF-8");
  value = plain->str();
  return std::nullopt;
}

// An empty secret stays empty and is read back as none. Otherwise the encrypted blob is binary, so
// it is put into Base64 to fit in a JSON string.
Result<std::string> protect_for_storage(const std::string& plain) {
  if (plain.empty()) return std::string();
  TX_ASSIGN_OR_RETURN(std::string blob, platform::protect_secret(plain));
  std::string text = util::base64_encode(blob);
  platform::secure_wipe(blob);
  return text;
}

// Whole-file replacement, so a crash or a full disk mid-save leaves the
// last good file.
Status save_file(const fs::path& dir, const char* name, const std::string& text, std::string_view failure) {
  // The error is not looked at: when the folder is missing, the write that follows fails and
  // reports it.
  std::error_code ec;
  fs::create_directories(dir, ec);
  Status written = tessarix::fs::write_atomic(dir / name, text, tessarix::fs::desktop_write_options());
  if (!written.ok()) return cloud_save_error(failure, written.error());
  return ok_status();
}

}  // namespace

// Works on a copy, so the account in memory keeps its plain secrets. When either secret cannot be
// protected the function returns early, and no text with a plain one is ever produced.
Result<std::string> write_cloud_auth(const StoredCloudAuth& auth) {
  StoredCloudAuth stored = auth;
  TX_ASSIGN_OR_RETURN(std::string key, protect_for_storage(auth.api_key));
  TX_ASSIGN_OR_RETURN(std::string token, protect_for_storage(auth.user_token));
  // The plain copies are wiped before being assigned over, as an assignment alone could leave the
  // old characters in memory.
  platform::secure_wipe(stored.api_key);
  platform::secure_wipe(stored.user_token);
  stored.api_key = std::move(key);
  stored.user_token = std::move(token);
  return pretty(json::write_text(stored, json::RecordCodec<StoredCloudAuth, &auth_record>{}));
}

Result<StoredCloudAuth> read_cloud_auth(std::string_view text) {
  TX_ASSIGN_OR_RETURN(StoredCloudAuth auth,
                      json::read_text<StoredCloudAuth>(text, json::RecordCodec<StoredCloudAuth, &auth_record>{}));
  // Both secrets are opened before either outcome is checked. Stopping at the first failure would
  // leave the token as ciphertext, to be sent as if it were real.
  std::optional<Error> key = open_stored_secret(auth.api_key);
  std::optional<Error> token = open_stored_secret(auth.user_token);
  // A secret that does not open is not a read error: the rest of the account is still returned.
  // When both fail, the key's reason is the one shown.
  if (key || token) auth.unreadable = owner_error(kSecretUnreadableText, key ? *key : *token).text();
  return auth;
}

std::string write_cloud_jobs(const std::vector<CloudJob>& jobs) { return pretty(json::write_text(jobs, JobList{})); }

Result<ReadJobs> read_cloud_jobs(std::string_view text) {
  // Each element is read on its own: one damaged record of a paid task
  // must not take the others with it.
  TX_ASSIGN_OR_RETURN(auto raw, json::read_text<std::vector<std::string>>(text, json::SequenceOf<json::RawJson>{}));
  ReadJobs out;
  out.jobs.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto job = json::read_text<CloudJob>(raw[i], json::RecordCodec<CloudJob, &job_record>{});
    if (job.ok()) {
      out.jobs.push_back(std::move(*job));
      continue;
    }
    // Only the first refusal is described, and the rest are counted. If the elements at index 2
    // and 4 are damaged, the text names record 3, as people count from one, and `refused` ends at
    // 2.
    if (out.refused++ == 0) out.first_refusal = Error("第 " + std::to_string(i + 1) + " 条").because(job.error());
  }
  return out;
}

void serialize_CloudJob(const CloudJob& job, json::Writer& w) { job_record().write(w, job); }

namespace {

// The file, or none when it is not there; a file there that cannot be read
// (a FIFO or folder in its place, no permission) is an error.
Result<std::optional<std::string>> read_record(const fs::path& file) {
  // The limit is the largest size there is, so the whole file is read. Callers must tell an error
  // apart from a success that holds nothing, which means there is no file.
  return tessarix::fs::read_file_prefix(file, std::numeric_limits<std::size_t>::max());
}

// Where the damaged file went: "原文件已原样保留为 <name>", or that it was
// left where it is.
std::string kept_text(const Result<fs::path>& kept) {
  if (kept.ok()) return "原文件已原样保留为 " + kept->filename().string();
  return "原文件无法另存，已留在原处（" + kept.error().chain() + "）";
}

// "<what>，<where it went>：<why>".
std::string damage_notice(std::string_view what, const Result<fs::path>& kept, const Error& why) {
  return owner_text(std::string(what) + "，" + kept_text(kept) + "：", why);
}

// Ends in one of three ways: no file leaves the state signed out without a notice; an unreadable
// file does so with one; and a file whose secrets do not open still supplies the address, user and
// points.
void load_auth(CloudStudioState& state) {
  const fs::path file = state.dir / "auth.json";
  auto text = read_record(file);
  if (text.ok() && !*text) return;
  Result<StoredCloudAuth> auth = text.ok() ? read_cloud_auth(**text) : Result<StoredCloudAuth>(text.error());
  // A hand-written or older file may hold the secrets in the clear, so its text is wiped once
  // parsed.
  if (text.ok()) platform::secure_wipe(**text);
  if (!auth.ok()) {
    // Signed out is what a missing file reads as: the damaged one is moved
    // out of the way whole, and the next save starts a new one.
    auto kept = tessarix::fs::set_aside(file, tessarix::fs::Aside::move);
    state.load_notices.push_back(damage_notice("云端账号记录无法读取，已按未登录处理", kept, auth.error()));
    return;
  }
  if (!auth->unreadable.empty()) {
    // The blob may open again once the key is mended: a copy is kept before
    // a new login or key replaces it.
    auto kept = tessarix::fs::set_aside(file, tessarix::fs::Aside::keep_original);
    state.load_notices.push_back(auth->unreadable + "（" + kept_text(kept) + "）");
  }
  state.auth->value = std::move(*auth);
}

// A missing or fully readable file is dealt with quietly. Any damage leads to a copy being set
// aside, a notice, and a rewrite with whatever could be read.
void load_jobs(CloudStudioState& state) {
  const fs::path file = state.dir / "jobs.json";
  auto text = read_record(file);
  if (text.ok() && !*text) return;
  Result<ReadJobs> read = text.ok() ? read_cloud_jobs(**text) : Result<ReadJobs>(text.error());
  if (read.ok() && read->refused == 0) {
    state.jobs->value = std::move(read->jobs);
    return;
  }
  // The original stays under its name too until the readable part is saved
  // in its place, so no start ever finds fewer jobs than this one read.
  auto kept = tessarix::fs::set_aside(file, tessarix::fs::Aside::keep_original);
  if (!read.ok()) {
    state.load_notices.push_back(damage_notice("云端任务记录无法读取，已列出的任务为空", kept, read.error()));
  } else {
    // The notice has to be built before the jobs are moved into the state, because it counts them.
    state.load_notices.push_back(damage_notice("云端任务记录中有 " + std::to_string(read->refused) +
                                                   " 条无法读取，已保留能读取的 " + std::to_string(read->jobs.size()) +
                                                   " 条",
                                               kept, *read->first_refusal));
    state.jobs->value = std::move(read->jobs);
  }
  // Rewriting waits for a kept copy: without one, it would destroy the records that could not be
  // read.
  if (kept.ok()) (void)save_cloud_jobs(state.dir, state.jobs->value);
}

}  // namespace

// The loaders take no locks, since nobody else holds the new state until it is returned. The paths
// must be set before they run. A folder that cannot be created does not stop the start; later
// saves report it.
std::shared_ptr<CloudStudioState> load_cloud_studio_state(const fs::path& dir) {
  auto state = std::make_shared<CloudStudioState>();
  state->dir = dir;
  state->assets_dir = dir / "assets";
  std::error_code ec;
  fs::create_directories(state->assets_dir, ec);
  load_auth(*state);
  load_jobs(*state);
  return state;
}

// A full disk is recognised in the cause and marked with its own kind before the fixed text is
// wrapped around it, so callers can tell it from other failed saves.
Error cloud_save_error(std::string_view fixed, const Error& cause) {
  Error e = cause;
  if (studio::is_disk_full(studio::as_disk_full(cause))) e.with_kind(kDiskFullKind);
  return owner_error(fixed, e);
}

Status save_cloud_auth(const fs::path& dir, const StoredCloudAuth& auth) {
  constexpr std::string_view kFailed = "云端账号配置未能保存：";
  auto text = write_cloud_auth(auth);
  // Encryption can fail before the file is touched; the old auth.json then stays as it was.
  if (!text.ok()) return cloud_save_error(kFailed, text.error());
  Status saved = save_file(dir, "auth.json", *text, kFailed);
  platform::secure_wipe(*text);
  return saved;
}

Status save_cloud_jobs(const fs::path& dir, const std::vector<CloudJob>& jobs) {
  return save_file(dir, "jobs.json", write_cloud_jobs(jobs), "云端任务记录未能保存：");
}

// Changes memory first and puts the former account back when the save fails, so callers never see
// a login the disk does not hold. `change` runs under the account lock and must not call anything
// that takes that lock again.
Status commit_cloud_auth(CloudStudioState& state, const std::function<void(StoredCloudAuth&)>& change) {
  std::lock_guard lock(state.auth->mu);
  StoredCloudAuth before = state.auth->value;
  change(state.auth->value);
  Status saved = save_cloud_auth(state.dir, state.auth->value);
  if (!saved.ok()) {
    // The rejected secrets are wiped before the old account is assigned over them.
    platform::secure_wipe(state.auth->value.api_key);
    platform::secure_wipe(state.auth->value.user_token);
    state.auth->value = std::move(before);
  }
  return saved;
}

// Unlike the other account changes, this one goes to disk first. The secrets in memory are cleared
// only once the file no longer holds them, or the account would be signed in again at the next
// start.
Status sign_out_cloud_auth(CloudStudioState& state, std::string_view origin) {
  std::lock_guard lock(state.auth->mu);
  StoredCloudAuth signed_out;
  signed_out.api_origin = std::string(origin);
  Status saved = save_cloud_auth(state.dir, signed_out);
  // Deleting needs no room on the disk and does the same job, since a missing file loads as signed
  // out. A file that was never there gives no error and counts as removed. Only when both ways
  // fail is the save error returned, with the account in memory unchanged.
  if (!saved.ok()) {
    std::error_code ec;
    fs::remove(state.dir / "auth.json", ec);
    if (ec) return saved;
  }
  StoredCloudAuth& a = state.auth->value;
  a.api_origin = std::string(origin);
  platform::secure_wipe(a.api_key);
  platform::secure_wipe(a.user_token);
  a.unreadable.clear();
  a.user = {};
  a.available_points = 0;
  a.updated_at = 0;
  return ok_status();
}

// No mode and an empty mode both mean all jobs. The result is a copy, so the caller can use it
// without the lock.
std::vector<CloudJob> list_cloud_jobs(CloudStudioState& state, std::optional<std::string_view> mode) {
  std::lock_guard lock(state.jobs->mu);
  std::vector<CloudJob> out;
  for (const auto& j : state.jobs->value)
    if (!mode || mode->empty() || j.mode == *mode) out.push_back(j);
  return out;
}

Status delete_cloud_job(CloudStudioState& state, std::string_view id) {
  std::lock_guard lock(state.jobs->mu);
  auto& list = state.jobs->value;
  auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == id; });
  // An unknown id counts as success, so deleting twice does no harm.
  if (it == list.end()) return ok_status();
  // The shortened list is built beside the real one, so a failed save leaves memory untouched. The
  // loop compares addresses rather than ids: should two jobs share an id, only the one found is
  // dropped.
  std::vector<CloudJob> after;
  after.reserve(list.size() - 1);
  for (const auto& j : list)
    if (&j != &*it) after.push_back(j);
  // Saved first: a record the disk still holds keeps its files.
  TX_TRY(save_cloud_jobs(state.dir, after));
  // Taken out before the list is replaced, which invalidates `it`; its outputs are still needed
  // for the file removal.
  CloudJob gone = std::move(*it);
  list = std::move(after);
  // A file that cannot be removed is left behind without an error, because the record is already
  // gone from disk and memory.
  for (const auto& out : gone.outputs) {
    std::error_code ec;
    // Only files inside the assets folder are deleted, whatever a stored
    // path says.
    if (!out.path.empty() && inside_folder(state.assets_dir, out.path)) fs::remove(out.path, ec);
  }
  return ok_status();
}

// Three outcomes: false when no job has the id, an error when the save failed and the job was put
// back, and true when the change is in memory and on disk. `upsert_cloud_job` differs in keeping
// its change in memory even when unsaved.
Result<bool> commit_cloud_job(CloudStudioState& state, std::string_view id,
                              const std::function<void(CloudJob&)>& change) {
  std::lock_guard lock(state.jobs->mu);
  auto& list = state.jobs->value;
  auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == id; });
  if (it == list.end()) return false;
  // The whole job is copied because `change` may alter any member. It runs under the jobs lock, so
  // it must not call other functions that take it.
  CloudJob before = *it;
  change(*it);
  Status saved = save_cloud_jobs(state.dir, list);
  if (!saved.ok()) {
    *it = std::move(before);
    return std::move(saved).error();
  }
  return true;
}

}  // namespace tessarix::cloud_studio
