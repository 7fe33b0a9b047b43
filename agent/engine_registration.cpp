// The engine's registration and heartbeat steps, and the replacement
// install ticket read before them.
#include "agent/engine.h"
#include "agent/engine_steps.h"
#include "core/errors/system_error.h"
#include "agent/text.h"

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

struct RegisterReply {
  std::string device_id;
};
// Built once, on the first call. A reply without device_id yields an empty id, which
// register_device turns into an error before it saves anything.
const json::Record<RegisterReply>& register_reply_record() {
  static const auto r = json::Record<RegisterReply>("registration reply")
                            .keyed_only()
                            .defaulted("device_id", &RegisterReply::device_id, kFlexId);
  return r;
}

// Absent and false differ here: a missing ready counts as not ready but triggers no new check, and
// a missing sharing leaves the pause state as it was.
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

}  // namespace

// A replacement is taken up while the device has no id, or when it is revoked or has lost its
// credentials. Otherwise the file stays in place until a heartbeat gets a readable reply and
// removes it.
Status Engine::read_replacement_ticket() {
  std::string path = join_path(root_, "install-next.json");
  if (path_missing(path)) return ok_status();
  auto next = read_config(path);
  if (!next.ok()) return set_aside_replacement(path, next.error());
  const bool needs_binding = state_.revoked || credentials_lost();
  if (!state_.device_id.empty() && !needs_binding) return ok_status();
  if (next->base_url != config_.base_url || next->tenant_id != config_.tenant_id || next->ticket.empty())
    return drop_replacement(path, Error("replacement installer belongs to a different platform or lacks a ticket"));
  // The client is built before anything is written, so an unusable ComfyUI address leaves the
  // config and the identity as they were.
  auto comfy = ComfyClient::create(next->comfy_url);
  if (!comfy.ok()) return drop_replacement(path, std::move(comfy).error());
  // A device that lost its binding gets a new identity. One that has yet to register keeps its
  // installation id and token, and just the config is replaced.
  if (needs_binding) {
    TX_TRY(rotate_revoked_credentials(*next));
  } else {
    TX_TRY(write_record(config_path_, *next));
  }
  config_ = *next;
  comfy_ = std::move(*comfy);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Error("could not remove the replacement installer").because(tessarix::system_error(ec));
  return ok_status();
}

// Returns the reason even when the removal works, so the caller's step ends with it; a failed
// removal is added as a further cause.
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
  // Clears an earlier rejected copy out of the rename's way. The rename then overwrites ec, so the
  // note below reflects the rename alone.
  std::filesystem::remove_all(aside, ec);
  std::filesystem::rename(path, aside, ec);
  std::string note = "unreadable replacement installer " +
                     (ec ? "left in place (" + ec.message() + ")" : std::string("set aside as install-next.json.rejected")) +
                     ": " + why.chain();
  // A file that cannot be moved is met again on later calls and would repeat the same line. After
  // a successful move the note is cleared, so the next bad file is logged even if its text is
  // identical.
  if (note != replacement_note_) log_line(note);
  replacement_note_ = ec ? note : "";
  return ok_status();
}

// Works on a copy: the members change after both files are written, so an early failure leaves the
// old identity in memory and the replacement file in place for another try.
Status Engine::rotate_revoked_credentials(const InstallConfig& replacement) {
  DiskState next = state_;
  next.installation_id = util::uuid_v4();
  next.credential_slot = next.installation_id;
  next.device_id.clear();
  next.revoked = false;
  next.claim_request_id.clear();
  next.probe_revision.clear();
  next.probe_backend.clear();
  // The attempt was leased to the old identity. As detached, process() withdraws its prompt and
  // forgets it without calling the platform.
  if (next.active) next.active->phase = "detached";
  TX_ASSIGN_OR_RETURN(std::string token, read_token(root_, next.credential_slot));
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
  // The old token goes last, once the state on disk names the new slot; a failed removal is
  // ignored.
  if (auto old = token_path(root_, old_slot); old.ok()) {
    std::error_code ec;
    std::filesystem::remove(*old, ec);
  }
  return ok_status();
}

void Engine::refresh_hardware() {
  if (ahead(next_hardware_check_)) return;
  hardware_ = collect_hardware(options_.hardware, root_);
  next_hardware_check_ = now() + 300 * kSecond;
}

