#include "studio-core/jobs/job_execution.h"

#include <mutex>
#include <set>
#include <thread>

#include "core/json/reader.h"
#include "core/util/uuid.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/engines/comfy_selfcheck.h"
#include "studio-core/files/file_io.h"
#include "studio-core/jobs/comfy_api.h"
#include "studio-core/jobs/comfy_history.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_staging.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/jobs/prompt_follow.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/workflows/api_graph.h"
#include "studio-core/workflows/run_fields.h"
#include "studio-core/workflows/run_graph.h"

namespace tessarix::studio {

namespace {

std::mutex hooks_mu;
LipsyncJobRunner lipsync_runner;
EngineJobRunner tela_runner;

double unix_seconds_fraction() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Status run_lipsync(Studio& studio, const Job& job) {
  LipsyncJobRunner runner;
  {
    std::lock_guard lock(hooks_mu);
    runner = lipsync_runner;
  }
  Result<LipsyncOutcome> outcome =
      runner ? runner(studio, job) : Result<LipsyncOutcome>(Error("Lipsync 流程尚未提供"));
  auto again = load_job(studio, job.id);
  if (studio.stopping || !again.ok() || again->cancel_requested) {
    TX_TRY(update_job(studio, job.id, [](Job& j) {
      j.status = j.cancel_requested ? kJobCanceled : kJobQueued;
      j.message = "已暂停，已下载的数据可复用";
    }));
    return {};
  }
  if (!outcome.ok()) return std::move(outcome).error();
  TX_TRY(update_job(studio, job.id, [&](Job& j) {
    j.status = kJobSucceeded;
    j.outputs.clear();
    switch (outcome->kind) {
      case LipsyncOutcome::Kind::files_missing: j.message = "已重试所选文件，仍有文件待准备"; break;
      case LipsyncOutcome::Kind::finished:
        if (outcome->asset) j.outputs.push_back(*outcome->asset);
        j.message = "试跑完成，MP4 已生成";
        break;
    }
  }));
  return {};
}

void free_gpu_for_comfy(Studio& studio) {
  stop_tela_process(studio);
  std::optional<EngineProcess> llama;
  {
    std::lock_guard slot(studio.llama_process.lock);
    auto& p = studio.llama_process.process;
    if (p && engine_uses_gpu(p->stats)) llama = std::exchange(p, std::nullopt);
  }
  // `llama` is dropped here, ending its tree outside the slot lock.
}

// The ComfyUI in the slot, started when none runs; its information object.
Result<json::Value> make_comfy_run(Studio& studio, const std::string& id) {
  std::lock_guard slot(studio.comfy_process.lock);
  auto& current = studio.comfy_process.process;
  if (!current || !engine_running(*current)) {
    (void)mark_job_preparing_text(studio, id);
    TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, kEngineComfy));
    if (!runtime) return Error("请先准备本地 ComfyUI");
    auto ffmpeg = ensure_ffmpeg(studio);
    // A crashed engine's mode (the owner's choice) carries over to its restart.
    const bool cpu = comfy_start_on_cpu(false, current);
    current.reset();
    TX_ASSIGN_OR_RETURN(EngineProcess engine,
                        launch_comfyui(*runtime, studio, studio.engine_client(), cpu,
                                       ffmpeg.ok() ? std::optional<fs::path>(*ffmpeg) : std::nullopt));
    current = std::move(engine);
  }
  return current->stats;
}

// The top-level keys of an /object_info reply, read without building the
// whole document: a ComfyUI with large packs lists megabytes of inputs.
class ClassNames : public json::Value::json_sax_t {
 public:
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> outputs;  // whose "output_node" is true
  bool object = false;

  bool null() override { return true; }
  bool boolean(bool v) override {
    if (depth_ == 2 && output_key_ && v) outputs.insert(class_);
    return true;
  }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object = true;
    return open();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) names.insert(class_ = k);
    if (depth_ == 2) output_key_ = k == "output_node";
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const json::Value::exception&) override { return false; }

 private:
  // The depth limit of every reader of outside text.
  bool open() { return ++depth_ < json::kMaxDepth; }
  int depth_ = 0;
  std::string class_;
  bool output_key_ = false;
};

Status read_node_classes(Studio& studio, const std::string& base, const std::string& instance) {
  TX_ASSIGN_OR_RETURN(std::string body, read_comfy_body(studio.engine_client().get(base + "/object_info")));
  ClassNames sax;
  if (!json::Value::sax_parse(body, &sax, json::Value::input_format_t::json, true))
    return Error("无法读取节点列表").because("/object_info 不是有效的 JSON");
  if (!sax.object) return Error("无法读取节点列表");
  std::lock_guard lock(studio.comfy_classes.lock);
  studio.comfy_classes.instance = instance;
  studio.comfy_classes.classes = std::move(sax.names);
  studio.comfy_classes.outputs = std::move(sax.outputs);
  return {};
}

