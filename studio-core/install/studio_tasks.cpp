/*
 * Runs the studio's installs from the request to the final record. Every start passes through
 * start_task, which enters the task's key and cancel flag in active_tasks, stores a first transfer
 * record and spawns a thread. The worker there either downloads a workflow's model file or hands
 * the item to run_install_item, which picks the model, engine or lip-sync path. Threads meet in
 * the active_tasks table, guarded by its lock, and in the cancel flag that the download and
 * unpacking steps watch. A key leaves the table only after the task's last record is written.
 */
#include "studio-core/install/studio_tasks.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/errors/system_error.h"
#include "core/util/sha256.h"
#include "core/util/uuid.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/extract.h"
#include "studio-core/downloads/resumable_download.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/engines/runtime_select.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/hardware.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

// A new id also needs a path in run_install_item, or it starts and then fails as unknown. The
// count has to match the list: a name removed without lowering it leaves an empty string that
// is_install_item would accept.
constexpr std::array<std::string_view, 10> kItems = {
    "sdxs", "qwen-small", "tela", "tela-cu128", "tela-cu134",
    "comfy", "comfy-install", "llama", "llama-cpu", "lipsync-environment"};

#ifdef _WIN32
constexpr const char* kLlamaProgram = "llama-server.exe";
constexpr const char* kTelaProgram = "tela.exe";
#else
constexpr const char* kLlamaProgram = "llama-server";
constexpr const char* kTelaProgram = "tela";
#endif

// Goes by prefix for the engines, so variants such as "llama-cpu" share a title. An unknown id is
// shown as it is.
std::string item_title(std::string_view id) {
  if (id.starts_with("comfy")) return "ComfyUI";
  if (id.starts_with("llama")) return "llama.cpp";
  if (id.starts_with("tela")) return "Tela";
  if (id == "sdxs") return "SDXS 512";
  if (id == "qwen-small") return "Qwen2.5 0.5B Instruct";
  if (id == "lipsync-environment") return "Lipsync 运行环境";
  return std::string(id);
}

// The digest the download is checked against never comes from the server
// that hands out the file: it is pinned, or read from the publisher's
// release record.
Result<std::string> entry_digest(StudioStore& store, const http::Client& client, const PackageEntry& entry) {
  return kept_package_digest(store, entry, [&](std::string_view url) -> Result<std::string> {
    http::Request req;
    req.url = std::string(url);
    req.max_body_bytes = 8u << 20;
    TX_ASSIGN_OR_RETURN(http::Response r, client.send(req));
    // Anything but 200 becomes an error, so the text of an error page or an empty 204 is never
    // read as a release record.
    if (r.status != 200) return http_status_error(r.status, r.reason, req.url);
    return std::move(r.body);
  });
}

Result<http::Client> package_client(const DownloadSettings& settings) {
  return build_download_client(settings.connect_timeout_secs, settings.single_timeout_minutes);
}

// The digest is settled before anything is downloaded, because it is also the key for finding out
// whether the model is already in the library.
Status install_model_item(Studio& studio, const Transfer& item, const std::atomic<bool>& cancel) {
  const PackageEntry* entry = find_package(item.id);
  if (entry == nullptr) return Error(kTextUnknownInstall);
  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(studio.store()));
  TX_ASSIGN_OR_RETURN(http::Client client, package_client(settings));
  TX_ASSIGN_OR_RETURN(std::string sha, entry_digest(studio.store(), client, *entry));
  // A record alone is not enough to skip the install: its file must still resolve, so a model
  // whose file was deleted is fetched again.
  TX_ASSIGN_OR_RETURN(auto models, list_records<Model>(studio.store(), "model", read_model));
  for (const Model& m : models)
    if (m.sha == sha && model_file_path(studio, m).ok()) return {};
  // A model found this way also ends the install, even when no library record carries the
  // package's digest.
  if (item.id == "sdxs") {
    TX_ASSIGN_OR_RETURN(auto present, resolve_sdxs_model(studio));
    if (present) return {};
  }
  TX_ASSIGN_OR_RETURN(fs::path file, download_runtime_package(studio, *entry, item, cancel));
  if (item.id == "sdxs") {
    TX_ASSIGN_OR_RETURN(Model m, convert_sdxs_model(studio, file, sha));
    // The setting is written after the conversion has succeeded, so a failed one leaves it
    // unchanged.
    TX_TRY(put_record(studio.store(), "config", kSdxsConfigId, m.id, write_text_record));
  } else {
    ImportOptions o;
    o.name = std::string(entry->file_name);
    o.expected_sha = sha;
    o.link_source = true;
    TX_TRY(import_model_file(studio, file, entry->role, o));
  }
  // Reached only on success. After a failed conversion or import the staged file stays, and the
  // next attempt can use it once its hash is confirmed.
  remove_file_quietly(file);
  return {};
}

