// The local ComfyUI queue probe, the worker's hardware probe and the
// records they travel in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "core/util/clock.h"
#include "platform/process/process.h"

namespace tessarix::wire {

inline constexpr std::string_view kComfyNotLoopbackMessage =
    "ComfyUI 地址必须是本机回环地址，例如 http://127.0.0.1:8188。";
inline constexpr std::string_view kComfyUnreachableMessage = "无法连接本机 ComfyUI，请确认它已启动且端口正确。";

struct ComfyQueueProbe {
  bool reachable = false;
  std::optional<std::uint64_t> queue_running;
  std::optional<std::uint64_t> queue_pending;
  std::optional<std::string> error;
};

struct DiagnosticsReport {
  std::optional<json::Value> hardware;
  std::optional<std::string> hardware_error;
  ComfyQueueProbe comfyui;
  std::string checked_at;
};

// GET <origin>/queue on the local client; never fails.
ComfyQueueProbe probe_comfy_queue(std::shared_ptr<const http::Client> client, const std::string& origin);

// The overview's once-a-second queue poll. A ComfyUI that could not be
// connected to is asked again only after a pause, 2 s at first and doubling
// to at most 8 s; until then the poll answers with that same failure, which
// is what a probe would have said. Any answer from ComfyUI, a new address,
// or a reachable result noted from another probe ends the pause.
class ComfyQueuePoll {
 public:
  explicit ComfyQueuePoll(util::Clock& clock, std::chrono::milliseconds first = std::chrono::seconds(2),
                          std::chrono::milliseconds longest = std::chrono::seconds(8))
      : clock_(clock), first_(first), longest_(longest) {}

  // `ask` is the real probe of `origin`, made unless the pause holds.
  ComfyQueueProbe probe(const std::string& origin, const std::function<ComfyQueueProbe()>& ask);
  // Feeds the result of a probe made elsewhere (the diagnostics) into the pause.
  void note(const std::string& origin, const ComfyQueueProbe& result);

 private:
  util::Clock& clock_;
  std::chrono::milliseconds first_, longest_;
  std::mutex mu_;
  std::string origin_;
  std::chrono::milliseconds pause_{0};
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
};

// Runs `tessarix-agent hardware` and reads its inventory. The run is bounded
// by `limit`: a child that outlives it is killed with its tree.
Result<json::Value> run_hardware_probe(const Result<platform::ProcessOptions>& command,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

json::OrderedValue to_json(const ComfyQueueProbe& probe);
std::string serialize_comfy_queue_probe(const ComfyQueueProbe& probe);
// Compact; `hardware` with its keys in ascending order at every depth.
std::string serialize_diagnostics_report(const DiagnosticsReport& report);

}  // namespace tessarix::wire
