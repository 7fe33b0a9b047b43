/*
 * Blocks until a background install has ended, following it through two shared states: the
 * active-task table tells whether it still runs, and its "download" record tells how it goes and
 * how it ended. Each pass starts the item if no task is active, polls the record while one is,
 * then reads the outcome. A first failure leads to one more pass, while a pause or a second
 * failure is returned as an error.
 */
#include "studio-core/install/install_wait.h"

#include <limits>
#include <thread>

#include "core/json/reader.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/install/install_actions.h"
#include "core/json/members.h"

namespace tessarix::studio {
namespace {

// The item's `download` record as a plain object, so a record of any shape
// is read without failing on members this wait does not use.
Result<std::optional<json::Value>> read_item(Studio& studio, const std::string& id) {
  TX_ASSIGN_OR_RETURN(std::optional<std::string> text, studio.store().get("download", id));
  if (!text) return std::optional<json::Value>();
  TX_ASSIGN_OR_RETURN(json::Value v, json::parse(*text, json::Duplicates::keep_last));
  return std::optional<json::Value>(std::move(v));
}

// The item whose record tells how the run under `id`'s key goes: `id`, or
// the sibling item another caller started in its place.
Result<std::string> followed_item(Studio& studio, const std::string& id, bool fresh) {
  // A fresh run reports under its own id; only when joining an existing run can a sibling's record
  // be the live one.
  if (fresh) return id;
  for (const std::string& item : items_sharing_task(id)) {
    TX_ASSIGN_OR_RETURN(std::optional<json::Value> record, read_item(studio, item));
    const json::Value* status = record ? json::member(*record, "status") : nullptr;
    if (status && status->is_string() &&
        (status->get_ref<const std::string&>() == "running" || status->get_ref<const std::string&>() == "queued"))
      return item;
  }
  return id;
}

// A number not held as unsigned, such as a negative or a fraction, counts as absent.
std::optional<std::uint64_t> count(const json::Value& o, const char* key) {
  const json::Value* v = json::member(o, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

}  // namespace

std::chrono::milliseconds& install_wait_poll() {
  static std::chrono::milliseconds poll{400};
  return poll;
}

Status wait_for_install_item(const std::shared_ptr<Studio>& studio, const std::string& id, const CancelProbe& stop,
                             const InstallProgressSink& sink) {
  bool retried = false;
  while (true) {
    // Taken before the start, since afterwards an active task no longer shows who began it. The
    // stop branch relies on this.
    const bool started_here = !active_task_is_active(*studio, id);
    bool fresh = false;
    if (started_here) {
      TX_ASSIGN_OR_RETURN(fresh, start_install_item(studio, id));
    }
    TX_ASSIGN_OR_RETURN(const std::string followed, followed_item(*studio, id, fresh));
    std::string last_message;
    std::uint64_t last_percent = 0;
    while (active_task_is_active(*studio, id)) {
      if (stop && stop()) {
        // Only the run this call started is paused; another caller's keeps on.
        if (started_here) active_task_request_cancel(*studio, id);
        return Error(kTextInstallPaused);
      }
      TX_ASSIGN_OR_RETURN(std::optional<json::Value> item, read_item(*studio, followed));
      if (item) {
        const json::Value* message = json::member(*item, "message");
        // Polls usually see the same message again, so only a changed, non-empty one is relayed.
        if (message && message->is_string() && !message->get_ref<const std::string&>().empty() &&
            message->get_ref<const std::string&>() != last_message) {
          last_message = message->get<std::string>();
          if (sink) TX_TRY(sink(last_message));
        }
        const std::uint64_t total = count(*item, "total").value_or(0);
        if (total != 0) {
          const std::uint64_t bytes = count(*item, "bytes").value_or(0);
          // Above a hundredth of the maximum, bytes * 100 would wrap around, so that case avoids
          // the product. Normally 30 of 120 bytes gives 3000 / 120 = 25.
          const std::uint64_t percent = bytes > std::numeric_limits<std::uint64_t>::max() / 100
                                            ? std::numeric_limits<std::uint64_t>::max() / total
                                            : bytes * 100 / total;
          // Steps count from the last percentage sent: after 25 the next line comes at 45 or
          // later, not at 40.
          if (percent >= last_percent + 20) {
            last_percent = percent;
            if (sink) TX_TRY(sink("文件下载进度 " + std::to_string(percent) + "%"));
          }
        }
      }
      std::this_thread::sleep_for(install_wait_poll());
    }
    // Read again because the last poll may be older than the final state written by the task.
    TX_ASSIGN_OR_RETURN(std::optional<json::Value> item, read_item(*studio, followed));
    if (!item) return Error(kTextNoInstallRecord);
    const json::Value* status = json::member(*item, "status");
    const bool done = status && status->is_string() && status->get_ref<const std::string&>() == "done";
    if (done) return {};
    const json::Value* message = json::member(*item, "message");
    const std::string failure = message && message->is_string() ? message->get<std::string>() : kTextInstallInterrupted;
    const bool paused = status && status->is_string() && status->get_ref<const std::string&>() == "paused";
    // A pause is deliberate and must not be undone by a restart, so it returns even on the first
    // pass.
    if (paused || retried) return Error(failure);
    if (sink) TX_TRY(sink(kTextInstallRecovering));
    retried = true;
  }
}

}  // namespace tessarix::studio
