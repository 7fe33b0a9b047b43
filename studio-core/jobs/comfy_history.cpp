/*
 * Follows a submitted prompt on the local ComfyUI and writes its outcome to the job record. The
 * functions that send requests check the receipt first, so the base address and remote id are
 * validated before they are joined into a URL. Cancelling and the queue check search the engine's
 * lists with the same helper. apply_comfy_history gathers the inference time and the folders
 * awaiting a flush in one Settling, which travels with the outcome to the write that ends the job.
 */
#include "studio-core/jobs/comfy_history.h"

#include <charconv>

#include "core/errors/owner_text.h"
#include "studio-core/files/file_io.h"
#include "studio-core/jobs/comfy_api.h"
#include "studio-core/jobs/job_outputs.h"
#include "studio-core/jobs/job_status.h"

namespace tessarix::studio {

namespace {

// A non-negative integer "timestamp" of a message's data.
std::optional<std::uint64_t> message_time(const json::Value& message) {
  // A message is read as [type, data]; one of any other shape has no time and is not an error.
  if (!message.is_array() || message.size() < 2 || !message[1].is_object()) return std::nullopt;
  auto it = message[1].find("timestamp");
  if (it == message[1].end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first, so one above the signed 64-bit range is not squeezed through
  // the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// A malformed message gives an empty type, which matches none of the event names compared below.
std::string message_type(const json::Value& message) {
  if (!message.is_array() || message.empty() || !message[0].is_string()) return {};
  return message[0].get<std::string>();
}

// A queue entry carries its prompt id at index 1. Entries of another shape are skipped, so they
// can neither match nor fail the search.
bool queue_holds(const json::Value& list, std::string_view id) {
  for (const auto& entry : list)
    if (entry.is_array() && entry.size() >= 2 && entry[1].is_string() &&
        entry[1].get_ref<const std::string&>() == id)
      return true;
  return false;
}

// An end the store refuses is kept and written again later (settle_job_end),
// so the job ends with what the engine said whatever the disk does.
Status settle_final(Studio& studio, const std::string& id, std::string_view status,
                    const std::string& message, std::optional<std::string> code, Settling& settling) {
  // Folders are flushed before the outcome is written, so a stored end does not get ahead of the
  // files it speaks for. If the flush fails, the error is returned and the job is not settled
  // here.
  TX_TRY(settling.folders.flush());
  // The change captures copies because it may be applied again after this call has returned; the
  // status arrives as a view and is turned into a string for that reason. An absent code or time
  // leaves the record's value alone.
  return settle_job_end(studio, id,
                        [status = std::string(status), message, code, time = settling.inference_time](Job& j) {
                          j.status = status;
                          j.message = message;
                          if (code) j.failure_code = code;
                          if (time) j.inference_time = time;
                        });
}

}  // namespace

bool is_local_base(std::string_view base) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  // A length equal to the prefix means the port is missing, so it is refused too.
  if (base.size() <= kPrefix.size() || base.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view port = base.substr(kPrefix.size());
  if (port.size() > 5) return false;
  unsigned value = 0;
  // from_chars stops at the first character that is not a digit, so the end must be checked as
  // well: "8188/" fits the five-character limit and yields 8188, but is refused for the slash left
  // over.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The URL form drops a written default port, leaving none.
  return ec == std::errc() && end == port.data() + port.size() && value > 0 && value <= 65535 &&
         value != 80;
}

Status check_local_receipt(const Job& job) {
  if (!is_local_base(job.base) || !parse_uuid(job.remote_id).ok()) return Error(kNoLocalReceiptText);
  return {};
}

// Only makes the request and leaves the job record untouched; the canceled status is written when
// the prompt's history entry is applied.
Result<bool> cancel_comfy_job(Studio& studio, const Job& job) {
  TX_TRY(check_local_receipt(job));
  http::Request req;
  req.method = "POST";
  req.url = job.base + "/api/jobs/" + job.remote_id + "/cancel";
  req.headers.add("Content-Type", "application/json");
  req.body = "{}";
  auto newer = studio.engine_client().send(req);
  // A ComfyUI without the jobs route answers 404 or 405; it is cancelled
  // through its queue instead.
  if (!newer.ok() || (newer->status != 404 && newer->status != 405)) {
    // A transport failure also comes here and is returned as an error; only a 404 or 405 reply
    // leads on to the queue route.
    TX_ASSIGN_OR_RETURN(json::Value reply, read_comfy_json(newer));
    if (!reply.is_object()) return false;
    auto it = reply.find("cancelled");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
  }
  // One snapshot of the queue serves both the running and the waiting check below.
  TX_ASSIGN_OR_RETURN(json::Value queue, comfy_get_json(studio, job.base, "/queue"));
  json::Value body = json::Value::object();
  std::string path;
  if (prompt_is_running(job.remote_id, queue) == PromptRunning::running) {
    // Named, so a ComfyUI that has moved on to another prompt keeps it.
    body["prompt_id"] = job.remote_id;
    path = "/interrupt";
  } else if (auto pending = queue.is_object() ? queue.find("queue_pending") : queue.end();
             queue.is_object() && pending != queue.end() && pending->is_array() &&
             queue_holds(*pending, job.remote_id)) {
    body["delete"] = json::Value::array({job.remote_id});
    path = "/queue";
  } else {
    return false;  // finished or lost: its history or the queue check settles it
  }
  auto sent = comfy_post_raw(studio, job.base, path, body);
  if (!sent.ok()) return sent.error();
  // Stricter than read_comfy_body, since anything outside 200 to 299 is an error. The body is not
  // parsed because these routes may send none.
  if (sent->status < 200 || sent->status > 299) return Error("ComfyUI 返回 HTTP " + std::to_string(sent->status));
  return true;
}

Result<json::Value> fetch_comfy_history(Studio& studio, const Job& job) {
  TX_TRY(check_local_receipt(job));
  TX_ASSIGN_OR_RETURN(json::Value reply, comfy_get_json(studio, job.base, "/history/" + job.remote_id));
  if (!reply.is_object()) return json::Value();
  // The reply is keyed by prompt id. A null value stands for "no entry", which fetch_comfy_queue
  // relies on.
  auto it = reply.find(job.remote_id);
  if (it == reply.end()) return json::Value();
  return *it;
}

// no_list is kept apart from not_running so that an unreadable reply is not taken as proof that
// the prompt has stopped.
PromptRunning prompt_is_running(std::string_view prompt_id, const json::Value& queue) {
  if (!queue.is_object()) return PromptRunning::no_list;
  auto it = queue.find("queue_running");
  if (it == queue.end() || !it->is_array()) return PromptRunning::no_list;
  return queue_holds(*it, prompt_id) ? PromptRunning::running : PromptRunning::not_running;
}

Result<bool> fetch_comfy_queue(Studio& studio, const Job& job) {
  TX_TRY(check_local_receipt(job));
  TX_ASSIGN_OR_RETURN(json::Value reply, comfy_get_json(studio, job.base, "/queue"));
  // Both point into reply, which must outlive them. Finding the id in either list settles the
  // answer at once, but its absence counts only when both lists were readable.
  const json::Value* running = nullptr;
  const json::Value* pending = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("queue_running"); it != reply.end() && it->is_array()) running = &*it;
    if (running && queue_holds(*running, job.remote_id)) return false;
    if (auto it = reply.find("queue_pending"); it != reply.end() && it->is_array()) pending = &*it;
    if (pending && queue_holds(*pending, job.remote_id)) return false;
  }
  if (!running || !pending) return Error("无法确认 ComfyUI 队列");
  // The history is asked after the queue. A prompt that finishes between the two requests then
  // shows up here; in the opposite order it could be missed by both and reported lost.
  TX_ASSIGN_OR_RETURN(json::Value entry, fetch_comfy_history(studio, job));
  return entry.is_null();
}

Status apply_comfy_history(Studio& studio, const Job& job, const json::Value& entry) {
  const json::Value* status = nullptr;
  if (entry.is_object())
    if (auto it = entry.find("status"); it != entry.end() && it->is_object()) status = &*it;
  const json::Value* messages = nullptr;
  if (status)
    if (auto it = status->find("messages"); it != status->end() && it->is_array()) messages = &*it;

  // 1. Inference time from the first start and the first end message,
  // stored with the outcome in the one write that settles the job.
  Settling settling;
  if (messages) {
    // A slot stays empty when its message has no usable timestamp, so a later message of a
    // matching type can still fill it.
    std::optional<std::uint64_t> start, end;
    for (const auto& m : *messages) {
      std::string type = message_type(m);
      if (!end && (type == "execution_success" || type == "execution_error" ||
                   type == "execution_interrupted"))
        end = message_time(m);
      if (!start && type == "execution_start") start = message_time(m);
    }
    // The times are unsigned milliseconds, so an end before the start would wrap to a huge value;
    // no time is stored then. A start of 1000 and an end of 4500 give 3.5 seconds.
    if (start && end && *end >= *start) {
      settling.inference_time = static_cast<double>(*end - *start) / 1000.0;
    }
  }

  // 2. A failed or interrupted run; an interrupt is reported as an error.
  if (status) {
    auto str = status->find("status_str");
    if (str != status->end() && str->is_string() && str->get_ref<const std::string&>() == "error") {
      // Every message is scanned before deciding, so an interrupt wins over an execution error
      // whichever came first.
      bool interrupted = false, out_of_memory = false;
      if (messages)
        for (const auto& m : *messages) {
          std::string type = message_type(m);
          if (type == "execution_interrupted") interrupted = true;
          if (type == "execution_error" && m.size() >= 2 && m[1].is_object()) {
            // Only the end of the name is compared, so a module prefix before OutOfMemoryError
            // makes no difference.
            auto e = m[1].find("exception_type");
            if (e != m[1].end() && e->is_string() &&
                e->get_ref<const std::string&>().ends_with("OutOfMemoryError"))
              out_of_memory = true;
          }
        }
      if (interrupted) return settle_final(studio, job.id, kJobCanceled, "已确认取消", std::nullopt, settling);
      // Looked up again because the messages pointer is null for anything but an array; here
      // whatever was sent goes into the text, or "null" when the key is missing.
      auto it = status->find("messages");
      std::string text = it == status->end() ? "null" : json::write(*it);
      return settle_final(studio, job.id, kJobFailed, "本地执行失败：" + text,
                          out_of_memory ? "INFERENCE_OUT_OF_MEMORY" : "INFERENCE_FAILED", settling);
    }
    // 3. A completed run: keep the entry, then archive its outputs.
    auto completed = status->find("completed");
    if (completed != status->end() && completed->is_boolean() && completed->get<bool>()) {
      // The entry's rename and the job folder's own entry are flushed with
      // the outputs' folders, before either outcome is written.
      const fs::path folder = job_folder(studio, job.id);
      // The entry is kept before any output is collected, so a job that ends as archive_failed
      // still has its history.json.
      Status kept = settling.folders.create_dirs(folder);
      if (kept.ok())
        kept = write_file_durably(folder / "history.json", json::write_indented(entry, 2),
                                  tessarix::fs::AtomicWriteOptions::Flush::file);
      if (!kept.ok()) {
        // The job stays as it was, but for the time the entry gave.
        if (settling.inference_time)
          TX_TRY(update_job(studio, job.id, [&](Job& j) { j.inference_time = settling.inference_time; }));
        return kept;
      }
      settling.folders.add(folder);
      settling.folders.add(folder.parent_path());
      Status collected = collect_job_outputs(studio, job, entry, settling);
      // On success collect_job_outputs has already written the job's end, including the time held
      // in settling, so nothing is left to store.
      if (collected.ok()) return {};
      // No failure code is given, since the run itself completed and only the archiving failed.
      return settle_final(studio, job.id, kJobArchiveFailed,
                          owner_text("推理已结束，归档待恢复：", collected.error()), std::nullopt, settling);
    }
  }
  // 4. Anything else leaves the outcome open.
  if (settling.inference_time)
    TX_TRY(update_job(studio, job.id, [&](Job& j) { j.inference_time = settling.inference_time; }));
  return mark_job_uncertain(studio, job.id);
}

}  // namespace tessarix::studio
