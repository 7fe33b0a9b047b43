// The engine's active job steps: media inputs, the submission to ComfyUI,
// the collected result and the reports on it.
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

constexpr const char* kHttp400Failure = "ComfyUI 工作流参数或节点校验失败（HTTP 400）";
constexpr const char* kReleasedMessage = "Local ComfyUI queue is busy or sharing was paused before submission";
constexpr const char* kDefaultFailure = "ComfyUI execution failed or returned an invalid output";
constexpr std::uint64_t kMediaLimit = 100ull << 20;
// Lasting refusals of one attempt's requests before the attempt is given up.
constexpr int kRefusalLimit = 3;
// Fetches of outputs ComfyUI no longer has before the job fails.
constexpr int kOutputGoneLimit = 3;
constexpr const char* kOutputGoneFailure = "ComfyUI 的输出文件已不存在（可能已被删除），无法取回结果";

// Platform-given names end up in file names on the ComfyUI side.
std::string safe_name_part(const std::string& s, size_t cap) {
  std::string out;
  for (char c : s) {
    if (out.size() >= cap) break;
    bool ok = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128;
    out += (ok || c == '.' || c == '_' || c == '-') ? c : '_';
  }
  return out;
}

// A refusal of a job request that no retry changes (the attempt unknown or
// gone, a body the platform will never take). 403 and 409 detach the
// attempt, 401 is the device's own trouble, 408 and 429 ask for a retry.
bool lasting_refusal(const Error& e) {
  auto code = status_of(e);
  return code && *code >= 400 && *code < 500 && *code != 401 && *code != 403 && *code != 408 && *code != 409 &&
         *code != 429;
}

}  // namespace

Result<std::string> download_job_media(const std::atomic<bool>* cancel, const std::string& url,
                                       bool allow_loopback) {
  // The address comes from the job: only https to public hosts, so a job
  // cannot make the worker fetch from the owner's own network.
  std::string u = trim(url);
  if (Status checked = http::check_media_url(u, allow_loopback); !checked.ok())
    return Error(kMediaDownloadFailed).because(checked.error().text());

  // Straight to the host, never through the environment's proxy: the
  // filter below sees the address connected to, which through a proxy
  // would be the proxy's, while the proxy reached the job's host for us.
  http::Client client = new_http_client(false, std::chrono::seconds(120));
  http::Request req;
  req.url = u;
  req.cancel = cancel;
  req.max_body_bytes = kMediaLimit;
  // Judged where it connects, so a name that answers differently the second
  // time reaches nothing private.
  req.address_filter = http::public_address_filter(allow_loopback);
  auto res = client.send(req);
  if (!res.ok()) {
    if (http::kind_of(res.error()) == http::ErrorKind::kNotAllowed)
      return Error(kMediaDownloadFailed).because("media host is not a public address");
    if (http::kind_of(res.error()) == http::ErrorKind::kTooLarge)
      return Error(kMediaDownloadFailed).because("media larger than 100 MiB");
    if (http::kind_of(res.error()) == http::ErrorKind::kCancelled) return std::move(res).error();
    if (http::kind_of(res.error()) == http::ErrorKind::kInterrupted)
      return Error(kMediaDownloadFailed).because("download interrupted");
    return std::move(res).error();
  }
  if (res->status >= 300 && res->status <= 399)
    return Error(kMediaDownloadFailed).because("media address redirected (HTTP " + std::to_string(res->status) + ")");
  if (res->status < 200 || res->status > 299)
    return Error(kMediaDownloadFailed).because("HTTP " + std::to_string(res->status));
  return std::move(res->body);
}

