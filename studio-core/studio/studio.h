// The opened local studio: its store, the engine client, the data-directory
// lock, the three engine slots, the bookkeeping of running downloads and
// tasks, its locks and the flags the background work watches. One `Studio`
// exists per process; the host (studio_host.h) opens it and shares it.
//
// Engine validation, the self-check and the workflow catalogue are reached
// through `StudioServices`, which the engine and catalogue code implements,
// so the store and library code can be tested without real engines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/comfy_ws/progress.h"
#include "core/http/client.h"
#include "core/result.h"
#include "core/util/thread_group.h"
#include "platform/lock/file_lock.h"
#include "studio-core/processes/engine_process.h"
#include "studio-core/records/records.h"
#include "studio-core/records/shown_job.h"
#include "studio-core/store/record_cache.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

class Studio;

class StudioServices {
 public:
  virtual ~StudioServices() = default;
  // Takes the engine out of its slot and ends its process tree.
  virtual void stop_comfy() = 0;
  virtual void stop_llama() = 0;
  virtual Result<RuntimeSpec> validate_llama_server_program(const std::filesystem::path& program,
                                                            bool managed) = 0;
  virtual Result<RuntimeSpec> validate_comfyui_dir(const std::filesystem::path& dir,
                                                   bool managed) = 0;
  // Runs `program --version` without a console; returns its exit code.
  virtual Result<int> run_version(const std::filesystem::path& program) = 0;
  virtual Result<std::optional<std::filesystem::path>> ensure_ffmpeg() = 0;
  // Starts ComfyUI from `spec`, runs the self-check prompt, stops it again.
  virtual Status selfcheck_comfyui(const RuntimeSpec& spec,
                                   const std::optional<std::filesystem::path>& ffmpeg) = 0;
  // Ids of the model records that a workflow references, each once, ascending.
  virtual std::vector<std::string> workflow_model_refs(const Workflow& workflow,
                                                       const std::vector<Model>& models) = 0;
};

// Answers whether the worker agent holds the machine; shared with the host.
using WorkerActivityProbe = std::function<Result<bool>()>;

// Slots for workflow model downloads: at most three at once, none while the
// cleanup of old model copies has the gate closed.
struct DownloadGate {
  static constexpr unsigned kSlots = 3;
  std::mutex lock;
  unsigned active = 0;
  bool closed = false;
};

// One held slot of a gate; released exactly once, when dropped at the latest.
class DownloadSlot {
 public:
  DownloadSlot() = default;
  explicit DownloadSlot(DownloadGate& gate) : gate_(&gate) {}
  DownloadSlot(DownloadSlot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  DownloadSlot& operator=(DownloadSlot&& other) noexcept;
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  ~DownloadSlot() { release(); }
  bool held() const { return gate_ != nullptr; }
  void release();

 private:
  DownloadGate* gate_ = nullptr;
};

// A slot, or nothing while all are taken or the gate is closed (the caller
// polls again).
std::optional<DownloadSlot> acquire_download_slot(DownloadGate& gate);
void release_download_slot(DownloadSlot& slot);

// Running install and download tasks by key, each with the stop flag it
// shares with its thread. A key is present exactly while its task runs.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
struct ActiveTaskMap {
  std::mutex lock;
  std::map<std::string, CancelFlag> tasks;
};

// One engine slot: the running engine, if any, behind its own lock.
struct EngineSlot {
  std::mutex lock;
  std::optional<EngineProcess> process;