// The first of `classes` that the engine's list lacks.
std::optional<std::string> missing_class(Studio& studio, const std::vector<std::string>& classes) {
  std::lock_guard lock(studio.comfy_classes.lock);
  for (const auto& c : classes)
    if (!studio.comfy_classes.classes.contains(c)) return c;
  return std::nullopt;
}

Status check_nodes(Studio& studio, const Job& job, const json::Value& graph) {
  if (!graph.is_object()) return Error("执行图无效");
  std::vector<std::string> classes;
  for (const auto& [node_id, node] : graph.items()) {
    auto cls = node.is_object() ? node.find("class_type") : node.end();
    if (!node.is_object() || cls == node.end() || !cls->is_string()) return Error("节点类型无效");
    classes.push_back(cls->get<std::string>());
  }
  TX_ASSIGN_OR_RETURN(std::optional<std::string> missing, missing_node_class(studio, job.base, job.instance, classes, true));
  if (missing) return Error(missing_node_text(*missing));
  return {};
}

// The request with models resolved and inputs staged; the image's staged name;
// the workflow's fields.
struct Resolved {
  RunInputs request;
  std::optional<std::string> checkpoint, lora, image;
  std::vector<Field> fields;
};

Result<Resolved> resolve_request(Studio& studio, const Job& job) {
  Resolved r{job.request, std::nullopt, std::nullopt, std::nullopt, workflow_fields(job.workflow.graph)};
  // Queuing gave the job its checkpoint by this rule; a stored job without
  // one is given it here the same way.
  if (workflow_kind(job.workflow.id) == WorkflowKind::sdxs && r.request.checkpoint.empty()) {
    TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(studio.store(), "model", read_model));
    TX_ASSIGN_OR_RETURN(r.request.checkpoint, choose_sdxs_checkpoint(studio.store(), models));
  }
  TX_ASSIGN_OR_RETURN(r.checkpoint, resolve_workflow_model(studio, r.request.checkpoint, "checkpoints", std::nullopt));
  if (!r.request.lora.empty()) {
    TX_ASSIGN_OR_RETURN(r.lora, resolve_workflow_model(studio, r.request.lora, "loras", std::nullopt));
  }
  if (!r.request.image.empty()) {
    TX_ASSIGN_OR_RETURN(std::string staged, stage_job_file(studio, job, r.request.image));
    r.image = staged;
  }
  for (const Field& field : r.fields) TX_TRY(stage_job_input(studio, job, field, r.request));
  return r;
}

Status write_receipt(Studio& studio, const Job& job, const json::Value& graph, const json::Value& system) {
  json::Value receipt = json::Value::object();
  receipt["instance"] = job.instance;
  receipt["pid"] = job.pid;
  receipt["prompt"] = graph;
  receipt["system"] = system;
  const fs::path folder = job_folder(studio, job.id);
  TX_TRY(create_dirs(folder));
  // Nothing reads the receipt back (reconciliation goes by the record's
  // submission fields), so it is not flushed: a killed process still
  // leaves it whole.
  return write_file_durably(folder / "execution.json", json::write_indented(receipt, 2),
                            tessarix::fs::AtomicWriteOptions::Flush::none);
}

std::string progress_message(const comfy_ws::AgentProgress& p) {
  std::string text = "ComfyUI 正在执行：" + p.stage;
  if (p.total != 0) text += " " + std::to_string(p.current) + "/" + std::to_string(p.total);
  if (p.total_nodes != 0)
    text += "（已完成节点 " + std::to_string(p.completed_nodes) + "/" + std::to_string(p.total_nodes) + "）";
  return text;
}

// Shows ComfyUI's last report on a running job: the board first, then the
// message, whose write makes the views read the job again.
Status show_progress(Studio& studio, const std::string& id, const std::optional<comfy_ws::AgentProgress>& p) {
  const std::string text = p ? progress_message(*p) : std::string(kJobRunningText);
  if (p) {
    studio.job_progress.put(id, ShownProgress{*p, text});
  } else {
    studio.job_progress.erase(id);
  }
  // Only the message of a running job, which restart recovery replaces: a
  // report lost to a power cut is not missed.
  TX_ASSIGN_OR_RETURN(Job unused, update_job(
                                      studio, id,
                                      [&](Job& j) {
                                        if (j.status == kJobRunning && !j.cancel_requested) j.message = text;
                                      },
                                      Commit::unflushed));
  (void)unused;
  return {};
}

