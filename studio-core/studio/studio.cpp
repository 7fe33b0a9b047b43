#include "studio-core/studio/studio.h"

#include <chrono>
#include <thread>

#include "core/json/reader.h"
#include "platform/system/system.h"
#include "studio-core/records/output_path.h"
#include "studio-core/records/views.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

DownloadSlot& DownloadSlot::operator=(DownloadSlot&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void DownloadSlot::release() {
  DownloadGate* gate = std::exchange(gate_, nullptr);
  if (!gate) return;
  std::lock_guard lock(gate->lock);
  if (gate->active > 0) --gate->active;
}

std::optional<DownloadSlot> acquire_download_slot(DownloadGate& gate) {
  std::lock_guard lock(gate.lock);
  if (gate.closed || gate.active >= DownloadGate::kSlots) return std::nullopt;
  ++gate.active;
  return DownloadSlot(gate);
}

void release_download_slot(DownloadSlot& slot) { slot.release(); }

std::optional<ShownProgress> JobProgressBoard::of(std::string_view id) const {
  std::lock_guard guard(lock_);
  auto it = by_job_.find(id);
  if (it == by_job_.end()) return std::nullopt;
  return it->second;
}

void JobProgressBoard::put(const std::string& id, ShownProgress shown) {
  std::lock_guard guard(lock_);
  by_job_[id] = std::move(shown);
}

void JobProgressBoard::erase(std::string_view id) {
  std::lock_guard guard(lock_);
  if (auto it = by_job_.find(id); it != by_job_.end()) by_job_.erase(it);
}

std::optional<EngineProcess> EngineSlot::take() {
  std::lock_guard guard(lock);
  return std::exchange(process, std::nullopt);
}

http::ClientOptions engine_client_options() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(3);
  o.total_timeout = std::chrono::seconds(25);
  o.use_env_proxy = false;
  o.follow_redirects = false;
  return o;
}

Studio::Studio(std::unique_ptr<StudioStore> store, std::shared_ptr<StudioServices> services,
               platform::FileLock data_lock, WorkerActivityProbe worker_probe)
    : data_lock_(std::move(data_lock)),
      store_(std::move(store)),
      services_(std::move(services)),
      engine_client_(engine_client_options()),
      worker_probe_(worker_probe ? std::move(worker_probe) : [] { return Result<bool>(false); }) {}

Studio::~Studio() {
  // Without a host's shutdown: threads that hold only a weak reference (the
  // runner, the autostart) may still run. One holding a strong reference
  // cannot, unless this runs on it, which the group lets go.
  threads.close();
  // A status refresh still probing reads the store.
  if (lipsync_status.refresher.joinable()) lipsync_status.refresher.join();
  // The engines go before the store closes and the data lock is released.
  comfy_process.take();
  llama_process.take();
  tela_process.take();
}

Result<std::unique_lock<std::mutex>> take_operation_lock(Studio& studio, const std::function<Status()>& refusal,
                                                        const std::atomic<bool>* give_up) {
  for (;;) {
    std::unique_lock lock(studio.operation_lock, std::try_to_lock);
    if (refusal) TX_TRY(refusal());
    if (lock.owns_lock()) return lock;
    if (give_up != nullptr && give_up->load()) return Error(kOperationWaitStoppedText);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool is_lipsync_job(const Job& job) { return workflow_kind(job.workflow.id) == WorkflowKind::lipsync; }

namespace {
constexpr std::size_t kJobsReadInABurst = 1000;
}  // namespace

std::optional<UnstoredJobEnds::End> UnstoredJobEnds::of(std::string_view id) const {
  std::lock_guard lock(lock_);
  auto it = by_job_.find(id);
  if (it == by_job_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, UnstoredJobEnds::End>> UnstoredJobEnds::all() const {
  std::lock_guard lock(lock_);
  return {by_job_.begin(), by_job_.end()};
}

void UnstoredJobEnds::put(const std::string& id, End end) {
  std::lock_guard lock(lock_);
  by_job_[id] = std::move(end);
}

void UnstoredJobEnds::erase(std::string_view id) {
  std::lock_guard lock(lock_);
  if (auto it = by_job_.find(id); it != by_job_.end()) by_job_.erase(it);
}

bool UnstoredJobEnds::empty() const {
  std::lock_guard lock(lock_);
  return by_job_.empty();
}

Result<bool> refresh_job_rows(Studio& studio) {
  JobRowCache& cache = studio.job_rows;
  // A view depends on the results root as well as its row, so another root
  // reads every job again.
  // Without readable roots every output keeps its path (the snapshot names
  // the unreadable record).
  auto roots = load_roots(studio.store());
  fs::path folder = roots.ok() ? job_outputs_folder(roots->results) : fs::path();
  if (!json::is_utf8(folder.native())) folder.clear();  // no text the page could build paths from
  if (folder.native() != cache.outputs_folder.native()) {
    cache.rows.forget();
    cache.outputs_folder = std::move(folder);
  }
  JobWorkflowMemo& memo = cache.workflows;
  std::atomic<std::size_t> read{0};
  auto listed = cache.rows.refresh(studio.store(), "job", [&](std::string_view id, std::string_view text) -> Result<JobRow> {
    read.fetch_add(1, std::memory_order_relaxed);
    // A job whose end the store refused is shown as that end would store it.
    std::string ended;
    if (auto end = studio.unstored_job_ends.of(id))
      if (auto stored = read_job(text); stored.ok()) {
        end->change(*stored);
        stored->message += "（结果尚未保存：" + end->why + "。空出空间后会自动保存）";
        if (auto written = write_job(*stored); written.ok()) ended = std::move(*written);
      }
    TX_ASSIGN_OR_RETURN(ShownJob job, read_shown_job(ended.empty() ? text : ended, memo, cache.outputs_folder));
    // A running job's row is read again with each message the runner
    // writes, and each is written after the report it tells.
    if (job.status == "running" && job.view.ok())
      if (auto shown = studio.job_progress.of(id))
        job.view = job_view_text_with_progress(std::move(*job.view), shown->progress, shown->message);
    return JobRow{JobBrief{std::move(job.status), workflow_kind(job.workflow_id) == WorkflowKind::lipsync}, std::move(job.view)};
  });
  // Reading thousands of jobs at once (the first listing after start) leaves
  // as much freed memory behind as the rows' texts take, on several threads.
  if (read.load() >= kJobsReadInABurst) platform::release_free_memory();
  return listed;
}

Result<bool> has_active_jobs(StudioStore& store) {
  return store.any_job_in({"preparing", "submitting", "running"});
}

Result<bool> has_engine_bound_jobs(StudioStore& store) {
  return store.any_job_in({"preparing", "submitting", "running", "uncertain"});
}

}  // namespace tessarix::studio