// Downloads, unpacks, validates and only then activates. Every earlier failure returns before
// activate_runtime, so a bad package is not made the active runtime.
Status install_engine_item(Studio& studio, const Transfer& item, const std::atomic<bool>& cancel) {
  const std::string& id = item.id;
  const bool tela = id.starts_with("tela"), comfy = id.starts_with("comfy");
  const std::string engine = tela ? "tela" : comfy ? "comfy" : "llama";
  const std::string label = item_title(id);
  TelaPreflight preflight;
  json::Value hardware = json::Value::object();
  // ComfyUI needs the GPU result too, for choosing a package, but only Tela is refused on an
  // unsuitable platform. For llama both inputs keep their empty defaults.
  if (tela || comfy) preflight = check_tela_gpu();
  if (tela && !preflight.platform_ok) return Error(preflight.reason.value_or("当前平台不支持 Tela"));
  if (comfy) hardware = probe_hardware(studio);
  TX_ASSIGN_OR_RETURN(const PackageEntry* entry, choose_package(id, preflight, hardware));
  TX_ASSIGN_OR_RETURN(fs::path archive, download_runtime_package(studio, *entry, item, cancel));
  // Catches a pause that arrives after the download has finished, before a new folder is created
  // for unpacking.
  if (cancel) return Error(kTextExtractPaused);
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  // Because of the random part, reinstalling the same package never unpacks over a folder that an
  // active runtime may be using.
  fs::path folder = roots.runtimes / engine / std::string(entry->id) /
                    util::uuid_v4().substr(0, 8);  // fresh every time
  (void)report_install_progress(studio.store(), item, "正在解压 " + label + " 环境...", 0, 100, 0);
  ExtractionObserver observer = install_observer(studio.store(), item, label, &cancel);
  if (Status s = extract_package(archive, std::string(entry->file_name), folder, &observer); !s.ok()) {
    std::error_code ec;
    // The next attempt unpacks into another folder, so a half-filled one has no further use after
    // a pause. Errors from the deletion go into `ec`, and the caller still gets the extraction's
    // own status.
    if (cancel) fs::remove_all(folder, ec);
    return s;
  }
  (void)report_install_progress(studio.store(), item,
                                tela ? "正在校验 Tela 运行环境..."
                                     : "正在配置依赖并启动验证 " + label + " 环境...",
                                100, 100, 0);
  // Starts as an error that each of the three branches replaces.
  Result<RuntimeSpec> spec = Error("");
  if (tela) {
    // The program is searched for instead of expected at the top, since an archive may wrap its
    // content in a folder of its own.
    TX_ASSIGN_OR_RETURN(fs::path program, find_file_in_tree(folder, kTelaProgram, 3));
    spec = resolve_tela_program(program, true);
  } else if (comfy) {
    TX_ASSIGN_OR_RETURN(fs::path main, find_file_in_tree(folder, "main.py", 3));
    if (!main.has_parent_path()) return Error("ComfyUI 路径无效");
    spec = validate_comfyui_dir(main.parent_path(), true);
  } else {
    TX_ASSIGN_OR_RETURN(fs::path program, find_file_in_tree(folder, kLlamaProgram, 3));
    spec = validate_llama_server_program(program, true);
  }
  if (!spec.ok()) return spec.error();
  return activate_runtime(studio, engine, *spec);
}

}  // namespace

