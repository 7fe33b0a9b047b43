// The studio's background installs: one thread per task, whose progress and
// outcome reach the front end only through the task's `download` record.
//
//   TX_TRY(start_install_item(studio, "llama"));   // the `prepare` action; false: already running
//   ...
//   active_task_request_cancel(*studio, "llama");  // `pause`
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/install/workflow_model_download.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"
#include "studio-core/runtimes/catalogue.h"

namespace tessarix::studio {

inline constexpr const char* kTextUnknownItem = "未知安装项";
inline constexpr const char* kTextUnknownInstall = "未知安装";
inline constexpr const char* kTextPrepared = "已准备";

bool is_install_item(std::string_view id);
// The fixed items `prepare` starts; a model download goes by its
// "workflow-model-" id besides these.
std::span<const std::string_view> install_item_names();

// What one worker thread owns. The studio stays alive while it runs.
struct StudioTask {
  Transfer transfer;
  std::optional<WorkflowDownload> workflow_download;  // a model file, else an install item
  std::shared_ptr<Studio> studio;
  CancelFlag cancel;
};

// The `prepare` action: registers the task, writes its first record and
// starts its thread; nothing when the task already runs. A
// "workflow-model-" id starts the download its stored record describes.
// True when a new task started, false when it already runs.
Result<bool> start_install_item(const std::shared_ptr<Studio>& studio, const std::string& id);

// The `active_tasks` key of an item: items that install into the same
// folders share one, so at most one of them runs.
std::string active_task_key(std::string_view id);
bool active_task_is_active(Studio& studio, std::string_view id);
// The install items sharing `id`'s key, `id` itself first.
std::vector<std::string> items_sharing_task(std::string_view id);

// Whether folder/entry.path is a regular file (not a folder, not a link) of
// exactly the entry's size; any failure to tell counts as no.
bool file_has_expected_size(const Weight& entry, const std::filesystem::path& folder);

// Removes a key from `active_tasks` when it goes out of scope, so a task's
// entry is released on every way out.
class ActiveTaskEntry {
 public:
  ActiveTaskEntry(std::shared_ptr<Studio> studio, std::string key) : studio_(std::move(studio)), key_(std::move(key)) {}
  ~ActiveTaskEntry();
  ActiveTaskEntry(const ActiveTaskEntry&) = delete;
  ActiveTaskEntry& operator=(const ActiveTaskEntry&) = delete;
  // Another entry for the same key owns the removal from now on.
  void release_to_worker() { studio_.reset(); }

 private:
  std::shared_ptr<Studio> studio_;
  std::string key_;
};

inline constexpr const char* kTextQueueFull = "工作流下载队列已满，请等部分任务完成后再添加";
inline constexpr std::size_t kMaxModelTasks = 64;

// Queues the download of one model file a workflow needs under its
// `workflow-model-` id; nothing when it already runs.
Result<bool> start_workflow_model_task(const std::shared_ptr<Studio>& studio, const std::string& id,
                                 const std::string& title, WorkflowDownload need);

// The speed of one model download, sampled every 0.4 s at least.
struct RateMeter {
  using Clock = std::chrono::steady_clock;
  std::mutex lock;
  Clock::time_point since = Clock::now();
  std::uint64_t last_bytes = 0;
  std::uint64_t rate = 0;
};
void report_model_download_progress(RateMeter& meter, Studio& studio, const Transfer& task,
                                    std::uint64_t done, std::optional<std::uint64_t> total,
                                    RateMeter::Clock::time_point now = RateMeter::Clock::now());

// The `prepare` action for a `workflow-model-` id: the download its stored
// `workflow-download` record describes.
Result<bool> start_stored_workflow_model_task(const std::shared_ptr<Studio>& studio, const std::string& id);

// The thread body: runs the task, writes the final record, leaves the map.
void run_studio_task_worker(StudioTask task);

// One install item on the calling thread.
Status run_install_item(Studio& studio, const Transfer& item, const std::atomic<bool>& cancel);

// The "lipsync-environment" item belongs to the lip-sync pipeline, which
// lies above; it registers its installer when the studio opens.
using LipsyncEnvironmentInstaller = Status (*)(Studio&, const Transfer&, const std::atomic<bool>&);
void set_lipsync_environment_installer(LipsyncEnvironmentInstaller installer);

// The entry's file, verified against its digest, in the `.incoming` folder
// of its root. A file already there is used only after it was hashed again.
Result<std::filesystem::path> download_runtime_package(Studio& studio, const PackageEntry& entry,
                                                       const Transfer& item,
                                                       const std::atomic<bool>& cancel);

}  // namespace tessarix::studio
