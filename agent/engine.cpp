/*
 * Drives one device between a job platform and a local ComfyUI, one tick at a time. A tick
 * registers the device, carries an active job one step further, or checks that ComfyUI can run the
 * offered test workflow and then claims a job. The job's phase and identifiers are written to
 * state.json before the steps they guard, so a restart takes up where the last run stopped.
 * Heartbeats carry the device's condition out and bring the platform's permission back. Failures
 * are sorted into those worth retrying, those that end the job and those that end the device's
 * registration.
 */
#include "agent/engine.h"
#include "agent/text.h"
#include "core/errors/system_error.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/image_check.h"
#include "agent/main.h"
#include "core/http/media_url.h"
#include "core/util/base64.h"
#include "core/util/sha256.h"
#include "core/util/time.h"
#include "core/util/uuid.h"
#include "platform/system/system.h"

namespace tessarix::agent {

namespace {

constexpr auto kSecond = std::chrono::seconds(1);
constexpr const char* kWaitComfy = "等待 ComfyUI";
constexpr const char* kHttp400Failure = "ComfyUI 工作流参数或节点校验失败（HTTP 400）";
constexpr const char* kReleasedMessage = "Local ComfyUI queue is busy or sharing was paused before submission";
constexpr const char* kDefaultFailure = "ComfyUI execution failed or returned an invalid output";
// 100 MiB, or 104857600 bytes. It bounds both downloaded job media and a result read back from
// disk.
constexpr std::uint64_t kMediaLimit = 100ull << 20;
// Malformed jobs for one claim request before the request is given up.
constexpr int kInvalidClaimLimit = 3;
// Lasting refusals of one attempt's requests before the attempt is given up.
constexpr int kRefusalLimit = 3;
// Fetches of outputs ComfyUI no longer has before the job fails.
constexpr int kOutputGoneLimit = 3;
// ComfyUI's and the platform's texts are cut to this in reports and files.
constexpr size_t kReportedTextLimit = 4096;
constexpr const char* kOutputGoneFailure = "ComfyUI 的输出文件已不存在（可能已被删除），无法取回结果";



std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Platform-given names end up in file names on the ComfyUI side.
std::string safe_name_part(const std::string& s, size_t cap) {
  // Replaces each byte outside ASCII letters, digits, ".", "_" and "-" by "_", so no path
  // separator survives: "a/1" becomes "a_1". The cap counts bytes, and a character of several
  // bytes becomes several underscores.
  std::string out;
  for (char c : s) {
    if (out.size() >= cap) break;
    bool ok = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128;
    out += (ok || c == '.' || c == '_' || c == '-') ? c : '_';
  }
  return out;
}

struct RegisterReply {
  std::string device_id;
};
const json::Record<RegisterReply>& register_reply_record() {
  static const auto r = json::Record<RegisterReply>("registration reply")
                            .keyed_only()
                            .defaulted("device_id", &RegisterReply::device_id, kFlexId);
  return r;
}

// Both fields are optional so that an absent one can be told from false: without "sharing" the
// earlier pause setting stays as it is.
struct HeartbeatReply {
  std::optional<bool> sharing;
  std::optional<bool> ready;
};
const json::Record<HeartbeatReply>& heartbeat_reply_record() {
  static const auto r = json::Record<HeartbeatReply>("heartbeat reply")
                            .keyed_only()
                            .optional("sharing", &HeartbeatReply::sharing)
                            .optional("ready", &HeartbeatReply::ready);
  return r;
}

const json::Record<ProbeSpec>& probe_spec_record() {
  using Texts = json::NullAsDefault<json::SequenceOf<Text>>;
  static const auto r = json::Record<ProbeSpec>("probeSpec")
                            .keyed_only()
                            .defaulted("revision", &ProbeSpec::revision, Text{})
                            .defaulted("prompt", &ProbeSpec::prompt, json::NullAsDefault<json::RawJson>{})
                            .defaulted("output_node", &ProbeSpec::output_node, kFlexId)
                            .defaulted("required_nodes", &ProbeSpec::required_nodes, Texts{})
                            .defaulted("required_models", &ProbeSpec::required_models, Texts{});
  return r;
}

// A test workflow with this output node is not checked against ComfyUI at all.
bool is_tela(const std::string& node) { return lower(trim(node)) == "tela"; }

// A refusal of a job request that no retry changes (the attempt unknown or
// gone, a body the platform will never take). 403 and 409 detach the
// attempt, 401 is the device's own trouble, 408 and 429 ask for a retry.
bool lasting_refusal(const Error& e) {
  // By these rules 400, 404 and 422 are lasting, while 500 or an error without an HTTP status is
  // not.
  auto code = status_of(e);
  return code && *code >= 400 && *code < 500 && *code != 401 && *code != 403 && *code != 408 && *code != 409 &&
         *code != 429;
}

// A preflight that failed on the way to ComfyUI (refused, timed out, a
// reply over its cap, an HTTP error) says nothing about what it can run.
bool transient_comfy_failure(const Error& e) {
  // A failure that is neither a transport error nor an HTTP status, such as a missing node or
  // model, is about ComfyUI itself and is not transient.
  return http::kind_of(e) != http::ErrorKind::kNone || status_of(e).has_value();
}

// Outside text as it may be stored or sent: signed links cut, length capped.
std::string reported(const std::string& text) { return cap_text(scrub_urls(text), kReportedTextLimit); }

}  // namespace

// Prefers the measured run time, rounded up: 1000 ms gives 1 and 1001 ms gives (1001 + 999) / 1000
// = 2. Otherwise it is the time from submission to the finish, or to now while there is none. At
// least 1 is returned, even if the clock went back, and nothing if the job was never submitted.
std::optional<int64_t> gpu_seconds(const DiskAttempt& a, int64_t now_unix) {
  // ComfyUI's own timestamps time the run alone, not our loop around it;
  // whole seconds, a started one counted.
  if (a.run_ms) return std::max<int64_t>(1, (*a.run_ms + 999) / 1000);
  if (a.submitted_at_unix == 0) return std::nullopt;
  int64_t end = a.finished_at_unix != 0 ? a.finished_at_unix : now_unix;
  return std::max<int64_t>(1, end - a.submitted_at_unix);
}

std::string reported_version() {
  const char* v = std::getenv("TESSARIX_APP_VERSION");
  std::string t = v ? trim(v) : "";
  return t.empty() ? kAgentVersion : t;
}

std::string scrub_urls(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t http = text.find("http", i);
    if (http == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, http - i);
    size_t end = http;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'')
      ++end;
    std::string url = text.substr(http, end - http);
    // A word that merely contains "http" is copied whole, question mark included.
    if (url.find("://") != std::string::npos) {
      auto q = url.find_first_of("?#");
      if (q != std::string::npos) url = url.substr(0, q);
    }
    out += url;
    i = end;
  }
  return out;
}