std::string active_task_key(std::string_view id) {
  // Both ComfyUI items install the one ComfyUI runtime: one key, so they
  // never write into its folders at once.
  if (id == "comfy-install") return "comfy";
  return std::string(id);
}

// For "comfy-install" this gives "comfy-install" and then "comfy". A workflow model's id shares
// its key with no fixed item and comes back alone.
std::vector<std::string> items_sharing_task(std::string_view id) {
  std::vector<std::string> out{std::string(id)};
  const std::string key = active_task_key(id);
  for (std::string_view item : kItems)
    if (item != id && active_task_key(item) == key) out.emplace_back(item);
  return out;
}

// The answer can be out of date as soon as the lock is released. Starting a task does not rely on
// it: start_task looks again under the lock that it also holds while inserting.
bool active_task_is_active(Studio& studio, std::string_view id) {
  std::lock_guard lock(studio.active_tasks.lock);
  return studio.active_tasks.tasks.contains(active_task_key(id));
}

bool file_has_expected_size(const Weight& entry, const fs::path& folder) {
  std::error_code ec;
  const fs::path file = folder / fs::path(entry.path);
  // symlink_status looks at the link itself; plain status would follow it and accept a link to a
  // fitting file.
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const std::uintmax_t size = fs::file_size(file, ec);
  // The error is tested first, because a failed file_size returns the largest possible number and
  // not a size.
  return !ec && size == entry.size;
}

// An entry whose claim was released has no studio and removes nothing. The destructor takes the
// table's lock, so an entry must not be destroyed by code that already holds it.
ActiveTaskEntry::~ActiveTaskEntry() {
  if (!studio_) return;
  std::lock_guard lock(studio_->active_tasks.lock);
  studio_->active_tasks.tasks.erase(key_);
}

std::span<const std::string_view> install_item_names() { return kItems; }

bool is_install_item(std::string_view id) {
  return std::find(kItems.begin(), kItems.end(), id) != kItems.end();
}

Result<fs::path> download_runtime_package(Studio& studio, const PackageEntry& entry, const Transfer& item,
                                          const std::atomic<bool>& cancel) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  // Packages other than runtimes are staged under the models root, beside the place they are meant
  // for.
  const fs::path staging = (entry.role == "runtime" ? roots.runtimes : roots.models) / ".incoming";
  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(studio.store()));
  TX_ASSIGN_OR_RETURN(http::Client client, package_client(settings));
  TX_ASSIGN_OR_RETURN(std::string sha, entry_digest(studio.store(), client, entry));
  std::vector<std::string> urls(entry.urls.begin(), entry.urls.end());
  // The preference is applied to the catalogue's addresses first; the candidates are then derived
  // from that order.
  urls = candidate_source_urls(order_sources_by_preference(settings.preferred_source, std::move(urls)));
  std::error_code ec;
  fs::create_directories(staging, ec);
  // A folder that already exists is no error for create_directories, so this reports real failures
  // only.
  if (ec) return Error("无法创建下载目录 " + staging.string() + ": " + ec.message()).with_kind(tessarix::system_kind(ec));
  // With the digest in the name, two releases that use the same file name get separate staged
  // files, and one's leftovers are not taken for the other's.
  const fs::path target = staging / (sha + "-" + std::string(entry.file_name));
  DownloadProgressReporter reporter(studio.store(), item);
  // A staged file from an earlier install is re-hashed by the download
  // before it is accepted, never taken on its name alone.
  return segmented_download(client, urls, target, sha, entry.size, settings, stop_flag_probe(cancel),
                            [&](std::uint64_t done, std::uint64_t size) { reporter(done, size); });
}

namespace {
// Atomic because it is set by one thread and read by task threads.
std::atomic<LipsyncEnvironmentInstaller> lipsync_installer{nullptr};
}  // namespace

void set_lipsync_environment_installer(LipsyncEnvironmentInstaller installer) { lipsync_installer = installer; }