  // Empties the slot; the caller drops the engine outside the lock.
  std::optional<EngineProcess> take();
};

// The live state of one lip-sync weight download, by file key; in memory
// only.
struct WeightProgress {
  WeightStatus status = WeightStatus::waiting;
  std::optional<std::string> failure_reason;
  std::chrono::steady_clock::time_point updated{};
  std::uint64_t bytes = 0;
  std::uint64_t bytes_per_second = 0;
};

// The lip-sync environment as the workflow view last found it, and whether
// a refresh runs; the snapshot shows it without probing programs itself.
struct LipsyncStatusCache {
  std::mutex lock;
  std::optional<json::Value> last;
  bool refreshing = false;
  std::chrono::steady_clock::time_point taken{};
  std::thread refresher;  // joined before the studio closes
};

// What the job runner needs of each stored job to pick the next one.
struct JobBrief {
  std::string status;
  bool lipsync = false;
};

// Each stored job read once for both its users, again only when its stored
// bytes change: the runner's brief, and the job's text as the snapshot shows
// it (keys ascending) or why it cannot show it. A row whose typed record
// cannot be read is an error for both.
struct JobRow {
  JobBrief brief;
  Result<std::string> view;
};
struct JobRowCache {
  std::mutex lock;
  RecordCache<JobRow> rows;
  JobWorkflowMemo workflows;  // the workflows jobs carry, read once for all of them
  // The views leave out outputs' paths archived under this folder (none
  // when empty); it follows the results root.
  std::filesystem::path outputs_folder;
};

// What the snapshot keeps of the job list it last gave, beside the rows.
struct JobViewCache {
  std::mutex lock;  // taken before job_rows' lock
  std::uint64_t listing = 0;  // job_rows' listing this was made from
  json::Value errors;
  // Moves whenever the list's text changes; it starts at the clock so a
  // page that outlives a reopened studio never takes a new list for its own.
  std::uint64_t revision = 0;
  std::uint64_t first_revision = 0;
  // Per job: the digest of its stored bytes and the revision at which they
  // last changed; and the ids in list order. A page that holds an older
  // list of this cache is sent only the jobs that changed since.
  std::map<std::string, std::pair<util::Sha256::Digest, std::uint64_t>, std::less<>> marks;
  json::Value order;
};

// What ComfyUI last reported of each running job, by job id, with the
// message that tells it; in memory only. The runner puts a report just
// before it stores that message, and a view shows the report only beside
// its own message, so the two never disagree.
struct ShownProgress {
  comfy_ws::AgentProgress progress;
  std::string message;
};
class JobProgressBoard {
 public:
  std::optional<ShownProgress> of(std::string_view id) const;
  void put(const std::string& id, ShownProgress shown);
  void erase(std::string_view id);

 private:
  mutable std::mutex lock_;
  std::map<std::string, ShownProgress, std::less<>> by_job_;
};

// Job ends the store refused (a full disk, for one), by job id; in memory
// only. The job list shows each job as its end would store it, with why it
// is not stored yet, and the runner writes each again until the store takes
// it, so a refused end neither keeps the job running nor holds the queue.
class UnstoredJobEnds {
 public:
  struct End {
    std::function<void(Job&)> change;  // applied to the job as stored
    std::string why;                   // the store's refusal, in the owner's words
  };
  std::optional<End> of(std::string_view id) const;
  std::vector<std::pair<std::string, End>> all() const;
  void put(const std::string& id, End end);
  void erase(std::string_view id);
  bool empty() const;

 private:
  mutable std::mutex lock_;  // taken alone
  std::map<std::string, End, std::less<>> by_job_;
};

// The node classes of the running ComfyUI, read from /object_info once per
// engine start (a start is also how node packs change) and again when a job
// names a class the list lacks.
struct ComfyNodeClasses {
  std::mutex lock;  // taken alone
  std::string instance;  // the engine instance the list was read from
  std::set<std::string, std::less<>> classes;
  std::set<std::string, std::less<>> outputs;  // the classes that are output nodes
};

// What the snapshot last found of each engine no record names: the search
// (processes, folders, the search path) costs milliseconds, and the page
// asks every second or so.
struct RuntimeLookups {
  struct Found {
    std::optional<RuntimeSpec> spec;
    std::filesystem::path runtimes_root;  // searched with this root
    std::chrono::steady_clock::time_point at;
  };
  std::mutex lock;  // taken alone
  std::map<std::string, Found, std::less<>> found;
};

// The engines' HTTP client: no proxy, no redirects, 3 s to connect, 25 s
// for a whole request unless a request asks for longer.
http::ClientOptions engine_client_options();

// Held by a shared pointer wherever a background task may outlive a call.
class Studio : public std::enable_shared_from_this<Studio> {
 public:
  // Everything at its initial state; the store and the held lock are taken
  // over. Tests pass no lock and a probe that always answers "not busy".
  Studio(std::unique_ptr<StudioStore> store, std::shared_ptr<StudioServices> services,
         platform::FileLock data_lock = {}, WorkerActivityProbe worker_probe = nullptr);
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  StudioStore& store() { return *store_; }
  const std::filesystem::path& data_dir() const { return store_->dir(); }
  StudioServices& services() { return *services_; }
  // For services that need the studio they serve; set before first use.
  void set_services(std::shared_ptr<StudioServices> services) { services_ = std::move(services); }
  const http::Client& engine_client() const { return engine_client_; }
  const WorkerActivityProbe& worker_probe() const { return worker_probe_; }
  bool holds_data_lock() const { return data_lock_.held(); }