// The id is saved before the ticket is erased. If the run ends between the two, the leftover
// ticket is cleared by a later heartbeat.
Status Engine::register_device(const std::atomic<bool>* cancel) {
  if (config_.ticket.empty()) return Error("installation ticket missing; download a new installer");
  refresh_hardware();
  std::string serial_hash = system_serial_sha256(read_system_serial(options_.hardware));
  OV body = OV::object();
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
  // Counts as a hardware report, so the next heartbeat need not repeat it.
  reported_hardware_ = hardware_->signature();
  last_hardware_report_ = now();
  state_.device_id = device_id;
  TX_TRY(save());
  config_.ticket.clear();
  return write_record(config_path_, config_);
}

Status Engine::heartbeat(const std::atomic<bool>* cancel, bool busy, bool ready, const std::string& diagnostic) {
  bool sharing = sharing_enabled(root_);
  std::string st;
  // The first match wins: a diagnostic hides a pause, and a paused device with an active job still
  // shows as paused.
  if (diagnostic == kWaitComfy) st = "waiting_comfyui";
  else if (!diagnostic.empty()) st = "checking";
  else if (!sharing) st = "paused";
  else if (state_.active) st = "busy";
  else if (!ready) st = "checking";
  else if (busy) st = "personal_queue_busy";
  else st = "ready";
  status(st, diagnostic);

  OV body = OV::object();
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
    // Hardware goes along when it was not yet reported, has changed, or was last sent six hours
    // ago: unchanged since 12:00, it is left out at 17:59 and sent at 18:00.
    include_hw = last_hardware_report_ == TimePoint{} || now() - last_hardware_report_ >= std::chrono::hours(6) ||
                 !reported_hardware_ || *reported_hardware_ != sig;
    if (include_hw) body["hardware"] = hardware_->to_json();
  }
  // Probe runs are not platform jobs, and a detached attempt is no longer this device's, so
  // neither is named.
  if (state_.active && state_.active->probe_revision.empty() && state_.active->phase != "detached")
    body["active_attempt_id"] = state_.active->job.attempt_id;

  std::string data;
  auto res = platform_.call(cancel, "POST", "/heartbeat", &body, &data);
  // Cleared before the outcome is looked at, so a failed, empty or unreadable reply leaves the
  // platform as not ready.
  platform_ready_ = false;
  if (!res.ok()) {
    if (device_disabled(res.error())) return mark_revoked();
    return std::move(res).error();
  }
  if (!*res) return ok_status();
  TX_ASSIGN_OR_RETURN(HeartbeatReply reply, json::read_text<HeartbeatReply>(data, heartbeat_reply_record()));
  auto r_ready = reply.ready, r_sharing = reply.sharing;
  platform_ready_ = r_ready.value_or(false);
  // Noted after a readable reply; until then each heartbeat sends the hardware again.
  if (include_hw) {
    reported_hardware_ = sig;
    last_hardware_report_ = now();
  }
  std::error_code ec;
  std::filesystem::remove(join_path(root_, "install-next.json"), ec);
  if (!config_.ticket.empty()) {
    config_.ticket.clear();
    TX_TRY(write_record(config_path_, config_));
  }
  // The device thinks it is ready but the platform disagrees: clearing the time makes the next
  // check due at once.
  if (r_ready && !*r_ready && ready) {
    platform_ready_ = false;
    next_check_ = {};
    status("checking", "等待平台确认工作流检测");
  }
  if (r_sharing) {
    // Holds until a later reply says otherwise; submit() releases a leased job while it is set.
    server_paused_ = !*r_sharing;
    if (!*r_sharing && !state_.active) status("paused", "平台已暂停该设备接单");
  }
  return ok_status();
}

// Saved so that the revocation survives a restart. The revoked flag is also what lets
// read_replacement_ticket accept a new installer although a device id is still stored.
Status Engine::mark_revoked() {
  state_.revoked = true;
  state_.probe_revision.clear();
  state_.probe_backend.clear();
  if (state_.active) state_.active->phase = "detached";
  status("disabled", kDisabledReason);
  return save();
}

}  // namespace tessarix::agent