Status run_install_item(Studio& studio, const Transfer& item, const std::atomic<bool>& cancel) {
  const std::string& id = item.id;
  if (id == "lipsync-environment") {
    // Read once into a local, so the pointer tested is also the one called, even if another is
    // registered in between.
    LipsyncEnvironmentInstaller installer = lipsync_installer;
    if (!installer) return Error(kTextUnknownInstall);
    return installer(studio, item, cancel);
  }
  if (id == "sdxs" || id == "qwen-small") return install_model_item(studio, item, cancel);
  // The prefix picks the engine path, but the whole id must be a listed item: "llama-x" falls
  // through to the unknown-install error.
  if (id.starts_with("comfy") || id.starts_with("llama") || id.starts_with("tela"))
    if (is_install_item(id)) return install_engine_item(studio, item, cancel);
  return Error(kTextUnknownInstall);
}

// Works out a speed from successive byte counts and stores it with a message for the current
// phase. From 1,000,000 to 3,000,000 bytes in 0.5 s gives 4,000,000 bytes per second. Calls less
// than 400 ms after the last sample repeat its speed, which keeps the figure steady when chunks
// come quickly.
void report_model_download_progress(RateMeter& meter, Studio& studio, const Transfer& task,
                                    std::uint64_t done, std::optional<std::uint64_t> total,
                                    RateMeter::Clock::time_point now) {
  std::uint64_t rate = 0;
  {
    std::lock_guard lock(meter.lock);
    // This has to come before the rate calculation: with fewer bytes than last time, the unsigned
    // subtraction there would wrap to a huge number.
    if (done < meter.last_bytes) {  // the download started over
      meter.since = now;
      meter.last_bytes = done;
      meter.rate = 0;
    } else if (now - meter.since >= std::chrono::milliseconds(400)) {
      double secs = std::chrono::duration<double>(now - meter.since).count();
      double r = static_cast<double>(done - meter.last_bytes) / secs;
      // Converting a double too large for 64 bits is undefined. The bound lies just under 2^64,
      // about 1.845e19, so larger rates are clamped.
      meter.rate = r >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(r);
      meter.since = now;
      meter.last_bytes = done;
    }
    // Once all bytes are in, only verification remains, so the speed shows 0 instead of the last
    // sample.
    rate = total && *total == done ? 0 : meter.rate;
  }
  Transfer t{task.id, task.title, "running", done, total.value_or(0), rate,
             !total ? "正在核验下载来源" : done == *total ? "正在校验模型" : "正在下载"};
  (void)put_transfer(studio.store(), t);
}

// The table entry made here is destroyed after the final record is stored. While the key is
// present start_task refuses a second run, so this last write cannot land on top of a successor's
// first record.
void run_studio_task_worker(StudioTask task) {
  Studio& studio = *task.studio;
  // Leaves the table however the task ends.
  ActiveTaskEntry entry(task.studio, active_task_key(task.transfer.id));
  Status result;
  if (task.workflow_download) {
    RateMeter meter;
    const std::atomic<bool>& cancel = *task.cancel;
    auto got = download_workflow_model_file(
        studio, *task.workflow_download, [&cancel] { return cancel.load(); },
        [&](std::uint64_t done, std::uint64_t size) {
          // A size of 0 stands for a total not yet known, which the progress record shows as
          // checking the source.
          report_model_download_progress(meter, studio, task.transfer, done,
                                         size == 0 ? std::nullopt : std::optional(size));
        });
    if (!got.ok()) result = got.error();
  } else {
    result = run_install_item(studio, task.transfer, *task.cancel);
  }
  Transfer record = task.transfer;
  // Progress reports have updated the stored record since the task began, so the outcome is added
  // to that one and its byte counts survive. The task's first copy serves only when the stored
  // record cannot be read or is gone.
  if (auto stored = get_transfer(studio.store(), task.transfer.id); stored.ok() && *stored) record = **stored;
  if (result.ok()) {
    record.status = "done";
    record.message = kTextPrepared;
  } else {
    // Any failure while the flag is set counts as paused, whatever the error was. A task that
    // still succeeds after a late pause is recorded as done.
    record.status = task.cancel->load() ? "paused" : "failed";
    record.message = download_failure_text(result.error());
  }
  record.bytes_per_second = 0;
  (void)put_transfer(studio.store(), record);
}