Engine::Engine(std::string root, std::string config_path, InstallConfig config, PlatformClient platform,
               ComfyClient comfy, DiskState state, std::string token, EngineOptions options)
    : root_(std::move(root)),
      config_path_(std::move(config_path)),
      config_(std::move(config)),
      platform_(std::move(platform)),
      comfy_(std::move(comfy)),
      state_(std::move(state)),
      token_(std::move(token)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &util::real_clock()) {
  if (options_.reported_version.empty()) options_.reported_version = reported_version();
}

int64_t Engine::unix_now() const { return util::unix_seconds(clock_->now()); }

// Writes the whole state. Changes to the active job live in memory only until this is called, so
// each phase change is followed by it.
Status Engine::save() { return write_record(join_path(root_, "state.json"), state_); }

void Engine::status(const std::string& state, const std::string& reason) {
  write_status(root_, state_.device_id, state, reported(reason), state_.probe_backend);
}

// Needs an active job. The attempt id comes from the platform and is escaped so that it stays a
// single path segment.
std::string Engine::job_path(const std::string& action) const {
  return "/jobs/" + escape_segment(state_.active->job.attempt_id) + "/" + action;
}

// Named by the prompt id, which is new for each claimed job, so one job cannot pick up the cached
// result of another. Needs an active job.
std::string Engine::result_path() const { return join_path(root_, "result-" + state_.active->prompt_id + ".img"); }

// ---------------------------------------------------------------- tick

Status Engine::tick(const std::atomic<bool>* cancel) {
  // Each tick does the first thing that applies and returns. The order below is therefore a
  // ranking: credentials, registration, the active job, pauses, the test workflow, and a new claim
  // last.
  just_claimed_ = false;
  // Comes before the check for revocation, because a replacement installer is what can bring a
  // revoked device back.
  TX_TRY(read_replacement_ticket());
  if (state_.revoked) {
    status("disabled", kDisabledReason);
    return ok_status();
  }
  if (credentials_lost()) {
    status("disabled", kCredentialsLostReason);
    return ok_status();
  }
  if (state_.device_id.empty()) {
    status("registering", "正在注册设备");
    return register_device(cancel);
  }
  // The heartbeat's own failure is ignored so that an unreachable platform does not hold up a
  // running job. A heartbeat that finds the device disabled does stop it.
  if (state_.active) {
    (void)heartbeat(cancel, true, false, "");
    if (state_.revoked) return ok_status();
    return process(cancel);
  }
  // If ComfyUI cannot be asked, what it was found able to run no longer counts, and it is checked
  // afresh once it answers.
  auto busy = comfy_.busy(cancel);
  if (!busy.ok()) {
    invalidate_probe();
    return heartbeat(cancel, false, false, kWaitComfy);
  }
  if (!sharing_enabled(root_) || server_paused_ || *busy) {
    // Heartbeats go on during a pause, since their reply is what lifts a pause set by the
    // platform. Readiness here means only that a test workflow had been passed earlier.
    TX_TRY(heartbeat(cancel, *busy, !state_.probe_revision.empty(), ""));
    // A claim sent before the pause may hold a job for this device: it is
    // settled, and such a job is given back at submission.
    if (!state_.claim_request_id.empty()) return claim(cancel);
    return ok_status();
  }

  auto slugs = read_claimable_slugs(root_);
  std::string key = join(slugs, ",");
  // A changed set of workflows may be offered another test, so old timers and set-aside revisions
  // are dropped and the platform is asked at once.
  if (key != last_claimable_key_) {
    last_claimable_key_ = key;
    next_check_ = {};
    next_probe_ = {};
    deferred_probes_.clear();
    last_error_.clear();
    if (slugs.empty()) invalidate_probe();
  }
  if (slugs.empty()) {
    invalidate_probe();
    return heartbeat(cancel, false, false, "未开启任何可接单的工作流");
  }
  if (after(next_check_)) {
    TX_TRY(request_probe(cancel, slugs));
    if (state_.revoked) return ok_status();
    // Set after a successful request only, so a failed one is tried again on the next tick. After
    // a success the next is due in 15 seconds.
    next_check_ = now() + 15 * kSecond;
  }
  if (last_probe_.revision.empty()) {
    std::string d = (!deferred_probes_.empty() && !last_error_.empty()) ? last_error_ : "等待平台发布检测工作流";
    return heartbeat(cancel, false, false, d);
  }
  // While the offered revision is set aside the device stays not ready and repeats the reason for
  // it.
  if (auto it = deferred_probes_.find(last_probe_.revision); it != deferred_probes_.end() && ahead(it->second))
    return heartbeat(cancel, false, false, last_error_);
  // Even after a successful check this tick still reports not ready. The next one finds the
  // revisions equal and goes on towards a claim.
  if (state_.probe_revision != last_probe_.revision) {
    if (!ahead(next_probe_)) {
      auto st = start_probe(cancel);
      if (!st.ok()) probe_failed(st.error());
    }
    return heartbeat(cancel, false, false, last_error_);
  }
  if (after(next_capability_check_)) {
    auto st = recheck_capabilities(cancel);
    if (!st.ok()) {
      last_error_ = st.error().text();
      return heartbeat(cancel, false, false, last_error_);
    }
  }
  // The claim depends on the reply to this very heartbeat, which sets both flags tested below, so
  // the order must stay.
  TX_TRY(heartbeat(cancel, false, true, ""));
  if (!server_paused_ && platform_ready_) return claim(cancel);
  return ok_status();
}

