#include "agent/state.h"
#include "agent/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/fs/atomic_write.h"
#include "core/util/time.h"
#include "core/util/random.h"
#include "platform/lock/file_lock.h"
#include "platform/secret/secret.h"
#include "core/util/uuid.h"

namespace tessarix::agent {

namespace {


// Field readers in the manner of a strict decoder: an absent key or null
// leaves the default, a value of the wrong type fails the document.
Status get_text(const ojson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok_status();
  if (!it->is_string()) return Error(std::string("field ") + key + " is not a text");
  out = it->get<std::string>();
  return ok_status();
}

Status get_flex(const ojson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return ok_status();
  TX_ASSIGN_OR_RETURN(out, read_flex_id(*it));
  return ok_status();
}

Status get_int(const ojson& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok_status();
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Error(std::string("field ") + key + " is out of range");
    out = static_cast<int64_t>(it->get<uint64_t>());
    return ok_status();
  }
  if (!it->is_number_integer()) return Error(std::string("field ") + key + " is not an integer");
  out = it->get<int64_t>();
  return ok_status();
}

Status get_bool(const ojson& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok_status();
  if (!it->is_boolean()) return Error(std::string("field ") + key + " is not a boolean");
  out = it->get<bool>();
  return ok_status();
}

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

Result<ojson> parse_json(const std::string& text) {
  try {
    return ojson::parse(text);
  } catch (const std::exception& e) {
    return Error("invalid JSON").because(e.what());
  }
}

// The first JSON value of the text; what follows it is not read.
Result<ojson> parse_first_json(const std::string& text) {
  std::istringstream in(text);
  ojson j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return Error("invalid JSON").because(e.what());
  }
  return j;
}

// Up to `limit` bytes of a file; a missing file fails with a text that
// says so.
Result<std::string> read_prefix(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return Error("open " + path + ": " + (err == ENOENT ? "no such file or directory" : std::strerror(err)));
  }
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

Result<std::string> read_flex_id(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return Error(kInvalidIdentifier);
}

ojson InstallConfig::to_json() const {
  ojson j = ojson::object();
  j["base_url"] = base_url;
  if (!ticket.empty()) j["ticket"] = ticket;
  j["comfy_url"] = comfy_url.empty() ? kDefaultComfyUrl : comfy_url;
  if (!tenant_id.empty()) j["tenant_id"] = tenant_id;
  return j;
}

Result<InstallConfig> read_config(const std::string& path) {
  TX_ASSIGN_OR_RETURN(std::string bytes, read_prefix(path, 65536));
  TX_ASSIGN_OR_RETURN(ojson j, parse_first_json(bytes));
  if (!j.is_object()) return Error("invalid installation configuration");
  InstallConfig c;
  TX_TRY(get_text(j, "base_url", c.base_url));
  TX_TRY(get_text(j, "ticket", c.ticket));
  TX_TRY(get_text(j, "comfy_url", c.comfy_url));
  TX_TRY(get_flex(j, "tenant_id", c.tenant_id));
  if (c.comfy_url.empty()) c.comfy_url = kDefaultComfyUrl;
  return c;
}

ojson DiskJob::to_json() const {
  ojson j = ojson::object();
  j["attempt_id"] = attempt_id;
  j["generation"] = generation;
  j["task_id"] = task_id;
  auto p = parse_json(prompt);
  j["prompt"] = p.ok() ? *p : ojson(nullptr);
  j["output_node"] = output_node;
  if (!media_inputs.empty()) {
    ojson list = ojson::array();
    for (const auto& m : media_inputs)
      list.push_back(ojson{{"name", m.name}, {"index", m.index}, {"type", m.type}, {"url", m.url}, {"target", m.target}});
    j["media_inputs"] = list;
  }
  return j;
}

