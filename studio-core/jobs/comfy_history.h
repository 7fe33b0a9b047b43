// Everything said about a submitted prompt: the receipt check, its history
// entry, the queue, the cancel request, and the outcome a finished entry
// gives the job.
#pragma once

#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kNoLocalReceiptText = "任务缺少可验证的本机回执";

// `base` is http://127.0.0.1:<port> and `remote_id` a UUID; nothing is
// asked of an engine the job cannot be tied to.
Status check_local_receipt(const Job& job);
// A base address of that form.
bool is_local_base(std::string_view base);

// Asks ComfyUI to drop the prompt: POST /api/jobs/<id>/cancel where it is
// served (true only for {"cancelled": true}); elsewhere POST /interrupt
// for the running prompt or POST /queue {"delete": [id]} for a waiting
// one (true once asked; false when the prompt is in neither list).
Result<bool> cancel_comfy_job(Studio& studio, const Job& job);
// The prompt's history entry; null while it has not finished (or the
// server does not know it).
Result<json::Value> fetch_comfy_history(Studio& studio, const Job& job);
// True when the prompt is neither queued, running nor in the history.
Result<bool> fetch_comfy_queue(Studio& studio, const Job& job);

enum class PromptRunning { running, not_running, no_list };
PromptRunning prompt_is_running(std::string_view prompt_id, const json::Value& queue);

// Settles the job from a history entry (an object): inference time, then
// canceled / failed / collected (succeeded or archive_failed) / uncertain.
Status apply_comfy_history(Studio& studio, const Job& job, const json::Value& entry);

}  // namespace tessarix::studio