Status Engine::process(const std::atomic<bool>* cancel) {
  DiskAttempt& a = *state_.active;
  bool probe = is_probe_attempt();
  if (a.phase == "detached" || (probe && a.probe_deadline <= unix_now())) {
    if (a.phase == "detached") TX_TRY(comfy_.withdraw(cancel, a.prompt_id));
    TX_ASSIGN_OR_RETURN(bool busy, comfy_.busy(cancel));
    if (busy) return ok_status();
    if (probe) defer_probe(a.probe_revision);
    return forget();
  }
  if (a.phase == "uploading") {
    auto st = collect(cancel);
    if (!st.ok()) {
      auto code = status_of(st.error());
      if (code == 409 || code == 403) return detach(cancel);
    }
    return st;
  }
  if (!probe) {
    OV body{{"generation", a.job.generation}};
    auto res = platform_.call(cancel, "POST", job_path("renew"), &body, nullptr);
    if (!res.ok()) {
      auto code = status_of(res.error());
      if (code == 409 || code == 403) return detach(cancel);
      if (refusal_limit_reached(res.error())) return give_up_attempt(cancel, "renew", res.error());
      if (a.phase == "leased") return std::move(res).error();
    }
  }
  if (a.phase == "failed" || a.phase == "released") return report_terminal(cancel);
  if (a.phase == "leased") return submit(cancel);
  if (a.phase == "submitted") {
    if (!probe && !a.submitted_reported) {
      auto st = report_submission(cancel);
      if (!st.ok() && refusal_limit_reached(st.error())) return give_up_attempt(cancel, "submitted event", st.error());
    }
    return collect(cancel);
  }
  if (a.phase == "dispatching") return a.prompt_id == dispatched_prompt_ ? collect(cancel) : resume_dispatch(cancel);
  return Error("invalid persisted task state");
}

// An earlier run died while dispatching, perhaps before ComfyUI got the
// prompt (during a media download). A prompt ComfyUI knows is followed; one
// it never saw is staged and submitted now, for the first time.
Status Engine::resume_dispatch(const std::atomic<bool>* cancel) {
  TX_ASSIGN_OR_RETURN(bool known, comfy_.knows_prompt(cancel, state_.active->prompt_id));
  if (known) {
    dispatched_prompt_ = state_.active->prompt_id;
    return collect(cancel);
  }
  return submit(cancel);
}

// The attempt is no longer this device's: its prompt must not keep
// ComfyUI busy for nobody.
Status Engine::detach(const std::atomic<bool>* cancel) {
  state_.active->phase = "detached";
  TX_TRY(save());
  (void)comfy_.withdraw(cancel, state_.active->prompt_id);
  return ok_status();
}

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
  if (a.submitted_at_unix == 0) a.submitted_at_unix = unix_now();
  auto st = comfy_.submit(cancel, a.prompt_id, a.job.prompt);
  if (st.ok()) {
    a.phase = "submitted";
    return save();
  }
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

Status Engine::prepare_media_inputs(const std::atomic<bool>* cancel) {
  DiskAttempt& a = *state_.active;
  auto parsed = json::parse_ordered(a.job.prompt, json::Duplicates::keep_last);
  if (!parsed.ok()) return Error("invalid workflow prompt").because(parsed.error());
  OV& prompt = *parsed;
  if (!prompt.is_object()) return Error("invalid workflow prompt");
  for (size_t p = 0; p < a.job.media_inputs.size(); ++p) {
    const MediaInput& in = a.job.media_inputs[p];
    if (in.url.empty()) continue;
    // Without its input the workflow would run on whatever the node holds.
    auto split = in.target.find(".inputs.");
    std::string node_id = split == std::string::npos ? "" : in.target.substr(0, split);
    std::string input = split == std::string::npos ? "" : in.target.substr(split + 8);
    bool resolvable = split != std::string::npos && in.target.find(".inputs.", split + 1) == std::string::npos &&
                      prompt.contains(node_id) && prompt[node_id].is_object() && prompt[node_id].contains("inputs") &&
                      prompt[node_id]["inputs"].is_object();
    if (!resolvable) return Error("workflow media input target not found: " + safe_name_part(in.target, 128));
    TX_ASSIGN_OR_RETURN(std::string bytes, download_job_media(cancel, in.url, options_.allow_loopback_media));
    std::string ext = in.type == "audio" ? ".wav" : in.type == "image" ? ".png" : in.type == "video" ? ".mp4" : ".bin";
    std::string name = safe_name_part(a.job.attempt_id, 64) + "_" + safe_name_part(in.name, 64) + "_" +
                       std::to_string(p) + ext;
    TX_ASSIGN_OR_RETURN(std::string stored, comfy_.upload_input_media(cancel, name, bytes));
    prompt[node_id]["inputs"][input] = stored;
  }
  a.job.prompt = json::write(prompt);
  return ok_status();
}