namespace {

// Registers the task, writes its first record and starts its thread.
Result<bool> start_task(const std::shared_ptr<Studio>& studio, Transfer record, std::optional<WorkflowDownload> need) {
  const std::string key = active_task_key(record.id);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  TX_ASSIGN_OR_RETURN(auto existing, get_transfer(studio->store(), record.id));
  // A later attempt keeps the title and byte counts of the earlier record, so the progress shown
  // does not drop to zero before the download reports again.
  if (existing) {
    existing->status = record.status;
    existing->message = record.message;
    existing->bytes_per_second = 0;
    record = *existing;
  }
  // Declared outside the locked block because its destructor takes the same lock. If the spawn
  // below fails, this entry removes the key again.
  std::optional<ActiveTaskEntry> entry;
  {
    std::lock_guard lock(studio->active_tasks.lock);
    if (studio->active_tasks.tasks.contains(key)) return false;  // already running
    // Only workflow downloads are limited, and only they are counted: with 63 running another may
    // start, with 64 it is refused. Fixed items start regardless.
    if (need && std::count_if(studio->active_tasks.tasks.begin(), studio->active_tasks.tasks.end(), [](auto& e) {
                  return e.first.starts_with("workflow-model-");
                }) >= static_cast<long>(kMaxModelTasks))
      return Error(kTextQueueFull);
    // Stored before the key is inserted, so a failed write leaves nothing in the table, and before
    // the thread exists, so this record cannot overwrite the worker's own.
    TX_TRY(put_transfer(studio->store(), record));
    studio->active_tasks.tasks.emplace(key, cancel);
    entry.emplace(studio, key);
  }
  Status started = studio->threads.spawn(
      [task = StudioTask{std::move(record), std::move(need), studio, cancel}]() mutable {
        run_studio_task_worker(std::move(task));
      });
  if (!started.ok()) return Error("无法启动安装任务").because(started.error());
  // Must follow a successful spawn. Without it this entry would erase the key on return while the
  // worker still runs, and a second task could start beside it.
  entry->release_to_worker();  // the worker's own entry removes it
  return true;
}

}  // namespace

// Workflow ids are sent on first, since they are not in the fixed list and would be refused as
// unknown.
Result<bool> start_install_item(const std::shared_ptr<Studio>& studio, const std::string& id) {
  if (id.starts_with("workflow-model-")) return start_stored_workflow_model_task(studio, id);
  if (!is_install_item(id)) return Error(kTextUnknownItem);
  return start_task(studio, Transfer{id, item_title(id), "running", 0, 0, 0, "核对现有资源"}, std::nullopt);
}

Result<bool> start_workflow_model_task(const std::shared_ptr<Studio>& studio, const std::string& id,
                                 const std::string& title, WorkflowDownload need) {
  if (!id.starts_with("workflow-model-")) return Error(kTextUnknownItem);
  return start_task(studio, Transfer{id, title, "queued", 0, 0, 0, "等待下载"}, std::move(need));
}

Result<bool> start_stored_workflow_model_task(const std::shared_ptr<Studio>& studio, const std::string& id) {
  if (!id.starts_with("workflow-model-") || id.size() < 15) return Error(kTextUnknownItem);
  TX_ASSIGN_OR_RETURN(auto need, get_record<WorkflowDownload>(studio->store(), "workflow-download", id,
                                                             read_workflow_download));
  if (!need) return Error(kTextNoWorkflowDownload);
  // Copied out before the record is moved in the call below, where reading the name from the moved
  // record would depend on the order of evaluation.
  std::string title = need->name;
  return start_workflow_model_task(studio, id, title, std::move(*need));
}

}  // namespace tessarix::studio
