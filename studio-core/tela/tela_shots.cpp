/*
 * Renders a storyboard by running the Tela command line once for all shots. The valid shots are
 * written to shots.json in a folder of the job's own, the arguments point the program at that file
 * and at output.mp4 beside it, and the job is marked running before the process starts. The run
 * ends by itself, at the time limit, or when the studio stops or the job is canceled. A good
 * output is recorded as an asset before the folder is deleted; failures return earlier and leave
 * the folder behind.
 */
#include "studio-core/tela/tela_shots.h"

#include "core/fs/atomic_write.h"
#include "core/fs/folders.h"
#include "core/fs/read_file.h"
#include "studio-core/jobs/result_files.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/files/text.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/tela/tela_engine.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/tela/tela_settings.h"
#include "studio-core/tela/tela_video.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> first_nonblank_line(std::string_view text) {
  // Blank lines are skipped, but the line found is returned untrimmed.
  for (auto line : split_lines(text))
    if (!trim_text(line).empty()) return std::string(line);
  return std::nullopt;
}

}  // namespace

// Reconciliation uses this same filter to tell a storyboard job from others, so a change here also
// changes how open jobs are settled. Prompts are copied as typed and trimmed only when written to
// JSON.
std::vector<TelaShot> valid_tela_shots(const RunInputs& request) {
  std::vector<TelaShot> out;
  for (const auto& s : request.shots)
    if (!trim_text(s.prompt).empty()) out.push_back(s);
  return out;
}

json::Value tela_shots_json(const std::vector<TelaShot>& shots) {
  json::Value out = json::Value::array();
  for (const auto& s : shots) {
    json::Value shot = json::Value::object();
    if (s.chain) shot["chain"] = true;
    // Counts under 5 are left out, not raised: 4 writes no "frames" key, 5 writes 5.
    if (s.frames && *s.frames >= 5) shot["frames"] = *s.frames;
    shot["prompt"] = trim_text(s.prompt);
    // A blank or unreadable seed leaves the key out, so the shot carries no seed of its own.
    if (auto seed = parse_tela_seed(trim_text(s.seed))) shot["seed"] = *seed;
    out.push_back(std::move(shot));
  }
  return out;
}

fs::path tela_shots_dir(const fs::path& data_dir, const std::string& job_id) {
  return data_dir / "state" / "tela-shots" / job_id;
}

std::vector<std::string> tela_render_args(const fs::path& dir, const Job& job, const TelaSpec& spec,
                                          const TelaRenderSettings& s) {
  const RunInputs& r = job.request;
  std::vector<std::string> a{"render", "--shots", (dir / "shots.json").string(), "-o", (dir / "output.mp4").string()};
  // Each side falls back separately: width 0 with height 480 gives "1280x480".
  a.insert(a.end(), {"--size", std::to_string(r.width == 0 ? 1280 : r.width) + "x" +
                                   std::to_string(r.height == 0 ? 704 : r.height)});
  append_tela_model_args(a, TelaServerSettings{s.checkpoint, s.lora, spec.quant, s.vram_budget, s.step_cache});
  if (spec.spark) a.insert(a.end(), {"--spark", "on"});
  a.insert(a.end(), {"--audio", choose_tela_audio(spec, r)});
  // This is the seed for the whole run, taken from the job; shot seeds travel in shots.json.
  if (auto seed = parse_tela_seed(job.seed)) a.insert(a.end(), {"--seed", std::to_string(*seed)});
  if (std::string f = trim_text(r.first_frame); !f.empty()) a.insert(a.end(), {"--first-frame", f});
  if (std::string l = trim_text(r.last_frame); !l.empty()) a.insert(a.end(), {"--last-frame", l});
  // All three kinds share the one flag, in the order images, videos, audios.
  for (const auto* list : {&r.ref_images, &r.ref_videos, &r.ref_audios})
    for (const auto& p : *list)
      if (std::string t = trim_text(p); !t.empty()) a.insert(a.end(), {"--ref", t});
  return a;
}

Result<std::vector<Asset>> render_tela_shots(Studio& studio, const RuntimeSpec& runtime, const Job& job,
                                             const TelaSpec& spec, const TelaRenderSettings& settings) {
  std::vector<TelaShot> shots = valid_tela_shots(job.request);
  if (shots.empty()) return Error("多镜头分镜至少需要填写 1 个有效镜头提示词");
  const fs::path dir = tela_shots_dir(studio.data_dir(), job.id);
  TX_TRY(tessarix::fs::make_folders(dir));
  // Invalid UTF-8 in a prompt is replaced, where the default handler would throw.
  std::string text = tela_shots_json(shots).dump(2, ' ', false, json::Value::error_handler_t::replace);
  TX_TRY(tessarix::fs::write_file_atomic(dir / "shots.json", text));

  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  TX_TRY(sync_tela_model_view(studio.store()));
  platform::ProcessOptions command;
  command.program = runtime.program;
  command.cwd = runtime.root;
  command.args = tela_render_args(dir, job, spec, settings);
  add_tela_environment(command, roots.models, settings.extra_path);

  const double wall = tela_wall_seconds();
  // The duration is taken from the steady clock, so a change of system time cannot distort it.
  const auto started = Clock::now();
  TX_TRY(update_job(studio, job.id, [&](Job& j) {
    j.status = "running";
    j.message = "Tela 正在渲染 " + std::to_string(shots.size()) + " 个分镜镜头…";
    j.inference_started_at = wall;
  }));

  TelaCancelWatch cancel(studio, job.id);
  platform::RunLimits limits;
  limits.timeout = tela_limits().render_total;
  // Polled during the run; either condition ends the process.
  limits.should_stop = [&] { return studio.stopping.load() || cancel.requested(); };
  auto run = platform::run_process(command, limits);
  if (!run.ok()) return Error("启动 Tela CLI 分镜渲染失败").because(run.error());
  // Tested before the timeout and exit status, because a run stopped by a cancel would otherwise
  // be reported as a failure. The empty list is not an error: the record already says canceled.
  if (cancel.seen()) {
    TX_TRY(mark_tela_job_canceled(studio, job.id));
    return std::vector<Asset>{};
  }
  if (run->timed_out) return Error("Tela 分镜渲染超时");
  if (!run->status) return Error("Tela 分镜渲染已中止");
  if (!run->status->success()) {
    // The message prefers the first non-blank line of stderr, then of stdout, then a fixed text.
    std::string detail = first_nonblank_line(decode_utf8_lossy(run->err))
                             .value_or(first_nonblank_line(decode_utf8_lossy(run->out)).value_or("Tela 分镜渲染退出异常"));
    return Error("Tela 分镜渲染失败：" + detail);
  }
  const fs::path output = dir / "output.mp4";
  std::error_code ec;
  // symlink_status does not follow links, so a link at this path is refused, as is a missing file.
  if (!fs::is_regular_file(fs::symlink_status(output, ec))) return Error("Tela 分镜渲染未生成输出视频");
  std::optional<std::string> video = tessarix::fs::read_whole_file(output);
  if (!video) return Error("读取分镜视频输出失败").because(output.string());
  TX_ASSIGN_OR_RETURN(Asset asset, record_output_asset(studio, job.id, "video.mp4", *video));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Runs only once the asset is recorded, since this folder holds the rendered file. A failed
  // delete is ignored and does not cost the job its result.
  fs::remove_all(dir, ec);
  TX_TRY(record_tela_inference_time(studio, job.id, seconds));
  return std::vector<Asset>{std::move(asset)};
}

}  // namespace tessarix::studio
