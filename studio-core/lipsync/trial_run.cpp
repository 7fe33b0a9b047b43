/*
 * Runs a lip-sync trial job from its imported package to an audited video asset. run_lipsync_job
 * checks the package, fetches the weights, sees that the runtime environment exists and waits for
 * the machine to be free; run_trial then unpacks the nodes, starts ComfyUI and runs the package's
 * script against it. GPU engines are released only in run_trial, so they stay up during downloads
 * and installs. One stop probe is handed down through the steps, and the waits here end with the
 * paused error once it fires.
 */
#include "studio-core/lipsync/trial_run.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include "core/errors/system_error.h"
#include "core/fs/atomic_write.h"
#include "core/util/sha256.h"
#include "core/util/uuid.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/files/file_io.h"
#include "studio-core/install/install_actions.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/lipsync/discovery.h"
#include "studio-core/lipsync/environment_install.h"
#include "studio-core/lipsync/result_audit.h"
#include "studio-core/lipsync/runner_launch.h"
#include "studio-core/lipsync/trial_comfy.h"
#include "studio-core/lipsync/trial_progress.h"
#include "studio-core/lipsync/weight_download.h"
#include "studio-core/lipsync/weights.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/lipsync_import.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

// The trial's stop checks: the studio stopping, or the job gone or canceled.
bool job_stopped(Studio& studio, const std::string& job_id) {
  if (studio.stopping) return true;
  auto job = load_job(studio, job_id);
  // Any failure to load the job counts as a stop, not just a missing one.
  return !job.ok() || job->cancel_requested;
}

// The package as imported, read once: the bytes hashed here are the bytes
// whose manifest is read and, later, the bytes unpacked and run.
struct VerifiedPackage {
  std::string bytes;
  Profile profile;
};

Result<VerifiedPackage> read_verified_package(Studio& studio, const Workflow& workflow) {
  // The revision has to look like a package digest before it is used, since it forms part of the
  // stored path and is the hash the bytes must match.
  if (!is_lipsync_package_digest(workflow.revision)) return Error(kTextLipsyncPackageChanged);
  const fs::path stored = user_workflow_path(studio.data_dir(), workflow.id, workflow.revision) / "lipsync.zip";
  // The cap is one byte over the limit, so that a package that is too large can be told from one
  // exactly at the limit.
  TX_ASSIGN_OR_RETURN(std::string bytes, read_file_capped(stored, kMaxLipsyncPackage + 1));
  if (bytes.size() > kMaxLipsyncPackage || util::sha256_hex(bytes) != workflow.revision)
    return Error(kTextLipsyncPackageChanged);
  TX_ASSIGN_OR_RETURN(Profile profile, read_lipsync_package_profile(bytes));
  return VerifiedPackage{std::move(bytes), std::move(profile)};
}

// Steps 3 to 7: the selected weights into the weight folder. True when the
// trial goes on, false when a retry ended with files still pending.
Result<bool> fetch_weights(Studio& studio, const Job& job, std::vector<Weight>& weights, const fs::path& folder,
                           const CancelProbe& stop) {
  // Done before the ordering below, which works with pointers to these weights instead of copies;
  // the vector must not grow or shrink while they are in use.
  TX_TRY(apply_weight_link_overrides(weights, job.workflow.revision));
  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(studio.store()));
  TX_ASSIGN_OR_RETURN(http::Client client,
                      build_model_download_client(settings.connect_timeout_secs, settings.single_timeout_minutes));
  std::vector<const Weight*> ordered = order_weights_by_source(weights, settings.preferred_source);

  // No retry list means all weights. A list picks only the weights whose keys it names, in source
  // order and not list order; if it is empty or matches nothing, the job fails with nothing to
  // download.
  const auto& retry = job.lipsync_retry_files;
  std::vector<const Weight*> selected;
  if (!retry) {
    selected = ordered;
  } else {
    const std::set<std::string> wanted(retry->begin(), retry->end());
    for (const Weight* w : ordered)
      if (wanted.count(weight_file_key(*w))) selected.push_back(w);
  }
  if (selected.empty()) return Error(kTextNothingToDownload);

  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  {
    // A full run forgets the state of all weights, a retry only that of the files it names, so the
    // other files keep theirs. The lock is released before the download starts.
    std::lock_guard lock(studio.lipsync_weights_lock);
    if (!retry) {
      studio.lipsync_weights.clear();
    } else {
      for (const std::string& key : *retry) studio.lipsync_weights.erase(key);
    }
  }
  TX_TRY(set_job_message(studio, job.id, retry ? kTextRetryingFiles : kTextPreparingWeights));
  TX_ASSIGN_OR_RETURN(unsigned failed,
                      download_lipsync_weights(WeightStage{studio, selected, folder, roots.models, settings, client, stop}));
  // Checked before the failure count, so a job stopped in the middle of a download reports a pause
  // and not failed files.
  if (job_stopped(studio, job.id)) return Error(kTextTrialPaused);
  if (failed > 0) return Error(std::to_string(failed) + " 项下载失败，点击文件行的问号查看原因。");

  // A retry looks at all weights, not just the retried ones: if one of three files was retried and
  // another still lacks its expected size, the trial does not go on.
  if (retry) {
    for (const Weight& w : weights)
      if (!file_has_expected_size(w, folder)) return false;
  }
  return true;
}

