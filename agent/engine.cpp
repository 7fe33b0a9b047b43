#include "agent/engine.h"
#include "agent/engine_steps.h"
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

// ComfyUI's and the platform's texts are cut to this in reports and files.
constexpr size_t kReportedTextLimit = 4096;

}  // namespace

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Outside text as it may be stored or sent: signed links cut, length capped.
std::string reported(const std::string& text) { return cap_text(scrub_urls(text), kReportedTextLimit); }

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

Status Engine::save() { return write_record(join_path(root_, "state.json"), state_); }

void Engine::status(const std::string& state, const std::string& reason) {
  write_status(root_, state_.device_id, state, reported(reason), state_.probe_backend);
}

std::string Engine::job_path(const std::string& action) const {
  return "/jobs/" + escape_segment(state_.active->job.attempt_id) + "/" + action;
}

std::string Engine::result_path() const { return join_path(root_, "result-" + state_.active->prompt_id + ".img"); }

// ---------------------------------------------------------------- tick

Status Engine::tick(const std::atomic<bool>* cancel) {
  just_claimed_ = false;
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
  if (state_.active) {
    (void)heartbeat(cancel, true, false, "");
    if (state_.revoked) return ok_status();
    return process(cancel);
  }
  auto busy = comfy_.busy(cancel);
  if (!busy.ok()) {
    invalidate_probe();
    return heartbeat(cancel, false, false, kWaitComfy);
  }
  if (!sharing_enabled(root_) || server_paused_ || *busy) {
    TX_TRY(heartbeat(cancel, *busy, !state_.probe_revision.empty(), ""));
    // A claim sent before the pause may hold a job for this device: it is
    // settled, and such a job is given back at submission.
    if (!state_.claim_request_id.empty()) return claim(cancel);
    return ok_status();
  }

  auto slugs = read_claimable_slugs(root_);
  std::string key = join(slugs, ",");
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
    next_check_ = now() + 15 * kSecond;
  }
  if (last_probe_.revision.empty()) {
    std::string d = (!deferred_probes_.empty() && !last_error_.empty()) ? last_error_ : "等待平台发布检测工作流";
    return heartbeat(cancel, false, false, d);
  }
  if (auto it = deferred_probes_.find(last_probe_.revision); it != deferred_probes_.end() && ahead(it->second))
    return heartbeat(cancel, false, false, last_error_);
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
  TX_TRY(heartbeat(cancel, false, true, ""));
  if (!server_paused_ && platform_ready_) return claim(cancel);
  return ok_status();
}

}  // namespace tessarix::agent