// Follows a running prompt until its outcome is known: on the socket when
// one follows it, else, or as well, by reading its history.
Status follow_prompt(Studio& studio, const Job& job, PromptFollower& socket) {
  using Clock = std::chrono::steady_clock;
  const JobTimings timings = job_timings();
  // Whatever way this ends, no report outlives the run.
  struct Unboard {
    Studio& studio;
    const std::string& id;
    ~Unboard() { studio.job_progress.erase(id); }
  } unboard{studio, job.id};

  bool cancel_sent = false, cancel_confirmed = false, start_stamped = false;
  int failures = 0, absent_passes = 0;
  // After the socket tells of the end, the entry is read again shortly
  // until it is there: ComfyUI files it just after its end message.
  int end_reads = 0;
  constexpr int kEndReads = 50;
  constexpr auto kEndRead = std::chrono::milliseconds(10);
  PromptFollower::News news = socket.wait(Clock::now());
  bool followed = news.connected;
  auto now = Clock::now();
  auto next_pass = now;
  auto next_history = followed ? now + timings.followed_poll : now;
  std::optional<std::optional<comfy_ws::AgentProgress>> unshown;  // a report not yet in the message
  // The first report waits a spacing too: a short run shows none.
  auto shown_at = now;
  auto take = [&](const PromptFollower::News& n) {
    if (followed && (n.dropped || !n.connected)) {
      // Messages may have gone astray while it was down: the history is
      // read at the poll's pace for the rest of the run.
      followed = false;
      next_history = std::min(next_history, Clock::now() + timings.poll);
    }
    if (n.changed) unshown = n.record;
    if (n.ending || n.ended) {
      // The history settles it now; its emptied report is not worth a write.
      unshown.reset();
      if (end_reads == 0) end_reads = 1;
      next_history = Clock::now();
    }
  };
  take(news);
  bool first_pass = true;
  for (;;) {
    now = Clock::now();
    if (now >= next_pass) {
      if (!first_pass && studio.stopping) return mark_job_uncertain(studio, job.id);
      first_pass = false;
      if (!cancel_sent) {
        TX_ASSIGN_OR_RETURN(Job current, load_job(studio, job.id));
        if (current.cancel_requested) {
          TX_ASSIGN_OR_RETURN(cancel_confirmed, cancel_comfy_job(studio, job));
          cancel_sent = true;
        }
      }
      if (!start_stamped) {
        TX_ASSIGN_OR_RETURN(std::optional<std::string> media, studio.store().get("media-api-job", job.id));
        if (media) {
          auto queue = comfy_get_json(studio, job.base, "/queue");
          if (queue.ok() && prompt_is_running(job.remote_id, *queue) == PromptRunning::running) {
            double at = unix_seconds_fraction();
            if (at < 0) return Error("系统时钟早于 1970 年");
            TX_TRY(mark_inference_started(studio, job.id, at));
            start_stamped = true;
          }
        } else {
          start_stamped = true;  // only media-API jobs stamp it
        }
      }
      next_pass = now + timings.poll;
      // A cancel is checked on the history at the pass's pace.
      if (cancel_sent) next_history = std::min(next_history, now);
    }
    if (now >= next_history) {
      auto entry = fetch_comfy_history(studio, job);
      if (!entry.ok()) {
        if (++failures >= 4) return mark_job_uncertain(studio, job.id);
      } else if (entry->is_object()) {
        studio.job_progress.erase(job.id);
        return apply_comfy_history(studio, job, *entry);
      } else {
        failures = 0;
        if (cancel_confirmed) {
          TX_ASSIGN_OR_RETURN(bool gone, fetch_comfy_queue(studio, job));
          if (gone) return mark_job_canceled(studio, job.id);
        } else if (++absent_passes >= timings.lost_check_passes) {
          // A ComfyUI that restarted has lost its queue: the prompt is
          // neither queued nor finished and would be followed for ever.
          absent_passes = 0;
          auto gone = fetch_comfy_queue(studio, job);
          if (gone.ok() && *gone) return mark_job_uncertain(studio, job.id);
        }
      }
      now = Clock::now();
      if (end_reads > 0 && end_reads < kEndReads) {
        ++end_reads;
        next_history = now + kEndRead;
      } else {
        next_history = now + (followed ? timings.followed_poll : timings.poll);
      }
    }
    if (unshown && now >= shown_at + timings.progress_spacing) {
      // A report the store refuses (a full disk) is only not shown: the run
      // is still followed to the end that settles it.
      (void)show_progress(studio, job.id, *unshown);
      unshown.reset();
      shown_at = now;
    }
    auto deadline = std::min(next_pass, next_history);
    if (unshown) deadline = std::min(deadline, shown_at + timings.progress_spacing);
    take(socket.wait(deadline));
  }
}

}  // namespace

std::string missing_node_text(const std::string& node_class) { return "当前环境缺少节点 " + node_class; }