  EngineSlot comfy_process;
  EngineSlot llama_process;
  EngineSlot tela_process;

  DownloadGate download_gate;
  ActiveTaskMap active_tasks;

  // Taken alone, for single replacements and whole copies.
  std::mutex lipsync_weights_lock;
  std::map<std::string, WeightProgress> lipsync_weights;
  LipsyncStatusCache lipsync_status;
  // Held by the lip-sync trial start from its first read to its last write.
  std::mutex lipsync_start_lock;

  JobRowCache job_rows;
  JobViewCache job_views;
  JobProgressBoard job_progress;
  UnstoredJobEnds unstored_job_ends;
  ComfyNodeClasses comfy_classes;
  RuntimeLookups runtime_lookups;

  // The locks, and the order they are taken in: the worker supervision's
  // runtime lock (outside the studio) first, then operation_lock, then
  // comfy_process, then tela_process (then llama_process); job_lock,
  // import_lock, the download gate's and the task map's locks are taken
  // alone, for short steps; job_views' lock is taken before job_rows', and
  // neither with any other.
  //
  // Around every change of a job's status and the job steps that must not
  // interleave with one.
  std::mutex job_lock;
  // Serializes engine starts and stops, runtime activation, the local chat,
  // model and workflow removal, migration, the model-copy cleanup and job
  // execution, which holds it for a job's whole run. Maintenance only tries
  // it; an action that a running job rules out takes it through
  // take_operation_lock, so that its refusal answers at once.
  std::mutex operation_lock;
  // Held by every model import from first step to last, and by the model
  // library migration.
  std::mutex import_lock;

  // A workflow install started from an assistant conversation holds the studio.
  std::atomic<bool> install_hold{false};
  // Set once the studio has been put to use; never cleared.
  std::atomic<bool> studio_in_use{false};
  // Set once a lip-sync trial has started; never cleared.
  std::atomic<bool> lipsync_in_use{false};
  // The studio is shutting down.
  std::atomic<bool> stopping{false};
  // The streaming local chat must stop.
  std::atomic<bool> chat_stop{false};

  // Every thread of the studio's own that may still run when the process
  // exits: the job runner, the ComfyUI autostart, background installs, the
  // local API server and its media tasks, the assistant's tool calls. The
  // host's shutdown joins them once `stopping` is set, before `main`
  // returns, so none is left using the statics exit destroys.
  util::ThreadGroup threads;

 private:
  platform::FileLock data_lock_;  // first member, so it is released last
  std::unique_ptr<StudioStore> store_;
  std::shared_ptr<StudioServices> services_;
  http::Client engine_client_;
  WorkerActivityProbe worker_probe_;
};

// Takes the studio's operation lock, waiting only while `refusal` finds
// nothing to refuse (it is asked before every wait and once more under the
// lock), and giving up with kOperationWaitStoppedText once `give_up` is set.
inline constexpr const char* kOperationWaitStoppedText = "已停止等待";
Result<std::unique_lock<std::mutex>> take_operation_lock(Studio& studio, const std::function<Status()>& refusal,
                                                        const std::atomic<bool>* give_up = nullptr);

// A job of the lip-sync trial workflow.
bool is_lipsync_job(const Job& job);

// Brings job_rows up to the stored jobs (the caller holds its lock); true
// when the rows were listed again.
Result<bool> refresh_job_rows(Studio& studio);

// Any job preparing, submitting or running.
Result<bool> has_active_jobs(StudioStore& store);

// Any job that may still be using an engine: active ones, and `uncertain`
// ones whose outcome reconciliation has yet to read from the engine. Every
// engine switch and stop refuses while this holds.
Result<bool> has_engine_bound_jobs(StudioStore& store);

}  // namespace tessarix::studio