// ------------------------------------------------ registration, heartbeat

Status Engine::read_replacement_ticket() {
  // Looks for install-next.json, which brings a new ticket. It matters while the device is
  // unregistered, revoked or without credentials. A working device leaves the file alone here, and
  // its next good heartbeat removes it.
  std::string path = join_path(root_, "install-next.json");
  if (path_missing(path)) return ok_status();
  auto next = read_config(path);
  if (!next.ok()) return set_aside_replacement(path, next.error());
  const bool needs_binding = state_.revoked || credentials_lost();
  if (!state_.device_id.empty() && !needs_binding) return ok_status();
  // The replacement may renew the credentials but not move the device to another platform or
  // tenant.
  if (next->base_url != config_.base_url || next->tenant_id != config_.tenant_id || next->ticket.empty())
    return drop_replacement(path, Error("replacement installer belongs to a different platform or lacks a ticket"));
  auto comfy = ComfyClient::create(next->comfy_url);
  if (!comfy.ok()) return drop_replacement(path, std::move(comfy).error());
  // A device that was registered gets a new identity. One that never was keeps its identity and
  // takes over just the new configuration.
  if (needs_binding) {
    TX_TRY(rotate_revoked_credentials(*next));
  } else {
    TX_TRY(write_record(config_path_, *next));
  }
  config_ = *next;
  comfy_ = std::move(*comfy);
  // The file goes last: if the agent stops before this, the ticket is still on disk and the
  // replacement is read again.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Error("could not remove the replacement installer").because(tessarix::system_error(ec));
  return ok_status();
}

// Returns the reason as an error, which ends this tick. With the file gone, the next tick carries
// on without it.
Status Engine::drop_replacement(const std::string& path, Error why) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) why.because("could not remove the replacement installer: " + ec.message());
  return why;
}

Status Engine::set_aside_replacement(const std::string& path, const Error& why) {
  // An unreadable replacement must not stop the device: the current
  // credentials go on, and the file is kept for whoever wants to see it.
  std::string aside = path + ".rejected";
  std::error_code ec;
  // Clears away whatever an earlier rejection left, so that the rename has a free name.
  std::filesystem::remove_all(aside, ec);
  std::filesystem::rename(path, aside, ec);
  std::string note = "unreadable replacement installer " +
                     (ec ? "left in place (" + ec.message() + ")" : std::string("set aside as install-next.json.rejected")) +
                     ": " + why.chain();
  // If the rename fails the file is met again on each tick, and the remembered note keeps the same
  // line from filling the log. After a success the note is cleared, so a later bad file is logged
  // again.
  if (note != replacement_note_) log_line(note);
  replacement_note_ = ec ? note : "";
  return ok_status();
}

// Prepares the new identity in a copy and replaces the state in memory once both records are on
// disk, so a failed write leaves the running engine on its old state.
Status Engine::rotate_revoked_credentials(const InstallConfig& replacement) {
  DiskState next = state_;
  next.installation_id = util::uuid_v4();
  next.credential_slot = next.installation_id;
  next.device_id.clear();
  next.revoked = false;
  next.claim_request_id.clear();
  next.probe_revision.clear();
  next.probe_backend.clear();
  // The active job belongs to the old identity. It is kept as detached so that its prompt can
  // still be withdrawn from ComfyUI.
  if (next.active) next.active->phase = "detached";
  TX_ASSIGN_OR_RETURN(std::string token, read_token(root_, next.credential_slot));
  // The configuration goes first. If the second write fails, state.json still holds the old state
  // that needs new credentials and the replacement file is still there, so the next tick repeats
  // the change.
  TX_TRY(write_record(config_path_, replacement));
  TX_TRY(write_record(join_path(root_, "state.json"), next));

  std::string old_slot = state_.credential_slot;
  state_ = std::move(next);
  token_ = token;
  platform_.set_token(token);
  last_probe_ = {};
  deferred_probes_.clear();
  next_check_ = next_probe_ = next_capability_check_ = {};
  local_capability_ = {};
  server_paused_ = false;
  platform_ready_ = false;
  // The old token is deleted only after state.json names the new slot, so the saved state does not
  // point at a removed file. A failed deletion is ignored.
  if (auto old = token_path(root_, old_slot); old.ok()) {
    std::error_code ec;
    std::filesystem::remove(*old, ec);
  }
  return ok_status();
}

void Engine::refresh_hardware() {
  // Hardware is collected at most once in 300 seconds, though each heartbeat asks for it.
  if (ahead(next_hardware_check_)) return;
  hardware_ = collect_hardware(options_.hardware, root_);
  next_hardware_check_ = now() + 300 * kSecond;
}

// Trades the one-time ticket for a device id. An empty reply or an empty id counts as not
// registered.
Status Engine::register_device(const std::atomic<bool>* cancel) {
  if (config_.ticket.empty()) return Error("installation ticket missing; download a new installer");
  refresh_hardware();
  std::string serial_hash = system_serial_sha256(read_system_serial(options_.hardware));
  ojson body = ojson::object();
  body["ticket"] = config_.ticket;
  body["installation_id"] = state_.installation_id;
  body["device_token"] = token_;
  body["os"] = std::string(platform::platform_identity().os);
  body["arch"] = std::string(platform::platform_identity().arch);
  body["version"] = options_.reported_version;
  body["hardware"] = hardware_->to_json();
  if (!serial_hash.empty()) body["hardware_serial_sha256"] = serial_hash;
  std::string data;
  TX_ASSIGN_OR_RETURN(bool has, platform_.call(cancel, "POST", "/devices/register", &body, &data));
  std::string device_id;
  if (has) {
    TX_ASSIGN_OR_RETURN(RegisterReply reply, json::read_text<RegisterReply>(data, register_reply_record()));
    device_id = std::move(reply.device_id);
  }
  if (device_id.empty()) return Error("device not registered");
  // Registration already carried the hardware, so the next heartbeat need not repeat it.
  reported_hardware_ = hardware_->signature();
  last_hardware_report_ = now();
  state_.device_id = device_id;
  // The device id is saved before the ticket is cleared. If the agent stops in between, a ticket
  // that is no longer needed remains, and a later heartbeat clears it, whereas the other order
  // could lose both.
  TX_TRY(save());
  config_.ticket.clear();
  return write_record(config_path_, config_);
}