// Step 8: the environment, installed by its own item when it is missing.
Status wait_for_environment(Studio& studio, const CancelProbe& stop) {
  const LipsyncTrialHooks& hooks = lipsync_trial_hooks();
  const std::string key = active_task_key(kLipsyncEnvironmentItem);
  // An item being canceled by someone else is let go first, then started anew.
  for (;;) {
    bool canceling = false;
    {
      // The lock covers only the lookup; the sleep below runs without it, so the canceling task
      // can take itself off the list.
      std::lock_guard lock(studio.active_tasks.lock);
      auto it = studio.active_tasks.tasks.find(key);
      canceling = it != studio.active_tasks.tasks.end() && it->second && it->second->load();
    }
    if (!canceling) break;
    if (stop()) return Error(kTextTrialPaused);
    std::this_thread::sleep_for(hooks.environment_canceling_poll);
  }
  // The install needs shared ownership of the studio, and this yields nothing when no shared_ptr
  // owns it any more.
  std::shared_ptr<Studio> shared = studio.weak_from_this().lock();
  if (!shared) return Error("运行环境安装不可用");
  TX_ASSIGN_OR_RETURN(bool started_here, start_install_item(shared, kLipsyncEnvironmentItem));
  while (active_task_is_active(studio, kLipsyncEnvironmentItem)) {
    if (stop()) {
      // Only the run this trial started is paused; another one keeps on.
      if (started_here) active_task_request_cancel(studio, key);
      return Error(kTextTrialPaused);
    }
    std::this_thread::sleep_for(hooks.environment_poll);
  }
  // The item no longer being active does not say how it ended. The stored transfer does, and its
  // message becomes the error unless the status is done.
  TX_ASSIGN_OR_RETURN(std::optional<Transfer> item, get_transfer(studio.store(), kLipsyncEnvironmentItem));
  if (!item) return Error(kTextNoEnvironmentRecord);
  if (item->status != "done") return Error(item->message);
  return {};
}

// The tools folder comes first, so the child finds its programs there before those of the
// inherited PATH. An unset PATH is treated as empty.
Result<std::string> child_path_for(const fs::path& tools) {
  std::vector<fs::path> entries = {tools};
  const char* inherited = std::getenv("PATH");
  for (fs::path& p : split_path_list(inherited ? inherited : "")) entries.push_back(std::move(p));
  std::optional<std::string> joined = join_path_list(entries);
  if (!joined) return Error("无法组成子进程的 PATH").because(tools.string());
  return std::move(*joined);
}

// One line about the trial in the run's log, for what the job does not show.
void append_log_line(const fs::path& log, const std::string& line) {
  std::ofstream out(log, std::ios::app | std::ios::binary);
  // A log that cannot be opened is passed over, as the line is only extra information. The leading
  // line feed keeps it apart from output that did not end its last line.
  if (out) out << "\n[tessarix] " << line << "\n";
}

// An end_comfy hook, when set, replaces the killing of the process tree.
Status end_trial_comfy(EngineProcess& engine) {
  const auto& end = lipsync_trial_hooks().end_comfy;
  return end ? end(engine) : kill_process_tree(engine.child);
}

