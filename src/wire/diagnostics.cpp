/*
 * Asks a local ComfyUI for its queue lengths, runs the hardware probe as a child process, and
 * writes both outcomes as JSON. A queue failure travels as text inside the probe result, not as an
 * error. ComfyQueuePoll compares that text with the unreachable message to decide whether to
 * pause, so probe and poll must keep using the same constant.
 */
#include "src/wire/diagnostics.h"

#include <algorithm>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "src/wire/platform.h"

namespace tessarix::wire {

ComfyQueueProbe probe_comfy_queue(std::shared_ptr<const http::Client> client, const std::string& origin) {
  // reachable stays false for each failure, even when ComfyUI answered with an error status; only
  // the text tells the cases apart.
  auto fail = [](const char* text) {
    ComfyQueueProbe p;
    p.error = text;
    return p;
  };
  auto sent = send_raw(build_platform_request(std::move(client), "GET", origin + "/queue"), 8u << 20);
  if (auto* failure = std::get_if<SendError>(&sent)) {
    if (failure->kind == SendFailure::kConnection) return fail(kComfyUnreachableMessage.data());
    if (failure->kind == SendFailure::kStatus) return fail("本机 ComfyUI 队列请求失败。");
    return fail("本机 ComfyUI 返回了无效的队列数据。");
  }
  auto parsed = json::parse(std::get<RawReply>(sent).body);
  const char* invalid = "本机 ComfyUI 返回了无效的队列数据。";
  if (!parsed.ok() || !parsed->is_object()) return fail(invalid);
  auto running = parsed->find("queue_running");
  auto pending = parsed->find("queue_pending");
  if (running == parsed->end() || pending == parsed->end() || !running->is_array() || !pending->is_array()) {
    return fail(invalid);
  }
  return ComfyQueueProbe{true, running->size(), pending->size(), std::nullopt};
}

ComfyQueueProbe ComfyQueuePoll::probe(const std::string& origin, const std::function<ComfyQueueProbe()>& ask) {
  {
    std::lock_guard lock(mu_);
    if (origin_ == origin && retry_at_ && clock_.steady_now() < *retry_at_) {
      ComfyQueueProbe p;
      p.error = std::string(kComfyUnreachableMessage);
      return p;
    }
  }
  // The lock is released before this call, so a slow request does not hold up note or another
  // probe. note takes the same non-recursive mutex, so calling it with the lock held would
  // deadlock.
  auto result = ask();
  note(origin, result);
  return result;
}

void ComfyQueuePoll::note(const std::string& origin, const ComfyQueueProbe& result) {
  std::lock_guard lock(mu_);
  // A new address must not inherit the old one's doubled pause. retry_at_ needs no reset here,
  // because both paths below replace or clear it.
  if (origin_ != origin) {
    origin_ = origin;
    pause_ = std::chrono::milliseconds(0);
  }
  if (result.error != kComfyUnreachableMessage) {
    pause_ = std::chrono::milliseconds(0);
    retry_at_.reset();
    return;
  }
  // With the default limits, connection failures in a row give pauses of 2 s, 4 s, 8 s and then 8
  // s again.
  pause_ = pause_.count() == 0 ? first_ : std::min(pause_ * 2, longest_);
  retry_at_ = clock_.steady_now() + pause_;
}

Result<json::Value> run_hardware_probe(const Result<platform::ProcessOptions>& command,
                                       std::chrono::milliseconds limit) {
  if (!command.ok()) return command.error();
  platform::RunLimits limits;
  limits.timeout = limit;
  auto ran = platform::run_process(*command, limits);
  if (!ran.ok()) return Error("无法启动本机硬件检测。").because(ran.error());
  if (ran->timed_out) return Error("本机硬件检测失败。").because("the hardware probe ran past its time limit");
  if (!ran->status || !ran->status->success() || ran->out.size() > (8u << 20)) {
    return Error("本机硬件检测失败。");
  }
  auto parsed = json::parse(ran->out);
  // The order matters: the object and key tests come before the value is indexed. A schema_version
  // given as the text "1" is refused by the type test.
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("schema_version") ||
      !(*parsed)["schema_version"].is_number_unsigned() || (*parsed)["schema_version"] != 1u) {
    return Error("本机硬件检测结果无效。");
  }
  return std::move(parsed).value();
}

json::OrderedValue to_json(const ComfyQueueProbe& p) {
  using OV = json::OrderedValue;
  OV o = OV::object();
  o["reachable"] = p.reachable;
  // A count of 0 means an empty queue, while null means that no count was obtained.
  o["queue_running"] = p.queue_running ? OV(*p.queue_running) : OV(nullptr);
  o["queue_pending"] = p.queue_pending ? OV(*p.queue_pending) : OV(nullptr);
  o["error"] = p.error ? OV(*p.error) : OV(nullptr);
  return o;
}

std::string serialize_comfy_queue_probe(const ComfyQueueProbe& p) { return json::write(to_json(p)); }

std::string serialize_diagnostics_report(const DiagnosticsReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("hardware");
  if (r.hardware) {
    w.value(*r.hardware);  // a Value keeps its keys sorted
  } else {
    w.null();
  }
  w.key("hardware_error");
  if (r.hardware_error) {
    w.string(*r.hardware_error);
  } else {
    w.null();
  }
  w.key("comfyui");
  w.value(to_json(r.comfyui));
  w.key("checked_at");
  w.string(r.checked_at);
  w.end_object();
  return w.take();
}

}  // namespace tessarix::wire