Status Engine::heartbeat(const std::atomic<bool>* cancel, bool busy, bool ready, const std::string& diagnostic) {
  bool sharing = sharing_enabled(root_);
  std::string st;
  // The first match wins. A diagnostic outranks the pause, so a paused device with trouble shows
  // "checking", and an active job outranks readiness, so it shows "busy".
  if (diagnostic == kWaitComfy) st = "waiting_comfyui";
  else if (!diagnostic.empty()) st = "checking";
  else if (!sharing) st = "paused";
  else if (state_.active) st = "busy";
  else if (!ready) st = "checking";
  else if (busy) st = "personal_queue_busy";
  else st = "ready";
  status(st, diagnostic);

  ojson body = ojson::object();
  body["probe_revision"] = state_.probe_revision;
  body["ready"] = ready;
  body["sharing"] = sharing;
  body["local_busy"] = busy;
  body["version"] = options_.reported_version;
  body["os"] = std::string(platform::platform_identity().os);
  body["arch"] = std::string(platform::platform_identity().arch);
  body["error"] = reported(diagnostic);
  body["runtime_backend"] = state_.probe_backend;
  body["claimable_slugs"] = read_claimable_slugs(root_);
  if (std::string ex = probe_exclusions(); !ex.empty()) body["probe_exclude"] = ex;
  refresh_hardware();
  bool include_hw = false;
  std::array<uint8_t, 32> sig{};
  if (hardware_) {
    sig = hardware_->signature();
    // Hardware is sent when none was reported yet, when six hours have passed, or when its
    // signature differs from the last one the platform accepted.
    include_hw = last_hardware_report_ == TimePoint{} || now() - last_hardware_report_ >= std::chrono::hours(6) ||
                 !reported_hardware_ || *reported_hardware_ != sig;
    if (include_hw) body["hardware"] = hardware_->to_json();
  }
  // Names the attempt being worked on, but not one that is a probe or is no longer this device's.
  if (state_.active && state_.active->probe_revision.empty() && state_.active->phase != "detached")
    body["active_attempt_id"] = state_.active->job.attempt_id;

  std::string data;
  auto res = platform_.call(cancel, "POST", "/heartbeat", &body, &data);
  // Withdrawn before the reply is looked at, so a failed call, an empty reply or one without
  // "ready" leaves the device unable to claim.
  platform_ready_ = false;
  if (!res.ok()) {
    if (device_disabled(res.error())) return mark_revoked();
    return std::move(res).error();
  }
  if (!*res) return ok_status();
  TX_ASSIGN_OR_RETURN(HeartbeatReply reply, json::read_text<HeartbeatReply>(data, heartbeat_reply_record()));
  auto r_ready = reply.ready, r_sharing = reply.sharing;
  platform_ready_ = r_ready.value_or(false);
  // Recorded after the reply was read, so hardware sent in a failed heartbeat is sent again.
  if (include_hw) {
    reported_hardware_ = sig;
    last_hardware_report_ = now();
  }
  std::error_code ec;
  // A heartbeat the platform answered shows that the current credentials work, so a waiting
  // replacement and an unused ticket are no longer needed.
  std::filesystem::remove(join_path(root_, "install-next.json"), ec);
  if (!config_.ticket.empty()) {
    config_.ticket.clear();
    TX_TRY(write_record(config_path_, config_));
  }
  // The device said it was ready and the platform disagreed, so the test workflow is asked for
  // again on the next tick.
  if (r_ready && !*r_ready && ready) {
    platform_ready_ = false;
    next_check_ = {};
    status("checking", "等待平台确认工作流检测");
  }
  // Without the field the last known setting stands. With a job active the status is left at the
  // job's own.
  if (r_sharing) {
    server_paused_ = !*r_sharing;
    if (!*r_sharing && !state_.active) status("paused", "平台已暂停该设备接单");
  }
  return ok_status();
}

// Saved, so the device stays disabled after a restart. The job is detached and not dropped, which
// keeps its prompt id for the withdrawal once new credentials are in place.
Status Engine::mark_revoked() {
  state_.revoked = true;
  state_.probe_revision.clear();
  state_.probe_backend.clear();
  if (state_.active) state_.active->phase = "detached";
  status("disabled", kDisabledReason);
  return save();
}

// ------------------------------------------------------ probing, claiming

std::string Engine::probe_exclusions() {
  // Drops the revisions whose time is up, then joins the rest. The iterator moves on from what
  // erase returns, since the erased one may not be used again.
  for (auto it = deferred_probes_.begin(); it != deferred_probes_.end();) {
    if (!after(it->second)) ++it;
    else it = deferred_probes_.erase(it);
  }
  std::vector<std::string> revs;
  for (const auto& [r, t] : deferred_probes_) revs.push_back(r);
  return join(revs, ",");  // the map keeps byte order
}

// Sets a revision aside for ten minutes and clears the timers, so the platform is asked at once
// for another, with this one excluded.
void Engine::defer_probe(const std::string& revision) {
  probe_exclusions();
  // The list holds 32 revisions at most. Beyond that a new one is not recorded, and the next check
  // waits 15 seconds instead.
  if (deferred_probes_.size() >= 32 && !deferred_probes_.count(revision)) {
    next_probe_ = now() + 15 * kSecond;
    return;
  }
  deferred_probes_[revision] = now() + std::chrono::minutes(10);
  next_check_ = {};
  next_probe_ = {};
}

// Writes to disk only when a passed revision is really dropped, because tick calls this over and
// over while ComfyUI is away.
void Engine::invalidate_probe() {
  next_check_ = {};
  next_capability_check_ = {};
  local_capability_ = {};
  if (!state_.probe_revision.empty()) {
    state_.probe_revision.clear();
    state_.probe_backend.clear();
    (void)save();
  }
}

