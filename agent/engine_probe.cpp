// The engine's probing and claiming steps: the test workflow run for the
// claimable workflows, then a job taken from the platform.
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

// Malformed jobs for one claim request before the request is given up.
constexpr int kInvalidClaimLimit = 3;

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

bool is_tela(const std::string& node) { return lower(trim(node)) == "tela"; }

// A preflight that failed on the way to ComfyUI (refused, timed out, a
// reply over its cap, an HTTP error) says nothing about what it can run.
bool transient_comfy_failure(const Error& e) {
  return http::kind_of(e) != http::ErrorKind::kNone || status_of(e).has_value();
}

}  // namespace

std::string Engine::probe_exclusions() {
  for (auto it = deferred_probes_.begin(); it != deferred_probes_.end();) {
    if (!after(it->second)) ++it;
    else it = deferred_probes_.erase(it);
  }
  std::vector<std::string> revs;
  for (const auto& [r, t] : deferred_probes_) revs.push_back(r);
  return join(revs, ",");  // the map keeps byte order
}

void Engine::defer_probe(const std::string& revision) {
  probe_exclusions();
  if (deferred_probes_.size() >= 32 && !deferred_probes_.count(revision)) {
    next_probe_ = now() + 15 * kSecond;
    return;
  }
  deferred_probes_[revision] = now() + std::chrono::minutes(10);
  next_check_ = {};
  next_probe_ = {};
}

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
  if (!has) {
    last_probe_ = {};
    return ok_status();
  }
  TX_ASSIGN_OR_RETURN(last_probe_, json::read_text<ProbeSpec>(data, probe_spec_record()));
  return ok_status();
}

Status Engine::start_probe(const std::atomic<bool>* cancel) {
  if (last_probe_.revision.empty()) return Error("invalid test workflow");
  ComfyCapability cap;
  if (is_tela(last_probe_.output_node)) {
    cap.backend = state_.probe_backend.empty() ? "cuda" : state_.probe_backend;
  } else {
    if (last_probe_.prompt.empty() || last_probe_.prompt == "null" || last_probe_.output_node.empty())
      return Error("invalid test workflow");
    TX_ASSIGN_OR_RETURN(cap, comfy_.preflight(cancel, {last_probe_.required_nodes, last_probe_.required_models}));
  }
  state_.probe_revision = last_probe_.revision;
  state_.probe_backend = cap.backend;
  local_capability_ = cap;
  next_capability_check_ = now() + 60 * kSecond;
  comfy_failures_ = 0;
  last_error_.clear();
  return save();
}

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

Status Engine::claim(const std::atomic<bool>* cancel) {
  if (state_.claim_request_id.empty()) {
    state_.claim_request_id = util::uuid_v4();
    invalid_claims_ = 0;
    TX_TRY(save());
  }
  OV body{{"request_id", state_.claim_request_id}};
  std::string data;
  auto res = platform_.call(cancel, "POST", "/jobs/claim", &body, &data);
  if (!res.ok()) {
    if (device_disabled(res.error())) return mark_revoked();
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
  a.prompt_id = util::uuid_v4();
  a.submitted_event_id = util::uuid_v4();
  a.terminal_event_id = util::uuid_v4();
  state_.active = std::move(a);
  state_.claim_request_id.clear();
  invalid_claims_ = 0;
  just_claimed_ = true;
  return save();
}

}  // namespace tessarix::agent