Status Engine::collect(const std::atomic<bool>* cancel) {
  DiskAttempt& a = *state_.active;
  std::string cache = result_path();
  std::string bytes;
  bool cached = false;
  if (!path_missing(cache)) {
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
      if (r.error().text() == kPending) return ok_status();
      if (is_compute_failure(r.error())) {
        a.phase = "failed";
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
    TX_TRY(atomic_write(cache, bytes));
    a.finished_at_unix = unix_now();
    a.run_ms = run_ms;
  }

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
  if (!a.submitted_reported) {
    auto st = report_submission(cancel);
    if (!st.ok()) return refusal_limit_reached(st.error()) ? give_up_attempt(cancel, "submitted event", st.error()) : st;
  }
  std::string digest = util::sha256_hex(bytes);
  if (a.phase != "uploading") {
    a.phase = "uploading";
    TX_TRY(save());
  } else {
    OV confirm{{"generation", a.job.generation}, {"prompt_id", a.prompt_id}, {"sha256", digest}};
    if (platform_.call(cancel, "POST", job_path("complete"), &confirm, nullptr).ok()) return forget();
  }
  // The body is written as text once, and the bytes are let go before it is
  // sent: a 100 MiB result must not sit in memory several times over.
  json::Writer upload;
  upload.reserve((bytes.size() + 2) / 3 * 4 + 512);
  upload.begin_object();
  upload.key("generation");
  upload.number(static_cast<std::int64_t>(a.job.generation));
  upload.key("prompt_id");
  upload.string(a.prompt_id);
  upload.key("image_base64");
  {
    std::string encoded = util::base64_encode(bytes);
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
  if (!sent.ok())
    return refusal_limit_reached(sent.error()) ? give_up_attempt(cancel, "result upload", sent.error())
                                               : Status(std::move(sent).error());
  return forget();
}

Status Engine::report_submission(const std::atomic<bool>* cancel) {
  TX_TRY(event(cancel, state_.active->submitted_event_id, "submitted", ""));
  state_.active->submitted_reported = true;
  return save();
}

Status Engine::event(const std::atomic<bool>* cancel, const std::string& event_id, const std::string& type,
                     const std::string& error) {
  const DiskAttempt& a = *state_.active;
  OV body{{"generation", a.job.generation},
             {"event_id", event_id},
             {"type", type},
             {"prompt_id", type == "released" ? "" : a.prompt_id},
             {"error", reported(error)}};
  auto res = platform_.call(cancel, "POST", job_path("events"), &body, nullptr);
  if (!res.ok()) return std::move(res).error();
  return ok_status();
}

Status Engine::report_terminal(const std::atomic<bool>* cancel) {
  DiskAttempt& a = *state_.active;
  std::string msg = trim(a.failure_message);
  if (msg.empty()) msg = kDefaultFailure;
  if (a.phase == "released") msg = kReleasedMessage;
  if (is_probe_attempt()) {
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
  if (!lasting_refusal(e)) return false;
  return refusals_.reached(state_.active->job.attempt_id, kRefusalLimit);
}

Status Engine::give_up_attempt(const std::atomic<bool>* cancel, const std::string& request, const Error& e) {
  DiskAttempt& a = *state_.active;
  std::string reason = "the platform keeps refusing the job's " + request + " (" + e.text() + "); the job was given up";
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
  if (e.text() != kOutputGone) return false;
  return outputs_gone_.reached(state_.active->prompt_id, kOutputGoneLimit);
}

Status Engine::forget() {
  std::string cache = result_path();
  state_.active.reset();
  TX_TRY(save());
  std::error_code ec;
  std::filesystem::remove(cache, ec);
  return ok_status();
}


}  // namespace tessarix::agent