Status Engine::request_probe(const std::atomic<bool>* cancel, const std::vector<std::string>& slugs) {
  std::string path = "/probe?claimable=" + escape_query(join(slugs, ","));
  if (std::string ex = probe_exclusions(); !ex.empty()) path += "&exclude=" + escape_query(ex);
  std::string data;
  auto res = platform_.call(cancel, "GET", path, nullptr, &data);
  // The probe request comes before the heartbeat while it keeps failing,
  // so a disabled device must be recognised here as well.
  if (!res.ok() && device_disabled(res.error())) return mark_revoked();
  TX_ASSIGN_OR_RETURN(bool has, std::move(res));
  // No reply body means that no test workflow is on offer, so the previous one is forgotten.
  if (!has) {
    last_probe_ = {};
    return ok_status();
  }
  TX_ASSIGN_OR_RETURN(last_probe_, json::read_text<ProbeSpec>(data, probe_spec_record()));
  return ok_status();
}

// Adopts the offered revision once ComfyUI has the nodes and models it needs. Its prompt is not
// run here: passing the preflight is enough.
Status Engine::start_probe(const std::atomic<bool>* cancel) {
  if (last_probe_.revision.empty()) return Error("invalid test workflow");
  ComfyCapability cap;
  if (is_tela(last_probe_.output_node)) {
    // Nothing is asked of ComfyUI in this case. The backend stays what it was, or becomes "cuda"
    // when none is known.
    cap.backend = state_.probe_backend.empty() ? "cuda" : state_.probe_backend;
  } else {
    if (last_probe_.prompt.empty() || last_probe_.prompt == "null" || last_probe_.output_node.empty())
      return Error("invalid test workflow");
    TX_ASSIGN_OR_RETURN(cap, comfy_.preflight(cancel, {last_probe_.required_nodes, last_probe_.required_models}));
  }
  state_.probe_revision = last_probe_.revision;
  state_.probe_backend = cap.backend;
  // The remembered capability is the yardstick for the recheck, which is due 60 seconds from now.
  local_capability_ = cap;
  next_capability_check_ = now() + 60 * kSecond;
  comfy_failures_ = 0;
  last_error_.clear();
  return save();
}

// Repeats the preflight and compares it with the remembered capability. Each error returned from
// here makes tick report the device as not ready.
Status Engine::recheck_capabilities(const std::atomic<bool>* cancel) {
  if (is_tela(last_probe_.output_node)) {
    next_capability_check_ = now() + 60 * kSecond;
    return ok_status();
  }
  auto cap = comfy_.preflight(cancel, {last_probe_.required_nodes, last_probe_.required_models});
  if (!cap.ok()) {
    invalidate_probe();
    probe_failed(cap.error());
    return std::move(cap).error();
  }
  // A different backend or signature means the earlier check no longer holds. With no signature
  // remembered there is nothing to compare, and the new capability is simply taken on.
  if (!local_capability_.signature.empty() && !(*cap == local_capability_)) {
    invalidate_probe();
    next_probe_ = {};
    return Error("ComfyUI 环境已变更，等待重新检测");
  }
  local_capability_ = *cap;
  next_capability_check_ = now() + 60 * kSecond;
  comfy_failures_ = 0;
  return ok_status();
}

void Engine::probe_failed(const Error& e) {
  last_error_ = e.text();
  // ComfyUI answered and cannot run this revision, so asking again soon would not help and the
  // revision is set aside.
  if (!transient_comfy_failure(e)) {
    defer_probe(last_probe_.revision);
    return;
  }
  // ComfyUI was not reached or not heard whole: try again in seconds, a
  // little later each time, rather than setting the revision aside.
  next_probe_ = now() + std::min<std::chrono::seconds>(5 * kSecond * (1 << std::min(comfy_failures_, 6)),
                                                      std::chrono::minutes(5));
  ++comfy_failures_;
}

// Asks for one job under a request id that is saved before it is sent. If the reply is lost or the
// agent restarts, the same id is sent again and no second job is asked for.
Status Engine::claim(const std::atomic<bool>* cancel) {
  if (state_.claim_request_id.empty()) {
    state_.claim_request_id = util::uuid_v4();
    invalid_claims_ = 0;
    TX_TRY(save());
  }
  ojson body{{"request_id", state_.claim_request_id}};
  std::string data;
  auto res = platform_.call(cancel, "POST", "/jobs/claim", &body, &data);
  if (!res.ok()) {
    if (device_disabled(res.error())) return mark_revoked();
    // A conflict or an empty reply closes the request, and the next claim gets a new id. Other
    // errors keep the id for a retry.
    if (status_of(res.error()) == 409) {
      state_.claim_request_id.clear();
      return save();
    }
    return std::move(res).error();
  }
  if (!*res) {
    state_.claim_request_id.clear();
    return save();
  }
  auto job = json::read_text<DiskJob>(data);
  // Beyond being readable, a job needs an attempt id, a positive generation, a prompt and an
  // output node, since the later steps rely on all of them.
  if (!job.ok() || job->attempt_id.empty() || job->generation <= 0 || job->prompt.empty() || job->prompt == "null" ||
      job->output_node.empty()) {
    // The same request id gets the same reply; after a few tries the claim
    // is given up so the device does not stay stuck on it.
    if (++invalid_claims_ >= kInvalidClaimLimit) {
      state_.claim_request_id.clear();
      invalid_claims_ = 0;
      TX_TRY(save());
    }
    if (!job.ok()) return Error(kInvalidJob).because(job.error());
    return Error(kInvalidJob);
  }
  DiskAttempt a;
  a.job = std::move(*job);
  a.phase = "leased";
  // The ids are fixed now and saved with the job, so a submission or event repeated after a
  // restart carries the same ones.
  a.prompt_id = util::uuid_v4();
  a.submitted_event_id = util::uuid_v4();
  a.terminal_event_id = util::uuid_v4();
  state_.active = std::move(a);
  // Cleared in the same write that stores the job, so the saved state holds either the open
  // request or the job it brought.
  state_.claim_request_id.clear();
  invalid_claims_ = 0;
  just_claimed_ = true;
  return save();
}

// ---------------------------------------------------------- active job