// The list is read once per engine start; the second read is for a job, in
// case the engine loaded node packs since.
Result<std::optional<std::string>> missing_node_class(Studio& studio, const std::string& base,
                                                      const std::string& instance,
                                                      const std::vector<std::string>& classes, bool reread) {
  bool fresh = false;
  {
    std::lock_guard lock(studio.comfy_classes.lock);
    fresh = studio.comfy_classes.instance != instance || studio.comfy_classes.instance.empty();
  }
  if (fresh) TX_TRY(read_node_classes(studio, base, instance));
  auto missing = missing_class(studio, classes);
  if (missing && !fresh && reread) {
    TX_TRY(read_node_classes(studio, base, instance));
    missing = missing_class(studio, classes);
  }
  return missing;
}

JobTimings& job_timings() {
  static JobTimings timings;
  return timings;
}

void set_lipsync_job_runner(LipsyncJobRunner runner) {
  std::lock_guard lock(hooks_mu);
  lipsync_runner = std::move(runner);
}

void set_tela_job_runner(EngineJobRunner runner) {
  std::lock_guard lock(hooks_mu);
  tela_runner = std::move(runner);
}

bool engine_uses_gpu(const json::Value& info) {
  if (!info.is_object()) return true;
  auto it = info.find("cpu");
  return !(it != info.end() && it->is_boolean() && it->get<bool>());
}

Status execute_job(Studio& studio, const std::string& id) {
  // 1. Claim.
  TX_ASSIGN_OR_RETURN(Job job, update_job(studio, id, [](Job& j) {
    if (j.status != kJobQueued) return;
    j.status = kJobPreparing;
    j.message = j.workflow.engine == WorkflowEngine::tela ? "正在加载模型并启动 Tela…" : "准备模型与 ComfyUI";
  }));
  if (job.status != kJobPreparing) return {};

  // 2. The engine lock, for the whole run.
  std::lock_guard engine(studio.operation_lock);

  if (is_lipsync_job(job)) return run_lipsync(studio, job);
  if (job.workflow.engine == WorkflowEngine::tela) {
    EngineJobRunner runner;
    {
      std::lock_guard lock(hooks_mu);
      runner = tela_runner;
    }
    if (!runner) return Error("Tela 引擎尚未提供");
    return runner(studio, job);
  }

  free_gpu_for_comfy(studio);
  TX_ASSIGN_OR_RETURN(json::Value system, make_comfy_run(studio, id));

  TX_ASSIGN_OR_RETURN(RunningComfy comfy, require_comfyui_running(studio));
  job.base = comfy.base;
  job.instance = comfy.instance;
  job.pid = comfy.pid;
  job.remote_id = util::uuid_v4();
  job.prefix = "studio/" + job.id;
  // Connects while the request is resolved and the graph built.
  PromptFollower socket(job.base, job.id, job.remote_id);

  TX_ASSIGN_OR_RETURN(Resolved resolved, resolve_request(studio, job));
  TX_ASSIGN_OR_RETURN(json::Value graph, build_run_graph(job.workflow, resolved.fields, resolved.request,
                                                         job.prefix, resolved.checkpoint, resolved.lora,
                                                         resolved.image));
  TX_TRY(check_nodes(studio, job, graph));
  {
    std::lock_guard lock(studio.comfy_classes.lock);
    const auto& outputs = studio.comfy_classes.outputs;
    socket.plan(comfy_ws::nodes_leading_to_output(graph, [&](std::string_view c) { return outputs.contains(c); }));
  }
  TX_TRY(write_receipt(studio, job, graph, system));

  TX_ASSIGN_OR_RETURN(Job submitted, mark_job_submitting(studio, id, {job.remote_id, job.instance, job.base,
                                                                      job.pid, job.prefix}));
  if (submitted.status == kJobCanceled) return {};

  socket.wait_connected(job_timings().socket_wait);
  auto reply = comfy_post_prompt(studio, job.base, job.id, graph, job.remote_id);
  if (!reply.ok()) return mark_job_uncertain(studio, id);
  if (reply->status == 400) {
    TX_TRY(mark_job_failed(studio, id, reply->body));
    return {};
  }
  if (reply->status < 200 || reply->status > 299) return mark_job_uncertain(studio, id);
  auto body = json::parse(reply->body);
  if (!body.ok() || !body->is_object()) return mark_job_uncertain(studio, id);
  auto pid = body->find("prompt_id");
  if (pid == body->end() || !pid->is_string() || !parse_uuid(pid->get<std::string>()).ok())
    return mark_job_uncertain(studio, id);
  job.remote_id = pid->get<std::string>();
  socket.track(job.remote_id);
  TX_ASSIGN_OR_RETURN(job, mark_job_running(studio, id, job.remote_id, submitted.remote_id));

  if (studio.stopping) return mark_job_uncertain(studio, id);
  return follow_prompt(studio, job, socket);
}

}  // namespace tessarix::studio
