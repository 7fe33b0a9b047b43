/*
 * Takes a Tela job from its settings to its stored outputs. execute_tela_job settles the run
 * settings once, then either renders the shots by command line or gets a server from the Tela slot
 * and sends it an image or video request; each road ends in finish, which writes the final status.
 * The Job passed in is a snapshot, so the stored record is loaded again wherever a cancel or a
 * value written meanwhile matters. An error returns at once and leaves the record in the state it
 * had reached.
 */
#include "studio-core/tela/tela_job.h"

#include "core/util/base64.h"
#include "core/json/reader.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/files/text.h"
#include "studio-core/jobs/result_files.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/tela/tela_engine.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/tela/tela_settings.h"
#include "studio-core/tela/tela_shots.h"
#include "studio-core/tela/tela_video.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// What is left once request, workflow spec and defaults have been weighed against each other. An
// empty optional means that the option is not passed, which leaves the choice to the engine.
struct RunSettings {
  std::string mode;
  std::optional<std::string> checkpoint, lora, vram_budget, step_cache;
  std::map<std::string, std::string> quant;
};

// The values are matched to the fields by position. Several neighbours are optional strings, so
// two of them swapped would still compile.
RunSettings run_settings(const TelaSpec& spec, const RunInputs& r) {
  return {tela_mode(spec.task, r.overrides),
          choose_tela_checkpoint(spec, r),
          choose_tela_lora(spec, r),
          choose_vram_budget(spec.vram_budget, r.vram_budget),
          choose_step_cache(spec.step_cache, r.step_cache),
          spec.quant};
}

// Object, key and type are tested before the value is read. Incomplete information therefore
// counts as a mismatch, and the server is started anew instead of being reused.
bool info_text_is(const json::Value& info, const char* key, const std::string& want) {
  return info.is_object() && info.contains(key) && info[key].is_string() && info[key].get<std::string>() == want;
}

// The result is dropped on purpose: a progress message that cannot be stored must not stop the
// start.
void note(Studio& studio, const std::string& id, const char* message) {
  (void)update_job(studio, id, [&](Job& j) { j.message = message; });
}

// The owner's cancel wins over whatever the road produced.
Status finish(Studio& studio, const std::string& id, std::vector<Asset> outputs, double seconds,
              const char* message) {
  // Loaded again, because the caller's copy dates from before the work and cannot show a cancel
  // asked for since.
  TX_ASSIGN_OR_RETURN(Job now, load_job(studio, id));
  if (tela_cancel_wanted(now)) {
    // A road may already have marked the job canceled itself, and then nothing is written twice.
    // The outputs are not recorded on this path.
    if (now.status != "canceled") TX_TRY(mark_tela_job_canceled(studio, id));
    return {};
  }
  TX_TRY(complete_tela_job(studio, id, std::move(outputs), seconds, message));
  return {};
}

Status run_storyboard(Studio& studio, const Job& job, const TelaSpec& spec, const RunSettings& s) {
  stop_tela_process(studio);  // the render runs its own Tela
  TX_ASSIGN_OR_RETURN(RuntimeSpec runtime, require_tela_runtime(studio));
  TX_ASSIGN_OR_RETURN(std::optional<fs::path> ffmpeg, tela_ffmpeg_folder(studio));
  // Quantisation is not among these settings; the render takes it from the spec, which is passed
  // along with them.
  TelaRenderSettings render{s.checkpoint, s.lora, s.vram_budget, s.step_cache, ffmpeg};
  TX_ASSIGN_OR_RETURN(std::vector<Asset> outputs, render_tela_shots(studio, runtime, job, spec, render));
  TX_ASSIGN_OR_RETURN(Job now, load_job(studio, job.id));
  // The seconds the render recorded stay.
  return finish(studio, job.id, std::move(outputs), now.inference_time.value_or(0), "Tela 多镜头分镜生成完成");
}

// Copied out of the slot while its lock is held, so later steps need not touch a slot that may
// have changed.
struct Server {
  std::string base, instance;
  std::uint32_t pid = 0;
};