Status Engine::process(const std::atomic<bool>* cancel) {
  // Moves the active job on according to its saved phase. This reference points into
  // state_.active, so it must not be used after forget, which empties it.
  DiskAttempt& a = *state_.active;
  bool probe = is_probe_attempt();
  if (a.phase == "detached" || (probe && a.probe_deadline <= unix_now())) {
    if (a.phase == "detached") TX_TRY(comfy_.withdraw(cancel, a.prompt_id));
    // The job is kept until ComfyUI is idle, so no new one is claimed while its prompt might still
    // be running.
    TX_ASSIGN_OR_RETURN(bool busy, comfy_.busy(cancel));
    if (busy) return ok_status();
    if (probe) defer_probe(a.probe_revision);
    return forget();
  }
  // Handled before the renewal, because the result is already here and only has to be delivered. A
  // 403 or 409 means the attempt was lost.
  if (a.phase == "uploading") {
    auto st = collect(cancel);
    if (!st.ok()) {
      auto code = status_of(st.error());
      if (code == 409 || code == 403) return detach(cancel);
    }
    return st;
  }
  if (!probe) {
    ojson body{{"generation", a.job.generation}};
    auto res = platform_.call(cancel, "POST", job_path("renew"), &body, nullptr);
    if (!res.ok()) {
      auto code = status_of(res.error());
      if (code == 409 || code == 403) return detach(cancel);
      if (refusal_limit_reached(res.error())) return give_up_attempt(cancel, "renew", res.error());
      // A job not yet started needs a confirmed lease before it goes to ComfyUI. In later phases
      // the work is already under way and goes on despite a renewal that failed in passing.
      if (a.phase == "leased") return std::move(res).error();
    }
  }
  if (a.phase == "failed" || a.phase == "released") return report_terminal(cancel);
  if (a.phase == "leased") return submit(cancel);
  if (a.phase == "submitted") {
    // A report that fails in passing does not stop the collection, which makes the report again
    // before it uploads.
    if (!probe && !a.submitted_reported) {
      auto st = report_submission(cancel);
      if (!st.ok() && refusal_limit_reached(st.error())) return give_up_attempt(cancel, "submitted event", st.error());
    }
    return collect(cancel);
  }
  // dispatched_prompt_ is not part of the saved state. If it equals the prompt id, this very run
  // sent the prompt, and otherwise ComfyUI is asked first.
  if (a.phase == "dispatching") return a.prompt_id == dispatched_prompt_ ? collect(cancel) : resume_dispatch(cancel);
  return Error("invalid persisted task state");
}

// An earlier run died while dispatching, perhaps before ComfyUI got the
// prompt (during a media download). A prompt ComfyUI knows is followed; one
// it never saw is staged and submitted now, for the first time.
Status Engine::resume_dispatch(const std::atomic<bool>* cancel) {
  TX_ASSIGN_OR_RETURN(bool known, comfy_.knows_prompt(cancel, state_.active->prompt_id));
  if (known) {
    // Remembered so that the following ticks collect directly instead of asking again.
    dispatched_prompt_ = state_.active->prompt_id;
    return collect(cancel);
  }
  return submit(cancel);
}

// The attempt is no longer this device's: its prompt must not keep
// ComfyUI busy for nobody.
Status Engine::detach(const std::atomic<bool>* cancel) {
  // Saved before the withdrawal, whose failure is ignored here: process repeats it for a detached
  // job on each tick.
  state_.active->phase = "detached";
  TX_TRY(save());
  (void)comfy_.withdraw(cancel, state_.active->prompt_id);
  return ok_status();
}

// Starts a leased job, or gives it back when ComfyUI is busy, cannot be asked, or sharing is off.
// The release is only noted here, and the next tick reports it.
Status Engine::submit(const std::atomic<bool>* cancel) {
  DiskAttempt& a = *state_.active;
  auto busy = comfy_.busy(cancel);
  bool release = !busy.ok() || *busy;
  // Also a job from a claim settled while paused goes back untouched.
  if (server_paused_ || !sharing_enabled(root_)) release = true;
  if (release) {
    a.phase = "released";
    return save();
  }
  // Saved before the downloads and the submission. A restart then finds "dispatching" and asks
  // ComfyUI about the prompt, instead of sending it a second time.
  a.phase = "dispatching";
  dispatched_prompt_ = a.prompt_id;
  TX_TRY(save());
  if (!a.job.media_inputs.empty()) {
    auto st = prepare_media_inputs(cancel);
    if (!st.ok()) {
      a.phase = "failed";
      a.failure_message = reported(kFailureMediaPrefix + st.error().chain());
      last_error_ = a.failure_message;
      status("busy", a.failure_message);
      return save();
    }
  }
  // Set once, so a submission repeated after a restart keeps the first start time. Media downloads
  // come before it and are not counted.
  if (a.submitted_at_unix == 0) a.submitted_at_unix = unix_now();
  auto st = comfy_.submit(cancel, a.prompt_id, a.job.prompt);
  if (st.ok()) {
    a.phase = "submitted";
    return save();
  }
  // ComfyUI refused the workflow itself, so the job fails. The device's own check is dropped too,
  // since it vouched for a ComfyUI that turned the job down.
  if (status_of(st.error()) == 400) {
    a.phase = "failed";
    a.failure_message = kHttp400Failure;
    invalidate_probe();
    next_probe_ = {};
    last_error_ = a.failure_message;
    return save();
  }
  if (st.error().text() == kPromptChanged) invalidate_probe();
  // Still dispatching: the next tick finds out whether ComfyUI got it.
  (void)save();
  return st;
}

