/*
 * Turns JSON files of a state directory into typed structs through one shared template, which
 * reads the bytes, parses them, wipes them and maps the object with a record table. A missing file
 * comes back as an empty optional and a bad one as an error, so callers have two levels to test.
 * WorkerFileCache puts a stat in front of four of these readers and, under one mutex, repeats the
 * last result while path and signature match. Device credentials bypass the cache: state.json and
 * install.json are read afresh, must agree on address and tenant, and only then is the token file
 * opened and decrypted.
 */
#include "src/agent/worker_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs/read_file.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "platform/secret/secret.h"
#include "src/wire/connection.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"

namespace tessarix::desktop_agent {

using wire::Value;

namespace {

// Reads one file as a JSON object with `read`; the fixed texts on failure.
template <class T, class F>
Result<std::optional<T>> read_object_file(const std::filesystem::path& path, F read) {
  TX_ASSIGN_OR_RETURN(auto bytes, wire::read_small_file(path));
  if (!bytes) return std::optional<T>();
  auto parsed = json::parse(*bytes);
  // Wiped before the parse result is examined, so malformed content is cleared as well;
  // install.json can carry a ticket.
  platform::secure_wipe(*bytes);
  if (!parsed.ok() || !parsed->is_object()) return Error(std::string(wire::kStateInvalid));
  auto record = read(*parsed);
  // The caller sees the same fixed text as for broken JSON; the field-level error survives only as
  // the cause.
  if (!record.ok()) return Error(std::string(wire::kStateInvalid)).because(record.error());
  return std::optional<T>(std::move(record).value());
}

const json::Record<AgentReport>& report_record() {
  using R = AgentReport;
  // Built on the first call and shared afterwards. A report lacking one of the three required
  // fields is an error, while a missing runtime_backend leaves the empty string.
  static const auto r = json::Record<R>("AgentReport")
                            .required("state", &R::state)
                            .required("reason", &R::reason)
                            .required("updated_at", &R::updated_at)
                            .defaulted("runtime_backend", &R::runtime_backend)
                            .keyed_only();
  return r;
}

const json::Record<DiskJob>& job_record() {
  static const auto r = json::Record<DiskJob>("DiskJob")
                            .optional("attempt_id", &DiskJob::attempt_id)
                            .optional("task_id", &DiskJob::task_id)
                            .keyed_only();
  return r;
}

const json::Record<DiskAttempt>& attempt_record() {
  using A = DiskAttempt;
  // An attempt needs both job and phase, so {"active":{}} makes the whole state invalid. The job
  // itself may be an empty object, as both of its ids are optional.
  static const auto r = json::Record<A>("DiskAttempt")
                            .required("job", &A::job, json::RecordCodec<DiskJob, &job_record>{})
                            .required("phase", &A::phase)
                            .optional("prompt_id", &A::prompt_id)
                            .defaulted("probe_revision", &A::probe_revision)
                            .keyed_only();
  return r;
}

const json::Record<DiskState>& state_record() {
  using S = DiskState;
  // No field is required: {} parses to empty strings, no ids and revoked == false. Callers must
  // therefore check for themselves the fields they depend on.
  static const auto r = json::Record<S>("DiskState")
                            .defaulted("base_url", &S::base_url)
                            .optional("tenant_id", &S::tenant_id)
                            .defaulted("installation_id", &S::installation_id)
                            .defaulted("credential_slot", &S::credential_slot)
                            .optional("device_id", &S::device_id)
                            .defaulted("revoked", &S::revoked)
                            .defaulted("claim_request_id", &S::claim_request_id)
                            .optional("active", &S::active, json::RecordCodec<DiskAttempt, &attempt_record>{})
                            .keyed_only();
  return r;
}

Result<AgentReport> report_of(const Value& v) {
  return json::read_json<AgentReport>(v, json::RecordCodec<AgentReport, &report_record>{});
}

Result<DiskState> state_of(const Value& v) {
  return json::read_json<DiskState>(v, json::RecordCodec<DiskState, &state_record>{});
}

// Checks the form only: 36 characters, dashes at indexes 8, 13, 18 and 23, hex digits of either
// case elsewhere. Version and variant digits are not examined.
bool uuid_shape(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<AgentReport>> read_status_json(const std::filesystem::path& path) {
  return read_object_file<AgentReport>(path, report_of);
}

Result<std::optional<DiskState>> read_state_json(const std::filesystem::path& path) {
  return read_object_file<DiskState>(path, state_of);
}

Result<std::optional<wire::InstallConfig>> read_install_config(const std::filesystem::path& dir) {
  return read_object_file<wire::InstallConfig>(dir / "install.json", wire::read_install_config_value);
}

Result<std::optional<wire::BindingRecord>> read_binding_record(const std::filesystem::path& path) {
  return read_object_file<wire::BindingRecord>(path, wire::read_binding_record_value);
}

namespace {

struct ClaimableFile {
  std::vector<std::string> slugs;
  std::optional<std::uint64_t> updated_at;
};

const json::Record<ClaimableFile>& claimable_record() {
  // A file without slugs is an error, unlike a missing file, which yields an empty list.
  static const auto r = json::Record<ClaimableFile>("ClaimableWorkflows")
                            .required("slugs", &ClaimableFile::slugs)
                            .optional("updated_at", &ClaimableFile::updated_at)
                            .keyed_only();
  return r;
}

}  // namespace

Result<std::vector<std::string>> read_claimable_workflows(const std::filesystem::path& dir) {
  TX_ASSIGN_OR_RETURN(auto file, (read_object_file<ClaimableFile>(
                                     dir / "claimable-workflows.json", [](const Value& v) {
                                       return json::read_json<ClaimableFile>(
                                           v, json::RecordCodec<ClaimableFile, &claimable_record>{});
                                     })));
  if (!file) return std::vector<std::string>();
  return std::move(file->slugs);
}

template <class T, class F>
Result<std::optional<T>> WorkerFileCache::cached(Slot<T>& slot, const std::filesystem::path& path, F read,
                                                 Signature* seen) {
  // Held across the stat and the read, so a second caller waits and can then be answered from the
  // slot the first one filled.
  std::lock_guard lock(mu_);
  // Taken before the stat, so time spent waiting on the file system cannot make a fresh file look
  // settled.
  const auto looked_at = std::chrono::system_clock::now();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    slot.value.reset();
    if (errno == ENOENT) return std::optional<T>();
    // A failed stat other than ENOENT still goes to the reader and counts as a read, but its
    // result is not stored.
    ++reads_;
    return read(path);  // the reader gives the fixed text for this failure
  }
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  Signature sig{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size), ns(st.st_mtim),
                ns(st.st_ctim)};
  if (seen) *seen = sig;
  // The path is compared too, because a slot holds one file at a time and asking for another path
  // replaces it. The stored value may be an error, which is repeated without parsing again.
  if (slot.value && slot.path == path && slot.signature == sig) return *slot.value;
  ++reads_;
  // The signature predates this read. If the file is replaced in between, the new content is
  // stored under the old signature, and the next stat differs and forces another read.
  auto value = read(path);
  const std::int64_t settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>((looked_at - settle_).time_since_epoch()).count();
  // With a settle time of 1 s and a look at 10.0 s, a file modified at 8.9 s is stored; one
  // modified at 9.0 s or later is not, and the slot is emptied.
  if (sig.mtime_ns < settled_before) {
    slot.path = path;
    slot.signature = sig;
    slot.value = value;
  } else {
    slot.value.reset();
  }
  return value;
}

Result<std::optional<AgentReport>> WorkerFileCache::status_json(
    const std::filesystem::path& path, std::optional<std::chrono::system_clock::time_point>* modified) {
  Signature sig;
  auto report = cached(status_, path, read_status_json, &sig);
  if (modified) {
    // Cleared first, so an absent or failed report does not leave the caller with a time from an
    // earlier call.
    modified->reset();
    if (report.ok() && *report) {
      *modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(sig.mtime_ns)));
    }
  }
  return report;
}

