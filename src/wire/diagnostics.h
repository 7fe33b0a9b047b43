// The local ComfyUI queue probe, the worker's hardware probe and the
// records they travel in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "platform/process/process.h"

namespace tessarix::wire {

inline constexpr std::string_view kComfyNotLoopbackMessage =
    "ComfyUI 地址必须是本机回环地址，例如 http://127.0.0.1:8188。";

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

// Runs `tessarix-agent hardware` and reads its inventory. The run is bounded
// by `limit`: a child that outlives it is killed with its tree.
Result<json::Value> run_hardware_probe(const Result<platform::ProcessOptions>& command,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

json::OrderedValue to_json(const ComfyQueueProbe& probe);
std::string serialize_comfy_queue_probe(const ComfyQueueProbe& probe);
// Compact; `hardware` with its keys in ascending order at every depth.
std::string serialize_diagnostics_report(const DiagnosticsReport& report);

}  // namespace tessarix::wire