Result<std::string> Engine::download_media(const std::atomic<bool>* cancel, const std::string& url) const {
  // The address comes from the job: only https to public hosts, so a job
  // cannot make the worker fetch from the owner's own network.
  std::string u = trim(url);
  if (Status checked = http::check_media_url(u, options_.allow_loopback_media); !checked.ok())
    return Error(kMediaDownloadFailed).because(checked.error().text());

  http::Client client = new_http_client(true, std::chrono::seconds(120));
  http::Request req;
  req.url = u;
  req.cancel = cancel;
  req.max_body_bytes = kMediaLimit;
  // Judged where it connects, so a name that answers differently the second
  // time reaches nothing private.
  req.address_filter = http::media_address_filter(options_.allow_loopback_media);
  auto res = client.send(req);
  if (!res.ok()) {
    // A host refused by the address filter gets a plain reason, as do oversized and interrupted
    // downloads. A cancellation is passed on unchanged.
    if (http::kind_of(res.error()) == http::ErrorKind::kNotAllowed)
      return Error(kMediaDownloadFailed).because("media host is not a public address");
    if (http::kind_of(res.error()) == http::ErrorKind::kTooLarge)
      return Error(kMediaDownloadFailed).because("media larger than 100 MiB");
    if (http::kind_of(res.error()) == http::ErrorKind::kCancelled) return std::move(res).error();
    if (http::kind_of(res.error()) == http::ErrorKind::kInterrupted)
      return Error(kMediaDownloadFailed).because("download interrupted");
    return std::move(res).error();
  }
  // A redirect counts as a failure, since the new address would not have gone through the check
  // made on the first one.
  if (res->status >= 300 && res->status <= 399)
    return Error(kMediaDownloadFailed).because("media address redirected (HTTP " + std::to_string(res->status) + ")");
  if (res->status < 200 || res->status > 299)
    return Error(kMediaDownloadFailed).because("HTTP " + std::to_string(res->status));
  return std::move(res->body);
}

// Downloads each input, uploads it to ComfyUI and writes the stored name into the prompt. The
// job's prompt is replaced at the end, so a failure half way leaves it unchanged.
Status Engine::prepare_media_inputs(const std::atomic<bool>* cancel) {
  DiskAttempt& a = *state_.active;
  auto parsed = json::parse_ordered(a.job.prompt, json::Duplicates::keep_last);
  if (!parsed.ok()) return Error("invalid workflow prompt").because(parsed.error());
  ojson& prompt = *parsed;
  if (!prompt.is_object()) return Error("invalid workflow prompt");
  for (size_t p = 0; p < a.job.media_inputs.size(); ++p) {
    const MediaInput& in = a.job.media_inputs[p];
    // An input without an address is left out, and its node keeps the value already in the prompt.
    if (in.url.empty()) continue;
    // Without its input the workflow would run on whatever the node holds.
    auto split = in.target.find(".inputs.");
    // The target "3.inputs.image" splits into node "3" and input "image", the 8 being the length
    // of ".inputs.". A target with that part twice could be split in two ways and is refused.
    std::string node_id = split == std::string::npos ? "" : in.target.substr(0, split);
    std::string input = split == std::string::npos ? "" : in.target.substr(split + 8);
    bool resolvable = split != std::string::npos && in.target.find(".inputs.", split + 1) == std::string::npos &&
                      prompt.contains(node_id) && prompt[node_id].is_object() && prompt[node_id].contains("inputs") &&
                      prompt[node_id]["inputs"].is_object();
    if (!resolvable) return Error("workflow media input target not found: " + safe_name_part(in.target, 128));
    TX_ASSIGN_OR_RETURN(std::string bytes, download_media(cancel, in.url));
    std::string ext = in.type == "audio" ? ".wav" : in.type == "image" ? ".png" : in.type == "video" ? ".mp4" : ".bin";
    // Attempt "a/1" with a first image input "face" gives "a_1_face_0.png". The position keeps two
    // inputs apart whose names become equal after cleaning.
    std::string name = safe_name_part(a.job.attempt_id, 64) + "_" + safe_name_part(in.name, 64) + "_" +
                       std::to_string(p) + ext;
    TX_ASSIGN_OR_RETURN(std::string stored, comfy_.upload_input_media(cancel, name, bytes));
    prompt[node_id]["inputs"][input] = stored;
  }
  a.job.prompt = json::write(prompt);
  return ok_status();
}

// Fetches the result, or takes it from the cache, and delivers it. Each step leaves enough on disk
// for the next tick to carry on if this one stops early.
Status Engine::collect(const std::atomic<bool>* cancel) {
  DiskAttempt& a = *state_.active;
  std::string cache = result_path();
  std::string bytes;
  bool cached = false;
  if (!path_missing(cache)) {
    // One byte more than the limit is read, which is enough to tell a file that is too large from
    // one of exactly the limit.
    auto read = read_prefix(cache, kMediaLimit + 1);
    if (!read.ok()) return Error("could not read the cached result").because(read.error());
    bytes = std::move(*read);
    if (bytes.size() > kMediaLimit) return Error("persisted result exceeds the image limit");
    cached = true;
  }
  if (!cached) {
    std::optional<int64_t> run_ms;
    auto r = comfy_.result(cancel, a.prompt_id, a.job.output_node, &run_ms);
    if (!r.ok()) {
      // A pending prompt is no error: the tick ends well and the next one asks again.
      if (r.error().text() == kPending) return ok_status();
      if (is_compute_failure(r.error())) {
        a.phase = "failed";
        // The general failure is left blank, and report_terminal puts the default text in its
        // place.
        a.failure_message = r.error().text() == kComputeFailed ? "" : reported(r.error().text());
        return save();
      }
      if (output_gone_for_good(r.error())) {
        a.phase = "failed";
        a.failure_message = kOutputGoneFailure;
        last_error_ = a.failure_message;
        return save();
      }
      return std::move(r).error();
    }
    bytes = std::move(*r);
    if (bytes.empty()) {
      a.phase = "failed";
      a.failure_message = "本地推理引擎返回空产物";
      return save();
    }
    if (!image_acceptable(bytes)) {
      a.phase = "failed";
      a.failure_message.clear();
      return save();
    }
    // The bytes are on disk before the upload begins, so a failed upload or a restart does not
    // need ComfyUI to have the output still.
    TX_TRY(atomic_write(cache, bytes));
    a.finished_at_unix = unix_now();
    a.run_ms = run_ms;
  }

  // A probe's result is not uploaded. That it arrived is the proof, so its revision and capability
  // are adopted and the attempt is dropped.
  if (is_probe_attempt()) {
    if (!a.probe_capability.backend.empty()) {
      state_.probe_revision = a.probe_revision;
      state_.probe_backend = a.probe_capability.backend;
      local_capability_ = a.probe_capability;
      next_capability_check_ = {};
      last_error_.clear();
    }
    return forget();
  }
  // The platform must hear of the submission before the result, so an earlier failed report is
  // made up for here.
  if (!a.submitted_reported) {
    auto st = report_submission(cancel);
    if (!st.ok()) return refusal_limit_reached(st.error()) ? give_up_attempt(cancel, "submitted event", st.error()) : st;
  }
  std::string digest = util::sha256_hex(bytes);
  if (a.phase != "uploading") {
    a.phase = "uploading";
    TX_TRY(save());
  } else {
    // An earlier upload may have arrived although its reply was lost. The digest is sent alone
    // first, and only if that is not accepted does the whole result go again.
    ojson confirm{{"generation", a.job.generation}, {"prompt_id", a.prompt_id}, {"sha256", digest}};
    if (platform_.call(cancel, "POST", job_path("complete"), &confirm, nullptr).ok()) return forget();
  }
  // The body is written as text once, and the bytes are let go before it is
  // sent: a 100 MiB result must not sit in memory several times over.
  json::Writer upload;
  // Base64 turns each started group of 3 bytes into 4 characters: 4 bytes give (4 + 2) / 3 * 4 =
  // 8. The 512 leave room for the other fields, so the buffer need not grow and copy itself.
  upload.reserve((bytes.size() + 2) / 3 * 4 + 512);
  upload.begin_object();
  upload.key("generation");
  upload.number(static_cast<std::int64_t>(a.job.generation));
  upload.key("prompt_id");
  upload.string(a.prompt_id);
  upload.key("image_base64");
  {
    std::string encoded = util::base64_encode(bytes);
    // Swapping with an empty string gives the memory back now, whereas clear() may keep it. The
    // digest was taken earlier because the bytes are gone from here on.
    std::string().swap(bytes);
    upload.string(encoded);
  }
  upload.key("sha256");
  upload.string(digest);
  if (auto gpu = gpu_seconds(a, unix_now())) {
    upload.key("gpu_seconds");
    upload.number(static_cast<std::int64_t>(*gpu));
  }
  upload.end_object();
  auto sent = platform_.upload_call(cancel, job_path("complete"), upload.take());
  // Other errors leave the job in "uploading" with its cache, so the next tick tries again.
  if (!sent.ok())
    return refusal_limit_reached(sent.error()) ? give_up_attempt(cancel, "result upload", sent.error())
                                               : Status(std::move(sent).error());
  return forget();
}