Result<std::optional<DiskState>> WorkerFileCache::state_json(const std::filesystem::path& path) {
  return cached(state_, path, read_state_json);
}

Result<std::optional<wire::InstallConfig>> WorkerFileCache::install_config(const std::filesystem::path& dir) {
  // The full file path serves the stat and the slot; the reader ignores its argument because
  // read_install_config appends the file name itself.
  return cached(install_, dir / "install.json",
                [&](const std::filesystem::path&) -> Result<std::optional<wire::InstallConfig>> {
                  TX_ASSIGN_OR_RETURN(auto install, read_install_config(dir));
                  // Must happen inside the reader: cached() copies whatever this returns into the
                  // slot.
                  if (install) platform::secure_wipe(install->ticket);
                  return install;
                });
}

Result<std::optional<wire::BindingRecord>> WorkerFileCache::binding_record(const std::filesystem::path& path) {
  return cached(binding_, path, read_binding_record);
}

std::size_t WorkerFileCache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::optional<std::string> format_opt_u64(const std::optional<Id>& id) {
  if (!id) return std::nullopt;
  return id->identity();
}

Result<wire::DeviceCredentials> read_device_credentials(const std::filesystem::path& dir) {
  TX_ASSIGN_OR_RETURN(auto state, read_state_json(dir / "state.json"));
  // An id of 0 or "0" has no text form, so it counts as unbound just like a missing one.
  if (!state || state->revoked || !format_opt_u64(state->device_id)) {
    return Error("请先在机主工作台完成设备绑定，再访问对应租户的云端服务。");
  }
  TX_ASSIGN_OR_RETURN(auto install, read_install_config(dir));
  if (!install) return Error("未找到设备绑定信息。");
  auto origin = wire::normalize_api_url(install->base_url, false);
  if (!origin) return Error(std::string(wire::kBadPlatformUrlMessage));
  auto tenant = install->tenant_id.identity();
  if (!tenant) return Error("设备租户信息无效。");
  // Only the install address was normalised. The one in state.json is compared as stored, so it
  // must already be in normalised form. Tenants are compared as text, which makes 42 and "42"
  // equal.
  if (state->base_url != *origin || format_opt_u64(state->tenant_id) != tenant) {
    return Error("设备绑定信息已变更，请刷新后重试。");
  }
  const std::string invalid = "设备认证信息无效。";
  std::string file = "device.token";
  // An empty slot selects device.token. Otherwise the slot must equal installation_id and have
  // UUID form before it becomes part of a file name, which keeps path separators and dots out of
  // it.
  if (!state->credential_slot.empty()) {
    if (state->credential_slot != state->installation_id || !uuid_shape(state->credential_slot)) {
      return Error(invalid);
    }
    file = "device-" + state->credential_slot + ".token";
  }
  // Asks for one byte more than the 4096 allowed, so an oversized file shows up as 4097 bytes
  // instead of being silently cut to a valid length.
  auto read = tessarix::fs::read_file_prefix(dir / file, 4097);
  if (!read.ok() || !read->has_value()) return Error("无法读取设备认证信息。");
  std::string blob = std::move(**read);
  if (blob.empty() || blob.size() > 4096) return Error(invalid);
  auto plain = platform::unprotect_secret(blob);
  // Comes before the result check, so the blob is also cleared when decryption fails.
  platform::secure_wipe(blob);
  if (!plain.ok()) return Error("无法解密当前用户的设备认证信息。").because(plain.error());
  // A view into plain, which has to stay alive until the token is copied into creds.
  std::string_view token = plain->view();
  if (token.size() < 32 || token.size() > 256) return Error(invalid);
  // Letters, digits and - . _ ~ are accepted; a single other character, such as + or a trailing
  // newline, rejects the whole token.
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '~';
    if (!ok) return Error(invalid);
  }
  wire::DeviceCredentials creds;
  creds.base_url = *origin;
  creds.tenant_id = *tenant;
  creds.token = std::string(token);
  return creds;
}

}  // namespace tessarix::desktop_agent
