// One queued job from its claim to its outcome, on the runner's thread.
// ComfyUI jobs run here; lip-sync and Tela jobs are handed to the runners
// their own code registers.
//
// Phases as stored (what a reopen finds after a kill):
//   preparing   claimed; nothing sent. Reopen puts it back to queued.
//   submitting  remote_id (our prompt id), instance, base, pid and prefix
//               stored before the POST. Reopen makes it uncertain; the
//               prompt is then looked up by that id, never resubmitted.
//   running     ComfyUI accepted the prompt. Reopen makes it uncertain.
//   history.json written in the job folder once the entry completed;
//               outputs then staged and renamed into results/assets/<id>/.
//   succeeded   outputs stored with the status in one write.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// Runs the job when it is still queued; an error goes to the runner.
Status execute_job(Studio& studio, const std::string& id);

// What a lip-sync trial came to.
struct LipsyncOutcome {
  enum class Kind { files_missing, finished };
  Kind kind = Kind::files_missing;
  std::optional<Asset> asset;  // finished
};
using LipsyncJobRunner = std::function<Result<LipsyncOutcome>(Studio&, const Job&)>;
// A Tela job already marked `preparing`, run with the engine lock held.
// Success means the record is settled; an error becomes failed or uncertain
// by the runner's rule.
using EngineJobRunner = std::function<Status(Studio&, const Job&)>;

// The first of `classes` (in the caller's order) that the ComfyUI at
// `base`, started as `instance`, does not list in /object_info; none when it
// lists all. The list is kept per engine start; with `reread` a class it
// lacks has it read once more. Fails when the list cannot be read.
Result<std::optional<std::string>> missing_node_class(Studio& studio, const std::string& base,
                                                      const std::string& instance,
                                                      const std::vector<std::string>& classes, bool reread);
// "当前环境缺少节点 <class>".
std::string missing_node_text(const std::string& node_class);

// Process-wide, set once at start by the code that runs those jobs.
void set_lipsync_job_runner(LipsyncJobRunner runner);
void set_tela_job_runner(EngineJobRunner runner);

// How a running prompt is followed; process-wide so benchmarks and tests
// can change it. Its end and progress come on ComfyUI's websocket; the
// history is read every `poll` while no socket follows it (none came up,
// or one dropped), every `followed_poll` while one does, in case a message
// went astray, and at once when the socket tells of the end.
struct JobTimings {
  std::chrono::milliseconds poll{550};
  std::chrono::milliseconds followed_poll{5000};
  // How long the post waits for the socket to come up.
  std::chrono::milliseconds socket_wait{1000};
  // The job's message tells its progress at most this often.
  std::chrono::milliseconds progress_spacing{250};
  std::chrono::milliseconds idle{350};
  // While a prompt is out of the history, the queue is asked after this
  // many passes whether ComfyUI still holds it at all.
  int lost_check_passes = 4;
};
JobTimings& job_timings();

// A language-model server or Tela engine that runs on the GPU.
bool engine_uses_gpu(const json::Value& info);

}  // namespace tessarix::studio
