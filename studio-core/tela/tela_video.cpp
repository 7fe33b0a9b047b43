/*
 * Renders one video through the engine's HTTP API and keeps the stored job up to date along the
 * way. run_tela_video_job builds a multipart form from the request, submits it, polls the task,
 * downloads the video, stores it as an asset and then deletes the task. The job record is the
 * shared state: progress is written to it, and the owner's cancel is read from it by the poll loop
 * and, during the download, by TelaCancelWatch. A finished run leaves the job at "running";
 * complete_tela_job sets "succeeded".
 */
#include "studio-core/tela/tela_video.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <thread>

#include "core/json/value.h"
#include "core/json/reader.h"
#include "studio-core/files/result_format.h"
#include "studio-core/files/text.h"
#include "studio-core/jobs/result_files.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/tela/tela_engine.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/tela/tela_settings.h"

namespace tessarix::studio {

namespace {

using Clock = std::chrono::steady_clock;

// Modes that get the sampler "euler" and the shift "6/3" when the workflow leaves them blank.
bool frame_mode(const std::string& m) { return m == "t2v" || m == "i2v" || m == "fl2v" || m == "fl2va"; }
bool image_sized_mode(const std::string& m) { return m == "i2v" || m == "fl2v" || m == "fl2va"; }
bool ref_mode(const std::string& m) { return m == "ref2v" || m == "ref2va"; }

std::string first_of(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    std::string v = trim_text(*t);
    if (!v.empty()) return v;
  }
  return "";
}

// The shortest text that reads back as `v`, never with an exponent.
std::string plain_number(double v) {
  // Fixed notation can need over 300 characters for the largest and smallest doubles; 400 holds
  // any finite value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Gives no size for a file that fails the format check or reports a zero side, so video_size can
// divide by the shorter side.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(const std::string& path) {
  std::filesystem::path p(path);
  auto format = verify_result_format(p, p.filename().string());
  if (!format.ok() || !format->width || !format->height || *format->width == 0 || *format->height == 0)
    return std::nullopt;
  return std::pair{*format->width, *format->height};
}

std::optional<std::string> video_size(const std::string& mode, const RunInputs& r) {
  std::optional<std::string> requested;
  if (r.width != 0 && r.height != 0) requested = std::to_string(r.width) + "x" + std::to_string(r.height);
  if (!image_sized_mode(mode)) return requested;
  std::string picture = first_of({&r.first_frame, &r.image, &r.last_frame});
  if (picture.empty()) return requested;
  auto size = picture_size(picture);
  if (!size) return requested;
  // Here the request only picks the bounds: 832x480 has a short side under 561 and selects 480 by
  // 896, while 1280x720 or no size selects 704 by 1280.
  const double small_target =
      r.width != 0 && r.height != 0 && std::min(r.width, r.height) < 561 ? 480.0 : 704.0;
  const double long_target = small_target == 480.0 ? 896.0 : 1280.0;
  const double w = size->first, h = size->second;
  // The smaller ratio keeps both sides within their bounds before rounding. Small pictures are
  // enlarged: 512x512 scales by 1.375 to 704x704.
  const double scale = std::min(small_target / std::min(w, h), long_target / std::max(w, h));
  // Sides are multiples of 16 and at least 256. A 100x4000 picture scales by 0.32 to 32 by 1280,
  // and the 32 is then raised to 256.
  auto side = [&](double s) {
    return 16 * std::max<long long>(16, std::llround(s * scale / 16.0));
  };
  return std::to_string(side(w)) + "x" + std::to_string(side(h));
}

std::string content_type_of(const std::filesystem::path& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
      {".gif", "image/gif"},  {".bmp", "image/bmp"},  {".mp4", "video/mp4"},   {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},
      {".flac", "audio/flac"}, {".ogg", "audio/ogg"}, {".m4a", "audio/mp4"},  {".opus", "audio/opus"}};
  std::string ext = ascii_lower(path.extension().string());
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

// Quotes at most 300 bytes of the reply. The cut counts bytes and may split a UTF-8 character,
// hence the lossy decoding.
Error refused(const char* text, const http::Response& r) {
  return Error(text).because("HTTP " + std::to_string(r.status) + " " + decode_utf8_lossy(r.body.substr(0, 300)));
}

// One JSON reply of the engine, or the request's error texts.
Result<json::Value> engine_json(const http::Client& client, const http::Request& req, const char* not_sent,
                                const char* not_ok, const char* not_json) {
  auto reply = client.send(req);
  if (!reply.ok()) return Error(not_sent).because(reply.error());
  if (reply->status >= 400) return refused(not_ok, *reply);
  auto body = json::parse(reply->body, json::Duplicates::keep_last);
  if (!body.ok()) return Error(not_json).because(body.error().text());
  return body;
}

void delete_task(const http::Client& client, const std::string& url) {
  http::Request req;
  req.method = "DELETE";
  req.url = url;
  (void)client.send(req);
}

bool progress_value(const json::Value& reply, std::uint64_t& out) {
  if (!reply.is_object() || !reply.contains("progress")) return false;
  auto p = json::as_u64(reply["progress"]);
  if (!p) return false;
  out = *p;
  return true;
}

// An empty result stands for a missing or non-string status; the poll loop treats it as still in
// progress.
std::string status_of(const json::Value& reply) {
  if (reply.is_object() && reply.contains("status") && reply["status"].is_string())
    return reply["status"].get<std::string>();
  return "";
}

// Downloads the finished video: a long limit in all, a short one while no
// byte arrives, and the owner's cancel.
Result<std::string> download_video(Studio& studio, const std::string& job_id, const std::string& url,
                                   bool& canceled) {
  TelaCancelWatch cancel(studio, job_id);
  // The clock starts before the request is sent, so waiting for the first byte falls under the
  // stall limit too.
  auto last_byte = Clock::now();
  std::uint64_t last_done = 0;
  bool stalled = false;
  http::Request req;
  req.url = url;
  req.total_timeout = tela_limits().download_total;
  req.max_body_bytes = tela_limits().download_max_bytes;
  req.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
    if (done != last_done) {
      last_done = done;
      last_byte = Clock::now();
    }
  };
  req.stop = [&] {
    // The flag outlives the transfer so that the error below can name the stall. Once it is set,
    // the job is no longer read for a cancel.
    if (Clock::now() - last_byte > tela_limits().download_stall) stalled = true;
    return stalled || studio.stopping || cancel.requested();
  };
  auto reply = studio.engine_client().send(req);
  if (!reply.ok()) {
    // seen() does not read the job again: only a cancel that stop itself noticed turns the failed
    // transfer into a cancel. The empty string is then no video, so the caller must test canceled
    // first.
    if (cancel.seen()) {
      canceled = true;
      return std::string();
    }
    if (stalled) return Error("下载 Tela 生成的视频失败").because("no data for too long");
    auto kind = http::kind_of(reply.error());
    if (kind == http::ErrorKind::kInterrupted || kind == http::ErrorKind::kTooLarge)
      return Error("读取视频流失败").because(reply.error());
    return Error("下载 Tela 生成的视频失败").because(reply.error());
  }
  if (reply->status >= 400) return refused("Tela 视频内容拉取失败", *reply);
  return std::move(reply->body);
}

}  // namespace