// Steps 10 to 20, once the weights, the environment and the machine are ready.
Result<Asset> run_trial(Studio& studio, const Job& job, const VerifiedPackage& package, const fs::path& weight_folder,
                        const CancelProbe& stop) {
  TX_ASSIGN_OR_RETURN(ScratchFolder runner, create_runner_folder(studio.data_dir()));
  const fs::path bundle = runner.path() / "bundle";
  const fs::path copy = runner.path() / "lipsync.zip";
  TX_TRY(tessarix::fs::write_atomic(copy, package.bytes, {}));
  TX_TRY(unpack_lipsync_nodes(copy, bundle));
  TX_TRY(patch_lipsync_runner(bundle / "runtime"));

  // Looked up anew because the environment may have been installed since the job began. runtime
  // refers into found, so found must stay alive and unchanged for the rest of the function.
  TX_ASSIGN_OR_RETURN(std::optional<LipsyncRuntime> found, find_lipsync_runtime(studio));
  if (!found) return Error(kTextRuntimeChanged);
  const LipsyncRuntime& runtime = *found;
  TX_ASSIGN_OR_RETURN(std::string child_path, child_path_for(runtime.tools));

  // Last stop check before the GPU engines are released; a job canceled by now leaves them
  // running.
  if (stop()) return Error(kTextTrialPaused);
  const std::uint64_t started_at = job_clock_now();
  release_gpu_engines(studio);
  const fs::path job_dir = job_folder(studio, job.id);
  TX_TRY(create_dirs(job_dir));
  // The recorder captures locals by reference and must not outlive this call. All stages share the
  // one started_at taken above.
  TrialStageRecorder record = [&](TrialStage stage, const std::optional<std::string>& node,
                                  const std::optional<TrialSteps>& steps) {
    return record_trial_stage(studio, job.id, started_at, stage, node, steps);
  };

  TX_TRY(record(TrialStage::checking_triton, std::nullopt, std::nullopt));
  std::error_code ec;
  // canonical fails when the folder does not exist, so a package without it ends here, before the
  // check is launched.
  const fs::path sol = fs::canonical(bundle / "custom_nodes" / "ComfyUI-sol-attn" / "sol_kernel", ec);
  if (ec) return system_error(ec, (bundle / "custom_nodes" / "ComfyUI-sol-attn" / "sol_kernel"));
  TX_TRY(run_triton_check(runtime, runner.path(), sol, job_dir / "lipsync-triton.log", child_path, stop));

  TX_TRY(record(TrialStage::starting, std::nullopt, std::nullopt));
  // comfy is declared after runner, so on any return it is dropped before the scratch folder that
  // holds its custom nodes. It is given the recorder to report stages while it starts.
  TX_ASSIGN_OR_RETURN(EngineProcess comfy,
                      start_lipsync_comfy(LipsyncComfyStart{runtime, studio.data_dir(), studio.engine_client(),
                                                            bundle / "custom_nodes", weight_folder,
                                                            runtime.dependencies, child_path, record, &studio.stopping}));

  TX_TRY(record(TrialStage::preparing_media, std::nullopt, std::nullopt));
  // The job folder is the same for each run of this job, so a fresh name keeps the results of an
  // earlier run out of this one. The progress file below gets its own name likewise, or old lines
  // could be taken for new.
  const fs::path output = job_dir / ("lipsync-" + util::uuid_v4());
  // The first face_detection weight wins. The pointer leads into the package's profile, which the
  // caller keeps alive.
  const Weight* detector = nullptr;
  for (const Weight& w : package.profile.models)
    if (w.kind == "face_detection") {
      detector = &w;
      break;
    }
  if (!detector) return Error(kTextNoFaceDetector);
  const fs::path progress = job_dir / ("lipsync-progress-" + util::uuid_v4() + ".jsonl");

  platform::ProcessOptions command = build_lipsync_python_command(runtime, runtime.dependencies, child_path);
  // The script learns the progress path through the environment; it must be the same path the
  // reader is given below.
  command.env_set.emplace_back("TESSARIX_LIPSYNC_PROGRESS", progress.string());
  for (std::string arg : {(bundle / "runtime" / "run_lipsync.py").string(), std::string("--portrait"),
                          (bundle / "inputs" / "portrait.png").string(), std::string("--audio"),
                          (bundle / "inputs" / "speech.wav").string(), std::string("--comfy-root"),
                          runtime.environment.root.string(), std::string("--comfy-base"), comfy.base_dir.string(),
                          std::string("--comfy-url"), comfy.base_url, std::string("--output"), output.string(),
                          std::string("--face-detector"), (weight_folder / detector->path).string()})
    command.args.push_back(std::move(arg));
  TrialProgressReader reader(progress, record);
  CommandWatch watch;
  watch.timeout = lipsync_trial_hooks().run_timeout;
  watch.label = kTrialRunLabel;
  // Progress is polled when the command produces output, not on a timer. A failed job write is
  // handed back to the command runner as the callback's result.
  watch.on_output = [&](std::string_view) { return reader.poll(); };
  const fs::path log = job_dir / "lipsync-run.log";
  // The status is kept instead of returned at once, because ComfyUI has to be ended first whether
  // the run succeeded or not.
  Status run = run_command_with_timeout(command, log, stop, watch);

  // A finished video outlives a ComfyUI that would not end: the failure is
  // logged, and the engine's drop tries once more.
  if (Status ended = end_trial_comfy(comfy); !ended.ok()) {
    append_log_line(log, "结束试跑 ComfyUI 失败：" + ended.error().chain());
    // When both failed, the failure to end ComfyUI leads and the run's error is attached as its
    // cause.
    if (!run.ok()) return Error(ended.error()).because(run.error());
  }

  if (!run.ok()) {
    std::vector<fs::path> entries;
    // An output folder that is missing or cannot be listed just gives no entries, and the general
    // unfinished error below is used. Otherwise the first entry with a failure message supplies
    // the text.
    for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& entry : entries)
      if (std::optional<std::string> text = find_failure_message(entry))
        return Error(*text).because(run.error());
    return Error(kTextTrialUnfinished).because(run.error());
  }

  TX_TRY(record(TrialStage::verifying, std::nullopt, std::nullopt));
  return audit_lipsync_report(studio, job.id, output, split_path_list(child_path), stop);
}

}  // namespace

