// The worker's client of the local ComfyUI: queue state, the preflight of a
// test workflow, prompt submission under our own prompt id, results and
// input uploads. Only loopback addresses are accepted.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/http.h"
#include "core/json/record.h"
#include "core/result.h"

namespace tessarix::agent {

inline constexpr const char* kPending = "ComfyUI task has no confirmed result";
inline constexpr const char* kComputeFailed = "ComfyUI task failed";
inline constexpr const char* kPromptChanged = "ComfyUI does not honor the caller prompt ID";
inline constexpr const char* kPromptLost = "本地推理引擎重启或异常中断，队列中的任务已丢失";
inline constexpr const char* kBadQueue = "invalid ComfyUI queue response";
inline constexpr const char* kNoBackend = "ComfyUI 未报告可验证的运行后端";
inline constexpr const char* kUploadFailed = "comfyui upload input media failed";
// History names an output file that /view no longer serves.
inline constexpr const char* kOutputGone = "ComfyUI output file is gone";

// A final failure of a prompt, with its own text; it also counts as
// kComputeFailed.
Error compute_failure(const std::string& msg);
bool is_compute_failure(const Error& e);

struct ComfyCapability {
  std::string signature;
  std::string backend;
  bool operator==(const ComfyCapability&) const = default;
};
const json::Record<ComfyCapability>& comfy_capability_record();

struct PreflightSpec {
  std::vector<std::string> required_nodes;
  std::vector<std::string> required_models;
};

class ComfyClient {
 public:
  static Result<ComfyClient> create(const std::string& address);

  const std::string& base() const { return base_; }

  Result<bool> busy(const std::atomic<bool>* cancel) const;
  Result<bool> has_prompt_in_queue(const std::atomic<bool>* cancel, const std::string& prompt_id) const;
  enum class QueuePlace { kAbsent, kPending, kRunning };
  Result<QueuePlace> queue_place(const std::atomic<bool>* cancel, const std::string& prompt_id) const;
  // Whether ComfyUI ever got the prompt: queued, running or in its history.
  Result<bool> knows_prompt(const std::atomic<bool>* cancel, const std::string& prompt_id) const;
  // Takes the prompt out of ComfyUI: deleted while it waits, interrupted
  // while it runs; nothing when ComfyUI does not hold it.
  Status withdraw(const std::atomic<bool>* cancel, const std::string& prompt_id) const;
  // Node classes, models and a runtime back end, without running anything.
  Result<ComfyCapability> preflight(const std::atomic<bool>* cancel, const PreflightSpec& spec);
  // Queues `prompt` (raw JSON) under our prompt id, which is also the client
  // id the desktop's progress view listens with.
  Status submit(const std::atomic<bool>* cancel, const std::string& prompt_id, const std::string& prompt) const;
  // The bytes of the first output file of `output_node`; `run_ms` gets the
  // run's own duration from ComfyUI's timestamps, when it gave them.
  Result<std::string> result(const std::atomic<bool>* cancel, const std::string& prompt_id,
                             const std::string& output_node, std::optional<int64_t>* run_ms = nullptr) const;
  // Returns the name ComfyUI stored the file under.
  Result<std::string> upload_input_media(const std::atomic<bool>* cancel, const std::string& name,
                                         const std::string& bytes) const;

  // The prompt with model inputs renamed to what this ComfyUI offers.
  std::string remap_prompt_models(const std::string& prompt) const;


 private:
  Result<std::string> get(const std::atomic<bool>* cancel, const std::string& endpoint,
                          std::uint64_t limit = kReplyLimit) const;
  Status post(const std::atomic<bool>* cancel, const std::string& endpoint, std::string body) const;

  std::string base_;
  http::Client client_;
  std::map<std::string, std::optional<std::string>> aliases_;
};

std::string comfy_backend(const std::string& device_type, const std::string& device_name,
                          const std::string& pytorch_version, bool directml);
std::string canonical_model_key(const std::string& name);
// The text of the last usable execution error of a history entry, or "".
std::string extract_comfy_execution_error(const std::string& messages_json);
// Milliseconds from the first "execution_start" to the first
// "execution_success" of a history entry's messages, when both carry a
// timestamp and the end is not before the start.
std::optional<int64_t> comfy_run_duration_ms(const std::string& messages_json);

}  // namespace tessarix::agent

namespace tessarix::json {
template <>
struct Codec<agent::ComfyCapability> : RecordCodec<agent::ComfyCapability, &agent::comfy_capability_record> {};
}  // namespace tessarix::json