double tela_wall_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double s = std::chrono::duration<double>(since).count();
  return s > 0 ? s : 0;
}

bool tela_cancel_wanted(const Job& job) { return job.cancel_requested || job.status == "canceled"; }

bool TelaCancelWatch::requested() {
  if (seen_) return true;
  auto now = Clock::now();
  // A default last_ means that no check was made yet, so the first call reads the job at once.
  if (last_ != Clock::time_point{} && now - last_ < tela_limits().cancel_check) return false;
  last_ = now;
  // Only the missing-job error counts as a cancel. Any other load failure leaves seen_ false, and
  // the job is read again after the interval.
  auto job = load_job(studio_, id_);
  // A job that vanished has nobody waiting for its result.
  seen_ = !job.ok() ? job.error().text() == kJobMissingText : tela_cancel_wanted(*job);
  return seen_;
}

// Text fields are appended in a fixed order and names may repeat: each engine option is its own
// "options" field, and overrides follow without replacing earlier fields. Files are only listed
// here; run_tela_video_job refuses those it cannot open.
Result<TelaVideoForm> build_tela_video_form(const TelaSpec& spec, const RunInputs& r, const std::string& seed,
                                            const std::string& model) {
  // The limits hold in every mode and count blank entries too, so ten empty image paths are
  // refused even for t2v.
  if (r.ref_images.size() > 9) return Error("参考生视频最多支持 9 张参考图");
  if (r.ref_videos.size() > 3) return Error("参考生视频最多支持 3 个参考视频");
  if (r.ref_audios.size() > 3) return Error("参考生视频最多支持 3 段参考音频");
  const std::string mode = tela_mode(spec.task, r.overrides);
  TelaVideoForm form;
  auto text = [&](std::string name, std::string value) { form.texts.emplace_back(std::move(name), std::move(value)); };

  text("prompt", r.prompt);
  if (std::string neg = trim_text(r.negative); !neg.empty()) text("negative_prompt", neg);
  std::optional<std::string> chosen_model;
  if (!model.empty()) chosen_model = model;
  else chosen_model = choose_tela_checkpoint(spec, r);
  if (chosen_model) text("model", *chosen_model);
  if (auto size = video_size(mode, r)) text("size", *size);
  // A request value of 0 still hides the workflow's count: 81 in the workflow with 0 in the
  // request sends no frames field.
  std::optional<std::uint32_t> frames = r.frames ? r.frames : spec.frames;
  if (frames && *frames != 0) text("frames", std::to_string(*frames));
  if (r.steps != 0) text("steps", std::to_string(r.steps));
  // Seed text that does not parse is left out, not refused: "+0042" sends 42, " 5" sends nothing.
  if (auto s = parse_tela_seed(seed)) text("seed", std::to_string(*s));
  text("audio", choose_tela_audio(spec, r));
  std::string sampler = trim_text(spec.sampler);
  if (sampler.empty() && frame_mode(mode)) sampler = "euler";
  if (!sampler.empty()) text("sampler", sampler);
  if (spec.cfg) text("cfg", plain_number(*spec.cfg));
  std::string shift = trim_text(spec.shift);
  if (shift.empty() && frame_mode(mode)) shift = "6/3";
  if (!shift.empty()) text("options", "shift=" + shift);
  if (std::string knots = trim_text(spec.knots); !knots.empty()) text("options", "knots=" + knots);
  if (spec.spark) text("options", "spark=on");
  if (auto cache = choose_step_cache(spec.step_cache, r.step_cache)) text("options", "step-cache=" + *cache);
  if (auto budget = choose_vram_budget(spec.vram_budget, r.vram_budget)) text("options", "vram-budget=" + *budget);
  // The part after the last dot becomes the field name: "7.list" is sent as list, while "x." has
  // no name left and is skipped. Strings go as they are, other values as JSON text.
  for (const auto& [key, value] : r.overrides) {
    auto dot = key.rfind('.');
    std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    if (name.empty() || name == "mode" || name == "lora" || name == "quant") continue;
    text(name, value.is_string() ? value.get<std::string>() : json::write(value));
  }

  auto file = [&](std::string name, const std::string& path) { form.files.emplace_back(std::move(name), path); };
  std::string image = trim_text(r.image), first = trim_text(r.first_frame), last = trim_text(r.last_frame);
  if (mode == "i2v") {
    std::string f = first.empty() ? image : first;
    if (f.empty()) return Error("图生视频需要选择一张首帧图片");
    file("first_frame", f);
  } else if (mode == "fl2v" || mode == "fl2va") {
    // Either end is enough here, unlike in i2v. image stands in for a blank first frame but not
    // for the last.
    std::string f = first.empty() ? image : first;
    if (f.empty() && last.empty()) return Error("首尾帧生视频请至少选择首帧或尾帧图片");
    if (!f.empty()) file("first_frame", f);
    if (!last.empty()) file("last_frame", last);
  } else if (ref_mode(mode)) {
    std::vector<std::string> refs;
    for (const auto& p : r.ref_images)
      if (std::string t = trim_text(p); !t.empty()) refs.push_back(t);
    // image replaces only an empty reference image list, so it is added even when videos or audio
    // are present, and ahead of them.
    if (refs.empty() && !image.empty()) refs.push_back(image);
    for (const auto* list : {&r.ref_videos, &r.ref_audios})
      for (const auto& p : *list)
        if (std::string t = trim_text(p); !t.empty()) refs.push_back(t);
    if (refs.empty()) return Error("参考生视频请至少添加 1 项参考图、参考视频或参考音频");
    for (const auto& p : refs) file("ref", p);
  } else if (!image.empty()) {
    file("ref", image);
  }
  return form;
}

