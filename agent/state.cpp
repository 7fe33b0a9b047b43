/*
 * Loads, checks and stores the files of one state directory: configuration, device state, token,
 * status, pause marker and lock. Static record tables tie struct fields to JSON keys, and both the
 * readers and write_record work from them. The directory has to exist before the lock can be
 * taken, and the state must be read before the token, since its slot names the token file and its
 * device id decides whether a token may be created. A missing state file yields a fresh state,
 * whereas one that is present but unreadable is an error, so an existing registration is not
 * silently replaced.
 */
#include "agent/state.h"
#include "agent/text.h"
#include "core/errors/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/util/time.h"
#include "core/util/random.h"
#include "platform/lock/file_lock.h"
#include "platform/secret/secret.h"
#include "core/util/uuid.h"

namespace tessarix::agent {

namespace {

// The ComfyUI address in use: an absent or empty one means the default, and
// the default is what a rewrite stores.
struct ComfyAddress {
  // Text turns a null into an empty string first, so null and "" both end up as the default
  // address.
  static Result<std::string> read(json::Source& s) {
    TX_ASSIGN_OR_RETURN(std::string url, Text{}.read(s));
    return url.empty() ? std::string(kDefaultComfyUrl) : url;
  }
  static void write(json::Writer& w, const std::string& url) { w.string(url.empty() ? kDefaultComfyUrl : url); }
};

}  // namespace

// An empty optional means the file is absent and becomes an error here; an empty file is a success
// with an empty string, which callers must handle themselves.
Result<std::string> read_prefix(const std::string& path, size_t limit) {
  TX_ASSIGN_OR_RETURN(std::optional<std::string> bytes, tessarix::fs::read_file_prefix(path, limit));
  if (!bytes) return Error("open " + path + ": no such file or directory");
  return std::move(*bytes);
}

// Only ENOENT counts as missing. A permission error or a dangling symbolic link counts as present,
// so callers go on to a read that reports the problem instead of creating a new file in its place.
bool path_missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// `name` must be relative: the path operator drops `dir` when its right side is absolute.
std::string join_path(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// The order of the calls is the order of the written keys, and omit_when_default() applies to the
// field just before it. Unlike the Text fields, tenant_id refuses null, because kFlexId takes a
// string or an unsigned integer.
const json::Record<InstallConfig>& install_config_record() {
  static const auto r = json::Record<InstallConfig>("InstallConfig")
                            .keyed_only()
                            .defaulted("base_url", &InstallConfig::base_url, Text{})
                            .defaulted("ticket", &InstallConfig::ticket, Text{})
                            .omit_when_default()
                            .defaulted("comfy_url", &InstallConfig::comfy_url, ComfyAddress{})
                            .defaulted("tenant_id", &InstallConfig::tenant_id, kFlexId)
                            .omit_when_default();
  return r;
}

Result<InstallConfig> read_config(const std::string& path) {
  // 65536 bytes is a cut, not a size check: a longer file still loads if its first JSON value ends
  // before the cut, and text after that value is ignored.
  TX_ASSIGN_OR_RETURN(std::string bytes, read_prefix(path, 65536));
  TX_ASSIGN_OR_RETURN(InstallConfig c, json::read_first<InstallConfig>(bytes));
  // A file without the key gets the default too.
  if (c.comfy_url.empty()) c.comfy_url = kDefaultComfyUrl;
  return c;
}

const json::Record<MediaInput>& media_input_record() {
  static const auto r = json::Record<MediaInput>("mediaInputSpec")
                            .keyed_only()
                            .defaulted("name", &MediaInput::name, Text{})
                            .defaulted("index", &MediaInput::index, json::OrNull<int64_t>{})
                            .defaulted("type", &MediaInput::type, Text{})
                            .defaulted("url", &MediaInput::url, Text{})
                            .defaulted("target", &MediaInput::target, Text{});
  return r;
}

// The prompt is stored as raw JSON because parsing and rewriting could change it: a seed such as
// 18446744073709551615 does not fit the int64_t used for the other numbers.
const json::Record<DiskJob>& disk_job_record() {
  static const auto r =
      json::Record<DiskJob>("DiskJob")
          .keyed_only()
          .defaulted("attempt_id", &DiskJob::attempt_id, kFlexId)
          .defaulted("generation", &DiskJob::generation, json::OrNull<int64_t>{})
          .defaulted("task_id", &DiskJob::task_id, Text{})
          .defaulted("prompt", &DiskJob::prompt, json::NullAsDefault<json::RawJson>{})
          .defaulted("output_node", &DiskJob::output_node, kFlexId)
          .defaulted("media_inputs", &DiskJob::media_inputs, json::OrNull<std::vector<MediaInput>>{})
          .omit_when_default();
  return r;
}

// Zero stands for "not set" in the deadline and the two time fields, which are then left out of
// the file. run_ms is an optional instead, so a run of 0 ms stays distinct from one without a
// duration.
const json::Record<DiskAttempt>& disk_attempt_record() {
  static const auto r =
      json::Record<DiskAttempt>("DiskAttempt")
          .keyed_only()
          .defaulted("job", &DiskAttempt::job, json::OrNull<DiskJob>{})
          .defaulted("probe_revision", &DiskAttempt::probe_revision, Text{})
          .omit_when_default()
          .defaulted("probe_capability", &DiskAttempt::probe_capability, json::OrNull<ComfyCapability>{})
          .defaulted("probe_deadline", &DiskAttempt::probe_deadline, json::OrNull<int64_t>{})
          .omit_when_default()
          .defaulted("prompt_id", &DiskAttempt::prompt_id, Text{})
          .defaulted("submitted_event_id", &DiskAttempt::submitted_event_id, Text{})
          .defaulted("terminal_event_id", &DiskAttempt::terminal_event_id, Text{})
          .defaulted("phase", &DiskAttempt::phase, Text{})
          .defaulted("submitted_reported", &DiskAttempt::submitted_reported, json::OrNull<bool>{})
          .defaulted("submitted_at_unix", &DiskAttempt::submitted_at_unix, json::OrNull<int64_t>{})
          .omit_when_default()
          .defaulted("finished_at_unix", &DiskAttempt::finished_at_unix, json::OrNull<int64_t>{})
          .omit_when_default()
          .optional("run_ms", &DiskAttempt::run_ms)
          .omit_when_default()
          .defaulted("failure_message", &DiskAttempt::failure_message, Text{})
          .omit_when_default();
  return r;
}

// Just base_url and installation_id are written unconditionally, and they are the two that
// read_state() checks. A new field should have a default that older files can fall back on, since
// an absent key reads as the default.
const json::Record<DiskState>& disk_state_record() {
  static const auto r = json::Record<DiskState>("DiskState")
                            .keyed_only()
                            .defaulted("base_url", &DiskState::base_url, Text{})
                            .defaulted("tenant_id", &DiskState::tenant_id, kFlexId)
                            .omit_when_default()
                            .defaulted("installation_id", &DiskState::installation_id, Text{})
                            .defaulted("credential_slot", &DiskState::credential_slot, Text{})
                            .omit_when_default()
                            .defaulted("device_id", &DiskState::device_id, kFlexId)
                            .omit_when_default()
                            .defaulted("revoked", &DiskState::revoked, json::OrNull<bool>{})
                            .omit_when_default()
                            .defaulted("claim_request_id", &DiskState::claim_request_id, Text{})
                            .omit_when_default()
                            .defaulted("probe_revision", &DiskState::probe_revision, Text{})
                            .omit_when_default()
                            .defaulted("probe_backend", &DiskState::probe_backend, Text{})
                            .omit_when_default()
                            .optional("active", &DiskState::active)
                            .omit_when_default();
  return r;
}

const json::Record<AgentReport>& agent_report_record() {
  static const auto r = json::Record<AgentReport>("AgentReport")
                            .keyed_only()
                            .defaulted("device_id", &AgentReport::device_id, Text{})
                            .defaulted("reason", &AgentReport::reason, Text{})
                            .defaulted("runtime_backend", &AgentReport::runtime_backend, Text{})
                            .defaulted("state", &AgentReport::state, Text{})
                            .defaulted("updated_at", &AgentReport::updated_at, Text{});
  return r;
}

Result<DiskState> read_state(const std::string& root, const std::string& base_url) {
  std::string path = join_path(root, "state.json");
  // The fresh state is not stored here. Until the caller saves it, each call returns a different
  // installation_id.
  if (path_missing(path)) {
    DiskState fresh;
    fresh.base_url = base_url;
    fresh.installation_id = util::uuid_v4();
    return fresh;
  }
  TX_ASSIGN_OR_RETURN(std::string bytes, read_prefix(path, 8u << 20));
  auto decoded = json::read_first<DiskState>(bytes);
  if (!decoded.ok()) return Error(kStateUnreadable).because(decoded.error());
  if (decoded->base_url != base_url || decoded->installation_id.empty()) return Error(kStateMismatch);
  return decoded;
}

// The marker's presence is what counts, not its content. A missing root means sharing is on, while
// any lstat failure other than ENOENT, such as a denied directory, reads as paused.
bool sharing_enabled(const std::string& root) {
  struct stat st {};
  return ::lstat(join_path(root, "paused").c_str(), &st) != 0 && errno == ENOENT;
}

Status make_state_dir(const std::string& root) {
  // Only the folders made here get 0700; an existing one keeps the mode its
  // owner gave it.
  std::error_code ec;
  // The path is made absolute so that climbing through parent_path() ends at an existing folder or
  // at the root, not at an empty path as with a relative "state".
  std::filesystem::path p = std::filesystem::absolute(root, ec);
  if (ec) return Error("mkdir " + root + ": " + ec.message()).with_kind(tessarix::system_kind(ec));
  std::vector<std::filesystem::path> to_make;
  // Collects the missing folders deepest first. For /a/b/state with nothing below / the list is
  // state, b, a, and the loop below walks it backwards because a parent must exist before its
  // child.
  for (auto q = p; path_missing(q.string()); q = q.parent_path()) {
    to_make.push_back(q);
    // The root is its own parent, so without this the climb would not end if the root itself were
    // reported missing.
    if (q == q.parent_path()) break;
  }
  for (auto it = to_make.rbegin(); it != to_make.rend(); ++it) {
    // EEXIST is accepted because another process may create the same folder between the check
    // above and this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return system_failure_text("mkdir " + root + ": ", errno);
    // The umask may have taken bits away; nothing more is ever added.
    ::chmod(it->c_str(), 0700);
  }
  // Covers paths the climb left alone because something already exists there: a plain file ends as
  // ENOTDIR. stat() follows links, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return system_failure_text("mkdir " + root + ": ", errno);
  if (!S_ISDIR(st.st_mode)) return system_failure_text("mkdir " + root + ": ", ENOTDIR);
  return ok_status();
}

// Best effort: a root that cannot be listed or a file that cannot be removed raises no error. The
// caller must pass the prompt id of the current attempt, since cached results are judged by name
// alone, without an age check.
void remove_leftovers(const std::string& root, const std::string& active_prompt_id,
                      std::chrono::system_clock::duration min_age) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  const auto now = std::filesystem::file_time_type::clock::now();
  // Paths are gathered first and removed afterwards, so the directory does not change under the
  // iterator.
  std::vector<std::filesystem::path> stale;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Seven is the length of ".agent-", and at least one digit must follow: ".agent-123" matches,
    // ".agent-" and ".agent-new" do not.
    bool temp = name.rfind(".agent-", 0) == 0 && name.size() > 7 &&
                std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The desktop writes its files here too (".tmp" and six letters or
    // digits); one killed mid-write leaves the same kind of debris.
    temp = temp || (name.size() == 10 && name.rfind(".tmp", 0) == 0 &&
                    std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
    // "result-" and ".img" make 11 characters, so a longer name has an id between them;
    // "result-.img" itself is left alone.
    bool result = name.rfind("result-", 0) == 0 && name.size() > 11 &&
                  name.compare(name.size() - 4, 4, ".img") == 0 &&
                  name != "result-" + active_prompt_id + ".img";
    if (!temp && !result) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    // A temporary file this young may belong to a pause or resume that runs
    // right now.
    auto written = it->last_write_time(fec);
    // A write time in the future gives a negative age, which is below min_age, so that file stays
    // too.
    if (fec || (temp && now - written < min_age)) continue;
    stale.push_back(it->path());
  }
  for (const auto& p : stale) std::filesystem::remove(p, ec);
}

// Both directions can be repeated: pausing replaces the marker, and resuming accepts that it is
// already gone. The directory is created even when resuming.
Status set_sharing(const std::string& root, bool on) {
  TX_TRY(make_state_dir(root));
  std::string path = join_path(root, "paused");
  if (!on) return atomic_write(path, "");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return system_error("could not remove the pause marker", errno);
  return ok_status();
}

namespace {
struct ClaimableWorkflows {
  std::vector<std::string> slugs;
};
const json::Record<ClaimableWorkflows>& claimable_record() {
  static const auto r = json::Record<ClaimableWorkflows>("ClaimableWorkflowsState")
                            .keyed_only()
                            .defaulted("slugs", &ClaimableWorkflows::slugs,
                                       json::NullAsDefault<json::SequenceOf<Text>>{});
  return r;
}
}  // namespace

// A missing, unreadable or malformed file gives an empty list, so callers cannot tell those cases
// from a list without slugs.
std::vector<std::string> read_claimable_slugs(const std::string& root) {
  auto bytes = read_prefix(join_path(root, "claimable-workflows.json"), SIZE_MAX);
  if (!bytes.ok()) return {};
  auto list = json::read_text<ClaimableWorkflows>(*bytes, claimable_record());
  if (!list.ok()) return {};
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list->slugs) {
    // Trimming comes before the duplicate test, so " b " and "b" are one slug: [" b ","a","b",""]
    // gives a, b.
    std::string t = trim(s);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write_status(const std::string& root, const std::string& device_id, const std::string& state,
                  const std::string& reason, const std::string& runtime_backend) {
  // The initializers follow the member order of AgentReport, not the parameter order: reason comes
  // before state. All members are strings, so a swap would still compile.
  AgentReport r{device_id, reason, runtime_backend, state,
                util::format_rfc3339(std::chrono::system_clock::now(),
                                     {.offset = util::Rfc3339Offset::kLocal,
                                      .fraction = util::Rfc3339Fraction::kTrimmed})};
  (void)write_record(join_path(root, "status.json"), r);
}

Result<std::string> token_path(const std::string& root, const std::string& slot) {
  if (slot.empty()) return join_path(root, "device.token");
  std::string digits;
  for (char c : slot)
    if (c != '-') digits += c;
  // A length of 36 with 32 characters left after dropping the dashes means exactly four dashes;
  // their positions are not looked at. With hex digits and dashes alone, a slot cannot carry a
  // path separator into the file name.
  if (slot.size() != 36 || digits.size() != 32 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return Error(kInvalidSlot);
  return join_path(root, "device-" + slot + ".token");
}

}  // namespace tessarix::agent

namespace tessarix::agent {

Status atomic_write(const std::string& path, const std::string& bytes) {
  return fs::write_file_atomic_agent(path, bytes);
}

namespace {
// Ties the platform lock's lifetime to the AgentLock interface: destroying the object through its
// virtual destructor destroys lock_ as well.
class HeldLock final : public AgentLock {
 public:
  explicit HeldLock(platform::FileLock lock) : lock_(std::move(lock)) {}

 private:
  platform::FileLock lock_;
};
}  // namespace

Result<std::unique_ptr<AgentLock>> lock_agent(const std::string& path) {
  // The three texts are the same, so the caller sees kLocked whichever of them lock_file() picks.
  TX_ASSIGN_OR_RETURN(platform::FileLock lock, platform::lock_file(path, {kLocked, kLocked, kLocked}));
  return std::unique_ptr<AgentLock>(std::make_unique<HeldLock>(std::move(lock)));
}

}  // namespace tessarix::agent

namespace tessarix::agent {

Result<std::string> read_token(const std::string& root, const std::string& slot, bool create) {
  TX_ASSIGN_OR_RETURN(std::string path, token_path(root, slot));
  if (path_missing(path)) {
    if (!create) return Error(kTokenMissing);
    std::string token = util::random_token();
    TX_ASSIGN_OR_RETURN(std::string blob, platform::protect_secret(token));
    // The token is returned only after its protected form is stored; a failed write is an error,
    // so no caller registers with a token that a restart could not read back.
    TX_TRY(atomic_write(path, blob));
    return token;
  }
  TX_ASSIGN_OR_RETURN(std::string blob, read_prefix(path, 1u << 20));
  if (blob.empty()) return Error(kEmptyToken);
  TX_ASSIGN_OR_RETURN(platform::SecretString plain, platform::unprotect_secret(blob));
  // Checked separately from the blob, because a file with content can still decrypt to nothing.
  if (plain.empty()) return Error(kEmptyToken);
  return std::string(plain.view());
}

Result<std::string> device_token(const std::string& root, const DiskState& state) {
  // The platform knows a registered device by its token; a new one made in
  // its place would be refused for ever, so only a new binding helps.
  auto token = read_token(root, state.credential_slot, state.device_id.empty());
  if (!token.ok() && token.error().text() == kTokenMissing) return std::string();
  return token;
}

}  // namespace tessarix::agent