// One set of hooks serves the whole process. It is handed out by reference, so a change stays in
// force for later trials until it is set back.
LipsyncTrialHooks& lipsync_trial_hooks() {
  static LipsyncTrialHooks hooks;
  return hooks;
}

// The job id is copied into the probe but the studio is only referenced, so the studio must
// outlive it. The job is loaded again on each call, which is how a cancel stored meanwhile gets
// noticed.
CancelProbe trial_cancel_probe(Studio& studio, const std::string& job_id) {
  return [&studio, job_id] { return job_stopped(studio, job_id); };
}

// Each engine is dropped before the next is taken. The llama engine goes only if its stats show
// GPU use; one that does not use it is left in its slot.
void release_gpu_engines(Studio& studio) {
  std::optional<EngineProcess> comfy = studio.comfy_process.take();
  comfy.reset();
  std::optional<EngineProcess> tela = studio.tela_process.take();
  tela.reset();
  // Declared outside the locked block, so the engine is dropped after the lock is released and
  // nobody waits on the slot meanwhile.
  std::optional<EngineProcess> llama;
  {
    std::lock_guard slot(studio.llama_process.lock);
    auto& p = studio.llama_process.process;
    if (p && engine_uses_gpu(p->stats)) llama = std::exchange(p, std::nullopt);
  }
}

Status wait_until_worker_stopped(Studio& studio, const std::string& job_id, const CancelProbe& stop) {
  const WorkerActivityProbe& probe = studio.worker_probe();
  // Without a probe there is nothing to wait for, and the trial goes straight on.
  if (!probe) return {};
  bool told = false;
  for (;;) {
    if (stop()) return Error(kTextTrialPaused);
    TX_ASSIGN_OR_RETURN(bool free, probe());
    if (free) return {};
    // The message is written once, at the first busy answer, and not on every poll.
    if (!told) {
      TX_TRY(set_job_message(studio, job_id, kTextWorkerHoldsMachine));
      told = true;
    }
    std::this_thread::sleep_for(lipsync_trial_hooks().worker_poll);
  }
}

Result<TrialOutcome> run_lipsync_job(Studio& studio, const Job& job) {
  const CancelProbe stop = trial_cancel_probe(studio, job.id);
  TX_ASSIGN_OR_RETURN(VerifiedPackage package, read_verified_package(studio, job.workflow));
  // A copy, so that the link overrides applied while fetching leave the package's own profile as
  // it was read.
  std::vector<Weight> weights = package.profile.models;
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  // The folder depends on the workflow's id but not its revision, so revisions of one workflow
  // share it.
  const fs::path weight_folder = roots.models / "workflow-bundles" / job.workflow.id;
  TX_ASSIGN_OR_RETURN(bool go_on, fetch_weights(studio, job, weights, weight_folder, stop));
  // Not an error: the retry did its part, but other files are still outstanding.
  if (!go_on) return TrialOutcome(FilesPending{});

  TX_ASSIGN_OR_RETURN(std::optional<LipsyncRuntime> runtime, find_lipsync_runtime(studio));
  // Only the presence of the runtime matters here; run_trial finds it again for its own use.
  if (!runtime) {
    TX_TRY(set_job_message(studio, job.id, kTextPreparingEnvironment));
    TX_TRY(wait_for_environment(studio, stop));
  }
  // Comes after the long downloads and installs, so the answer is still fresh when run_trial
  // begins.
  TX_TRY(wait_until_worker_stopped(studio, job.id, stop));
  TX_ASSIGN_OR_RETURN(Asset asset, run_trial(studio, job, package, weight_folder, stop));
  return TrialOutcome(std::move(asset));
}

}  // namespace tessarix::studio