// An empty error string is returned as it is, not as nothing, so value_or in the poll loop does
// not replace it.
std::optional<std::string> tela_failure_text(const json::Value& reply) {
  if (!reply.is_object() || !reply.contains("error")) return std::nullopt;
  const auto& e = reply["error"];
  if (e.is_string()) return e.get<std::string>();
  if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  return std::nullopt;
}

Result<Job> mark_tela_job_canceled(Studio& studio, const std::string& id) {
  return update_job(studio, id, [](Job& j) {
    j.status = "canceled";
    j.message = "已取消 Tela 渲染任务";
  });
}

Result<Job> record_tela_inference_time(Studio& studio, const std::string& id, double seconds) {
  return update_job(studio, id, [&](Job& j) { j.inference_time = seconds; });
}

Result<Job> complete_tela_job(Studio& studio, const std::string& id, std::vector<Asset> outputs, double seconds,
                              const std::string& message) {
  return update_job(studio, id, [&](Job& j) {
    j.outputs = std::move(outputs);
    j.inference_time = seconds;
    j.status = "succeeded";
    j.message = message;
  });
}

Result<std::vector<Asset>> run_tela_video_job(Studio& studio, const Job& job, const std::string& base,
                                              const TelaSpec& spec, const std::string& model) {
  TX_ASSIGN_OR_RETURN(TelaVideoForm form, build_tela_video_form(spec, job.request, job.seed, model));
  http::Multipart body;
  for (auto& [name, value] : form.texts) body.field(name, value);
  for (auto& [name, path] : form.files) {
    // Opened once up front so that an unreadable file is named in the error before anything is
    // submitted.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return Error("读取参考素材失败：" + path.string()).because("the file cannot be opened");
    body.file_path(name, path, content_type_of(path));
  }
  const double inference_start = tela_wall_seconds();
  const http::Client& client = studio.engine_client();

  http::Request submit;
  submit.method = "POST";
  submit.url = base + "/v1/videos";
  submit.multipart = std::move(body);
  // Reference videos can be large; the upload gets the image request's room.
  submit.total_timeout = tela_limits().image_request;
  TX_ASSIGN_OR_RETURN(json::Value created, engine_json(client, submit, "提交 Tela 视频任务失败",
                                                       "Tela 拒绝了视频任务", "解析 Tela 视频提交响应失败"));
  // An empty id would make task_url end at "/v1/videos/" and name no task.
  if (!created.is_object() || !created.contains("id") || !created["id"].is_string() ||
      created["id"].get<std::string>().empty())
    return Error("Tela 未返回视频任务 ID");
  const std::string task = created["id"].get<std::string>();
  const std::string task_url = base + "/v1/videos/" + task;

  // The id is saved before the first poll, so a run that ends with kTelaStopping leaves the job
  // tied to its engine task.
  TX_TRY(update_job(studio, job.id, [&](Job& j) {
    j.remote_id = task;
    j.status = "running";
    j.message = "Tela 正在渲染视频";
    j.inference_started_at = inference_start;
  }));
  const auto poll_start = Clock::now();
  json::Value reply;
  for (;;) {
    // Loaded afresh each round, because job is a copy from before the run and a cancel is written
    // to the store. The check comes before the status query, so a cancel wins over a task that
    // finished during the wait.
    TX_ASSIGN_OR_RETURN(Job now, load_job(studio, job.id));
    if (tela_cancel_wanted(now)) {
      delete_task(client, task_url);
      TX_TRY(mark_tela_job_canceled(studio, job.id));
      return std::vector<Asset>{};
    }
    // Closing the studio leaves the task to be settled after the next start.
    if (studio.stopping) return Error(kTelaStopping);
    http::Request query;
    query.url = task_url;
    TX_ASSIGN_OR_RETURN(reply, engine_json(client, query, "查询 Tela 视频任务状态失败", "Tela 状态查询异常",
                                           "解析 Tela 任务状态失败"));
    std::string status = status_of(reply);
    if (status == "completed" || status == "succeeded") break;
    if (status == "failed" || status == "error" || status == "canceled" || status == "cancelled")
      return Error(tela_failure_text(reply).value_or("Tela 视频渲染失败"));
    std::uint64_t progress = 0;
    std::string message = progress_value(reply, progress) && progress > 0
                              ? "Tela 渲染中 · " + std::to_string(progress) + "%"
                              : "Tela 排队或加载模型中";
    (void)update_job(studio, job.id, [&](Job& j) { j.message = message; });
    std::this_thread::sleep_for(tela_limits().video_poll);
  }

  // Measured before the download, so that its time is not counted. A numeric elapsed_s in the last
  // reply takes precedence over this polling time.
  double seconds = std::chrono::duration<double>(Clock::now() - poll_start).count();
  if (reply.contains("elapsed_s") && reply["elapsed_s"].is_number()) seconds = reply["elapsed_s"].get<double>();
  bool canceled = false;
  TX_ASSIGN_OR_RETURN(std::string video, download_video(studio, job.id, task_url + "/content", canceled));
  if (canceled) {
    delete_task(client, task_url);
    TX_TRY(mark_tela_job_canceled(studio, job.id));
    return std::vector<Asset>{};
  }
  // The engine's copy is deleted only after the asset is stored; a failed store returns first and
  // leaves the task in place.
  TX_ASSIGN_OR_RETURN(Asset asset, record_output_asset(studio, job.id, "video.mp4", video));
  delete_task(client, task_url);
  TX_TRY(record_tela_inference_time(studio, job.id, seconds));
  return std::vector<Asset>{std::move(asset)};
}

}  // namespace tessarix::studio
