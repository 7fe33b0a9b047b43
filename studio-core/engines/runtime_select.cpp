#include "studio-core/engines/runtime_select.h"

#include "platform/process/process.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/engines/comfy_selfcheck.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {

namespace {

struct ProgramCheck {
  bool started = false;
  bool passed = false;
  std::string start_error;
  std::string err;
};

// `program <arg>` with empty input and captured output, under a time limit:
// a program that hangs fails its check instead of holding the studio.
ProgramCheck run_check(const fs::path& program, const char* arg) {
  platform::ProcessOptions o;
  o.program = program;
  o.args = {arg};
  platform::RunLimits limits;
  limits.timeout = probe_limits().version_run;
  auto run = platform::run_process(o, limits);
  ProgramCheck check;
  if (!run.ok()) {
    check.start_error = run.error().chain();
    return check;
  }
  check.started = true;
  check.err = decode_utf8_lossy(run->err);
  if (run->timed_out) {
    check.err = "等待 " + program.filename().string() + " " + arg + " 超时";
  } else {
    check.passed = run->status && run->status->success();
  }
  return check;
}

// The ComfyUI the switch replaced, started again from the runtime still on
// record, so that a failed switch leaves the worker its engine.
void restore_previous_comfy(Studio& studio, bool cpu, const std::optional<fs::path>& ffmpeg) {
  auto previous = active_runtime(studio.store(), kEngineComfy);
  if (!previous.ok() || !*previous || studio.stopping) return;
  auto engine = launch_comfyui(**previous, studio, studio.engine_client(), cpu, ffmpeg);
  if (!engine.ok()) return;
  std::lock_guard lock(studio.comfy_process.lock);
  studio.comfy_process.process = std::move(engine).value();
}

Status activate_comfy(Studio& studio, const RuntimeSpec& spec) {
  bool was_running = false, cpu = false;
  {
    std::lock_guard lock(studio.comfy_process.lock);
    auto& current = studio.comfy_process.process;
    was_running = current && engine_running(*current);
    cpu = comfy_start_on_cpu(false, current);
  }
  // Every running engine goes first, freeing the GPU.
  stop_tela_process(studio);
  stop_slot_engine(studio.llama_process);
  stop_slot_engine(studio.comfy_process);
  auto found = ensure_ffmpeg(studio);
  const std::optional<fs::path> ffmpeg = found.ok() ? std::optional<fs::path>(*found) : std::nullopt;
  Status failed;
  {
    auto engine = launch_comfyui(spec, studio, studio.engine_client(), cpu, ffmpeg);
    if (!engine.ok()) failed = engine.error();
    else if (spec.managed) failed = selfcheck_comfyui(studio, *engine);  // a failure drops the candidate
    if (failed.ok()) {
      std::lock_guard lock(studio.comfy_process.lock);
      studio.comfy_process.process = std::move(engine).value();
      return {};
    }
  }  // the candidate has ended before the old engine comes back
  if (was_running) restore_previous_comfy(studio, cpu, ffmpeg);
  return failed;
}

}  // namespace

Status activate_runtime(Studio& studio, std::string_view engine, const RuntimeSpec& spec) {
  std::lock_guard operation(studio.operation_lock);
  TX_ASSIGN_OR_RETURN(bool busy, has_engine_bound_jobs(studio.store()));
  if (busy) return Error("请等待正在执行或待确认的任务结束");
  if (engine == kEngineTela) {
    ProgramCheck check = run_check(spec.program, "--help");
    if (!check.started) return Error("无法执行 tela 程序").because(check.start_error);
    if (!check.passed) return Error("tela 自检失败：" + check.err);
    stop_tela_process(studio);
  } else if (engine == kEngineComfy) {
    TX_TRY(activate_comfy(studio, spec));
  } else {
    ProgramCheck check = run_check(spec.program, "--version");
    if (!check.started) return Error("无法检测 llama-server").because(check.start_error);
    if (!check.passed) return Error("llama-server 版本检查失败");
    stop_slot_engine(studio.llama_process);
  }
  TX_TRY(put_record(studio.store(), runtime_kind(engine), spec.id, spec, write_runtime_spec));
  TX_TRY(put_record(studio.store(), kRuntimeActiveKind, engine, spec, write_runtime_spec));
  return {};
}

Result<RuntimeSpec> set_engine_runtime(Studio& studio, std::string_view engine, const fs::path& path) {
  std::optional<RuntimeSpec> spec;
  if (engine == kEngineTela) {
    TX_ASSIGN_OR_RETURN(spec, resolve_tela_program(path, false));
  } else if (engine == kEngineComfy) {
    // The owner chose this folder, so the system's python3 will do for it.
    auto checked = validate_comfyui_dir(path, false, std::nullopt, PythonFallback::system);
    if (checked.ok()) {
      spec = std::move(checked).value();
    } else {
      spec = probe_comfy_install(studio, path);
      if (!spec) spec = probe_comfy_install(studio, path / "ComfyUI");
      // The system's reason alone ("No such file or directory") tells the
      // owner nothing about what was wrong with the choice.
      if (!spec) return Error("所选目录不是可用的 ComfyUI").because(checked.error());
    }
  } else if (engine == kEngineLlama) {
    TX_ASSIGN_OR_RETURN(spec, validate_llama_server_program(path, false));
  } else {
    return Error("未知引擎");
  }
  TX_TRY(activate_runtime(studio, engine, *spec));
  return *spec;
}

Status use_runtime_version(Studio& studio, std::string_view engine, std::string_view id) {
  if (engine != kEngineComfy && engine != kEngineLlama && engine != kEngineTela) return Error("未知引擎");
  TX_ASSIGN_OR_RETURN(auto spec, get_record<RuntimeSpec>(studio.store(), runtime_kind(engine), id, read_runtime_spec));
  if (!spec) return Error("版本已不可用");
  return activate_runtime(studio, engine, *spec);
}

Result<std::optional<RuntimeSpec>> detect_engines(Studio& studio) { return detect_comfy(studio); }

Result<bool> studio_idle_probe(Studio& studio) {
  if (studio.install_hold) return false;
  TX_ASSIGN_OR_RETURN(bool busy, has_active_jobs(studio.store()));
  return !busy;
}

}  // namespace tessarix::studio