// A running server with the job's settings, started when there is none.
Result<Server> ensure_server(Studio& studio, const Job& job, const RunSettings& s) {
  // Held through the whole start, which can take minutes, so that two callers cannot both find the
  // slot empty and launch.
  std::lock_guard slot(studio.tela_process.lock);
  auto& current = studio.tela_process.process;
  // The slot can still hold a process that has ended, so being alive is tested first. The step
  // cache is not compared: a server started with "tea" also serves a job that asks for "taylor".
  bool reuse = current && engine_running(*current) &&
               tela_server_matches(current->stats, s.checkpoint, s.lora, s.vram_budget);
  if (!reuse) {
    // The old engine goes before the new one loads, so the two do not compete for GPU memory. If
    // the start fails, the slot stays empty.
    current.reset();
    TX_ASSIGN_OR_RETURN(RuntimeSpec runtime, require_tela_runtime(studio));
    note(studio, job.id, "正在准备 FFmpeg 并启动 Tela…");
    TX_ASSIGN_OR_RETURN(std::optional<fs::path> ffmpeg, tela_ffmpeg_folder(studio));
    note(studio, job.id, "正在启动 Tela 并加载视频模型（首次冷启动约 1–2 分钟）…");
    TelaServerSettings settings{s.checkpoint, s.lora, s.quant, s.vram_budget, s.step_cache};
    TX_ASSIGN_OR_RETURN(EngineProcess engine, start_tela_server(runtime, studio.data_dir(), studio.store(),
                                                                studio.engine_client(), settings, ffmpeg));
    current = std::move(engine);
  }
  return Server{current->base_url, current->instance_id, static_cast<std::uint32_t>(current->child.pid())};
}

// Sends one request that is answered only at the end, then decodes and stores its pictures in
// order. An empty "data" list is a success without outputs.
Result<std::vector<Asset>> run_images(Studio& studio, const Job& job, const std::string& base,
                                      const RunSettings& s) {
  json::OrderedValue body = tela_image_request(job, s.checkpoint);
  TX_TRY(update_job(studio, job.id, [&](Job& j) {
    j.status = "running";
    j.message = "Tela 正在生成图片";
    j.inference_started_at = tela_wall_seconds();
  }));
  const auto started = Clock::now();
  TelaCancelWatch cancel(studio, job.id);
  http::Request req;
  req.method = "POST";
  req.url = base + "/v1/images/generations";
  req.headers.add("Content-Type", "application/json");
  req.body = json::write(body);
  // Pictures arrive only when all are made, and can be large.
  req.total_timeout = tela_limits().image_request;
  req.max_body_bytes = tela_limits().download_max_bytes;
  req.stop = [&] { return studio.stopping || cancel.requested(); };
  auto reply = studio.engine_client().send(req);
  // A stopped request also arrives here as a failure, so the cause is sorted out in order: the
  // owner's cancel is a success without outputs, a shutdown has its own error, and the rest are
  // request failures.
  if (!reply.ok()) {
    if (cancel.seen()) return std::vector<Asset>{};  // the completion marks the job canceled
    if (studio.stopping) return Error(kTelaStopping);
    return Error("提交 Tela 图片任务失败").because(reply.error());
  }
  // At most 300 bytes of the reply are quoted. The cut can fall inside a multi-byte character,
  // which the lossy decoding tolerates.
  if (reply->status < 200 || reply->status > 299)
    return Error("Tela 图片生成失败")
        .because("HTTP " + std::to_string(reply->status) + " " + decode_utf8_lossy(reply->body.substr(0, 300)));
  auto read = json::parse(reply->body, json::Duplicates::keep_last);
  if (!read.ok()) return Error("解析 Tela 图片响应失败").because(read.error().text());
  json::Value parsed = std::move(*read);
  if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array())
    return Error("Tela 未返回图片数据");
  std::vector<Asset> outputs;
  std::size_t index = 0;
  for (const auto& item : parsed["data"]) {
    if (!item.is_object() || !item.contains("b64_json") || !item["b64_json"].is_string())
      return Error("Tela 图片响应缺少 b64_json");
    auto bytes = util::base64_decode(trim_text(item["b64_json"].get<std::string>()));
    if (!bytes.ok()) return Error("解码 Tela 图片数据失败").because(bytes.error());
    TX_ASSIGN_OR_RETURN(Asset asset,
                        record_output_asset(studio, job.id, "image-" + std::to_string(index++) + ".png", *bytes));
    outputs.push_back(std::move(asset));
  }
  // The time runs from just before the request until the last picture is stored, so decoding and
  // writing are included.
  TX_TRY(record_tela_inference_time(studio, job.id, std::chrono::duration<double>(Clock::now() - started).count()));
  return outputs;
}

}  // namespace