Result<DiskJob> DiskJob::from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Error("job is not an object");
  DiskJob job;
  TX_TRY(get_flex(j, "attempt_id", job.attempt_id));
  TX_TRY(get_int(j, "generation", job.generation));
  TX_TRY(get_text(j, "task_id", job.task_id));
  if (auto it = j.find("prompt"); it != j.end() && !it->is_null()) job.prompt = dump(*it);
  TX_TRY(get_flex(j, "output_node", job.output_node));
  if (auto it = j.find("media_inputs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("field media_inputs is not a list");
    for (const auto& m : *it) {
      if (!m.is_object()) return Error("media input is not an object");
      MediaInput in;
      TX_TRY(get_text(m, "name", in.name));
      TX_TRY(get_int(m, "index", in.index));
      TX_TRY(get_text(m, "type", in.type));
      TX_TRY(get_text(m, "url", in.url));
      TX_TRY(get_text(m, "target", in.target));
      job.media_inputs.push_back(std::move(in));
    }
  }
  return job;
}

ojson DiskAttempt::to_json() const {
  ojson j = ojson::object();
  j["job"] = job.to_json();
  if (!probe_revision.empty()) j["probe_revision"] = probe_revision;
  j["probe_capability"] = ojson{{"signature", probe_capability.signature}, {"backend", probe_capability.backend}};
  if (probe_deadline != 0) j["probe_deadline"] = probe_deadline;
  j["prompt_id"] = prompt_id;
  j["submitted_event_id"] = submitted_event_id;
  j["terminal_event_id"] = terminal_event_id;
  j["phase"] = phase;
  j["submitted_reported"] = submitted_reported;
  if (submitted_at_unix != 0) j["submitted_at_unix"] = submitted_at_unix;
  if (finished_at_unix != 0) j["finished_at_unix"] = finished_at_unix;
  if (!failure_message.empty()) j["failure_message"] = failure_message;
  return j;
}

Result<DiskAttempt> DiskAttempt::from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Error("attempt is not an object");
  DiskAttempt a;
  if (auto it = j.find("job"); it != j.end()) {
    TX_ASSIGN_OR_RETURN(a.job, DiskJob::from_json(*it));
  }
  TX_TRY(get_text(j, "probe_revision", a.probe_revision));
  if (auto it = j.find("probe_capability"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error("field probe_capability is not an object");
    TX_TRY(get_text(*it, "signature", a.probe_capability.signature));
    TX_TRY(get_text(*it, "backend", a.probe_capability.backend));
  }
  TX_TRY(get_int(j, "probe_deadline", a.probe_deadline));
  TX_TRY(get_text(j, "prompt_id", a.prompt_id));
  TX_TRY(get_text(j, "submitted_event_id", a.submitted_event_id));
  TX_TRY(get_text(j, "terminal_event_id", a.terminal_event_id));
  TX_TRY(get_text(j, "phase", a.phase));
  TX_TRY(get_bool(j, "submitted_reported", a.submitted_reported));
  TX_TRY(get_int(j, "submitted_at_unix", a.submitted_at_unix));
  TX_TRY(get_int(j, "finished_at_unix", a.finished_at_unix));
  TX_TRY(get_text(j, "failure_message", a.failure_message));
  return a;
}

ojson DiskState::to_json() const {
  ojson j = ojson::object();
  j["base_url"] = base_url;
  if (!tenant_id.empty()) j["tenant_id"] = tenant_id;
  j["installation_id"] = installation_id;
  if (!credential_slot.empty()) j["credential_slot"] = credential_slot;
  if (!device_id.empty()) j["device_id"] = device_id;
  if (revoked) j["revoked"] = true;
  if (!claim_request_id.empty()) j["claim_request_id"] = claim_request_id;
  if (!probe_revision.empty()) j["probe_revision"] = probe_revision;
  if (!probe_backend.empty()) j["probe_backend"] = probe_backend;
  if (active) j["active"] = active->to_json();
  return j;
}