Status Engine::report_submission(const std::atomic<bool>* cancel) {
  TX_TRY(event(cancel, state_.active->submitted_event_id, "submitted", ""));
  // Set only after the platform took the event. If the save is lost, the event is repeated under
  // its saved id.
  state_.active->submitted_reported = true;
  return save();
}

Status Engine::event(const std::atomic<bool>* cancel, const std::string& event_id, const std::string& type,
                     const std::string& error) {
  const DiskAttempt& a = *state_.active;
  ojson body{{"generation", a.job.generation},
             {"event_id", event_id},
             {"type", type},
             {"prompt_id", type == "released" ? "" : a.prompt_id},
             {"error", reported(error)}};
  auto res = platform_.call(cancel, "POST", job_path("events"), &body, nullptr);
  if (!res.ok()) return std::move(res).error();
  return ok_status();
}

// Tells the platform that the job failed or was given back, then drops it. Until that report
// succeeds the job stays active and the report is repeated.
Status Engine::report_terminal(const std::atomic<bool>* cancel) {
  DiskAttempt& a = *state_.active;
  std::string msg = trim(a.failure_message);
  if (msg.empty()) msg = kDefaultFailure;
  if (a.phase == "released") msg = kReleasedMessage;
  if (is_probe_attempt()) {
    // A failed probe puts its revision aside, while a released one never ran and is tried again in
    // 60 seconds. Neither is reported as a job event.
    if (a.phase == "failed") defer_probe(a.probe_revision);
    else next_probe_ = now() + 60 * kSecond;
    last_error_ = msg;
    return forget();
  }
  auto sent = event(cancel, a.terminal_event_id, a.phase, msg);
  if (!sent.ok())
    return refusal_limit_reached(sent.error()) ? give_up_attempt(cancel, "terminal event", sent.error()) : sent;
  return forget();
}

bool Engine::refusal_limit_reached(const Error& e) {
  // Errors that may pass do not count towards the limit, so a long outage alone does not give up a
  // job.
  if (!lasting_refusal(e)) return false;
  return refusals_.reached(state_.active->job.attempt_id, kRefusalLimit);
}

// Ends a job whose requests the platform refuses for good. It returns an error even when the
// clean-up worked, so the reason reaches the caller.
Status Engine::give_up_attempt(const std::atomic<bool>* cancel, const std::string& request, const Error& e) {
  DiskAttempt& a = *state_.active;
  std::string reason = "the platform keeps refusing the job's " + request + " (" + e.text() + "); the job was given up";
  // Reset so that the next job starts with a full allowance.
  refusals_.count = 0;
  // One last word to the platform; it may well refuse that too.
  if (request != "terminal event")
    (void)event(cancel, a.terminal_event_id, a.phase == "released" ? "released" : "failed", reason);
  last_error_ = reason;
  if (a.phase == "dispatching" || a.phase == "submitted") {
    // Its prompt may still run: take it back out of ComfyUI, as for a lost lease.
    TX_TRY(detach(cancel));
  } else {
    TX_TRY(forget());
  }
  return Error(reason);
}

bool Engine::output_gone_for_good(const Error& e) {
  // Other errors are not counted. The count goes by prompt id, and below the limit the caller
  // returns the error and the fetch is tried again.
  if (e.text() != kOutputGone) return false;
  return outputs_gone_.reached(state_.active->prompt_id, kOutputGoneLimit);
}

Status Engine::forget() {
  // The path is taken first because it is built from the active job, which the next line empties.
  std::string cache = result_path();
  state_.active.reset();
  // Saved before the cached file is removed: if the agent stops in between, an unused file
  // remains, but not a saved job whose result is gone.
  TX_TRY(save());
  std::error_code ec;
  std::filesystem::remove(cache, ec);
  return ok_status();
}

}  // namespace tessarix::agent