// Without a checkpoint the job accepts whatever weights are loaded. LoRA and budget are stricter:
// not asking for one matches only a server started without it, so a job with no LoRA does not
// reuse a server that has style.safetensors.
bool tela_server_matches(const json::Value& info, const std::optional<std::string>& checkpoint,
                         const std::optional<std::string>& lora, const std::optional<std::string>& vram_budget) {
  if (checkpoint && !info_text_is(info, "studio_checkpoint", *checkpoint)) return false;
  return info_text_is(info, "studio_lora", lora.value_or("")) &&
         info_text_is(info, "studio_vram_budget", vram_budget.value_or(""));
}

json::OrderedValue tela_image_request(const Job& job, const std::optional<std::string>& checkpoint) {
  const RunInputs& r = job.request;
  json::OrderedValue body;
  body["prompt"] = r.prompt;
  // Trimming only decides whether the text is blank; what is sent keeps its spaces.
  if (!trim_text(r.negative).empty()) body["negative_prompt"] = r.negative;
  if (checkpoint) body["model"] = *checkpoint;
  // Both sides are needed: 512 and 384 give "512x384", while 512 and 0 send no size at all.
  if (r.width != 0 && r.height != 0) body["size"] = std::to_string(r.width) + "x" + std::to_string(r.height);
  if (r.steps != 0) body["steps"] = r.steps;
  if (auto seed = parse_tela_seed(job.seed)) body["seed"] = *seed;
  body["response_format"] = "b64_json";
  return body;
}

Status execute_tela_job(Studio& studio, const Job& job) {
  // This check and the one for the spec come before the GPU is freed, so a job that cannot run
  // does not stop other engines.
  TX_TRY(check_tela_requirements());
  if (!job.workflow.tela) return Error("Tela 工作流缺少运行规格");
  const TelaSpec& spec = *job.workflow.tela;
  free_gpu_for_tela(studio);
  const RunSettings s = run_settings(spec, job.request);
  // A cancel asked for while the job waited ends it before any engine work.
  TX_ASSIGN_OR_RETURN(Job waiting, load_job(studio, job.id));
  if (tela_cancel_wanted(waiting)) return finish(studio, job.id, {}, 0, "");
  if (!valid_tela_shots(job.request).empty()) return run_storyboard(studio, job, spec, s);

  TX_ASSIGN_OR_RETURN(Server server, ensure_server(studio, job, s));
  TX_ASSIGN_OR_RETURN(Job started, load_job(studio, job.id));
  // Asked again because loading the weights may have taken minutes since the last look.
  if (tela_cancel_wanted(started)) return finish(studio, job.id, {}, 0, "");
  // Address and process are stored before anything is submitted, so reconcile_tela_job can still
  // find the engine if the run is cut short.
  TX_TRY(update_job(studio, job.id, [&](Job& j) {
    j.base = server.base;
    j.instance = server.instance;
    j.pid = server.pid;
    j.status = "submitting";
    j.message = "正在提交给 Tela";
  }));
  const auto clock = Clock::now();
  std::vector<Asset> outputs;
  if (spec.task.size() == 3 && is_tela_image_task(spec.task)) {
    TX_ASSIGN_OR_RETURN(outputs, run_images(studio, job, server.base, s));
  } else {
    // The job passed in lacks the address, instance and pid just written, so the video road gets a
    // fresh copy.
    TX_ASSIGN_OR_RETURN(Job now, load_job(studio, job.id));
    TX_ASSIGN_OR_RETURN(outputs, run_tela_video_job(studio, now, server.base, spec, s.checkpoint.value_or("")));
  }
  return finish(studio, job.id, std::move(outputs), std::chrono::duration<double>(Clock::now() - clock).count(),
                "Tela 生成完成");
}

}  // namespace tessarix::studio