Result<DiskState> read_state(const std::string& root, const std::string& base_url) {
  std::string path = join_path(root, "state.json");
  if (missing(path)) {
    DiskState fresh;
    fresh.base_url = base_url;
    fresh.installation_id = util::uuid_v4();
    return fresh;
  }
  TX_ASSIGN_OR_RETURN(std::string bytes, read_prefix(path, 8u << 20));
  auto decoded = [&]() -> Result<DiskState> {
    TX_ASSIGN_OR_RETURN(ojson j, parse_first_json(bytes));
    if (!j.is_object()) return Error("state is not an object");
    DiskState s;
    TX_TRY(get_text(j, "base_url", s.base_url));
    TX_TRY(get_flex(j, "tenant_id", s.tenant_id));
    TX_TRY(get_text(j, "installation_id", s.installation_id));
    TX_TRY(get_text(j, "credential_slot", s.credential_slot));
    TX_TRY(get_flex(j, "device_id", s.device_id));
    TX_TRY(get_bool(j, "revoked", s.revoked));
    TX_TRY(get_text(j, "claim_request_id", s.claim_request_id));
    TX_TRY(get_text(j, "probe_revision", s.probe_revision));
    TX_TRY(get_text(j, "probe_backend", s.probe_backend));
    if (auto it = j.find("active"); it != j.end() && !it->is_null()) {
      TX_ASSIGN_OR_RETURN(s.active, DiskAttempt::from_json(*it));
    }
    return s;
  }();
  if (!decoded.ok()) return Error(kStateUnreadable).because(decoded.error());
  if (decoded->base_url != base_url || decoded->installation_id.empty()) return Error(kStateMismatch);
  return decoded;
}

Status write_json(const std::string& path, const ojson& value) { return atomic_write(path, dump(value)); }

bool sharing_enabled(const std::string& root) {
  struct stat st {};
  return ::lstat(join_path(root, "paused").c_str(), &st) != 0 && errno == ENOENT;
}

Status set_sharing(const std::string& root, bool on) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Error("could not create the state directory").because(ec.message());
  ::chmod(root.c_str(), 0700);
  std::string path = join_path(root, "paused");
  if (!on) return atomic_write(path, "");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error("could not remove the pause marker").because(std::strerror(errno));
  return ok_status();
}

std::vector<std::string> read_claimable_slugs(const std::string& root) {
  std::ifstream in(join_path(root, "claimable-workflows.json"), std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = parse_json(bytes);
  if (!j.ok() || !j->is_object() || !j->contains("slugs") || !(*j)["slugs"].is_array()) return {};
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : (*j)["slugs"]) {
    if (!s.is_string()) return {};
    std::string t = trim(s.get<std::string>());
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write_status(const std::string& root, const std::string& device_id, const std::string& state,
                  const std::string& reason, const std::string& runtime_backend) {
  ojson j = ojson::object();
  j["device_id"] = device_id;
  j["reason"] = reason;
  j["runtime_backend"] = runtime_backend;
  j["state"] = state;
  j["updated_at"] = util::format_rfc3339(std::chrono::system_clock::now(),
                                         {.offset = util::Rfc3339Offset::kLocal,
                                          .fraction = util::Rfc3339Fraction::kTrimmed});
  (void)write_json(join_path(root, "status.json"), j);
}

Result<std::string> token_path(const std::string& root, const std::string& slot) {
  if (slot.empty()) return join_path(root, "device.token");
  std::string digits;
  for (char c : slot)
    if (c != '-') digits += c;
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
class HeldLock final : public AgentLock {
 public:
  explicit HeldLock(platform::FileLock lock) : lock_(std::move(lock)) {}

 private:
  platform::FileLock lock_;
};
}  // namespace

Result<std::unique_ptr<AgentLock>> lock_agent(const std::string& path) {
  TX_ASSIGN_OR_RETURN(platform::FileLock lock, platform::lock_file(path, {kLocked, kLocked, kLocked}));
  return std::unique_ptr<AgentLock>(std::make_unique<HeldLock>(std::move(lock)));
}

}  // namespace tessarix::agent

namespace tessarix::agent {

Result<std::string> read_token(const std::string& root, const std::string& slot) {
  TX_ASSIGN_OR_RETURN(std::string path, token_path(root, slot));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!missing(path)) return Error("open " + path + ": " + std::strerror(errno));
    std::string token = util::random_token();
    TX_ASSIGN_OR_RETURN(std::string blob, platform::protect_secret(token));
    TX_TRY(atomic_write(path, blob));
    return token;
  }
  std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (blob.empty()) return Error(kEmptyToken);
  TX_ASSIGN_OR_RETURN(platform::SecretString plain, platform::unprotect_secret(blob));
  if (plain.empty()) return Error(kEmptyToken);
  return std::string(plain.view());
}

}  // namespace tessarix::agent
