/*
 * Adapts the free engine functions to the `StudioServices` interface for one bound studio. Most
 * calls forward directly; running a program for its version and self-checking a candidate add
 * their own process handling. The adapter keeps no state beyond the studio reference, so engine
 * slots and limits are the shared ones.
 */
#include "studio-core/engines/engine_services.h"

#include "platform/process/process.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/engines/comfy_selfcheck.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace {

class EngineServices : public StudioServices {
 public:
  explicit EngineServices(Studio& studio) : studio_(studio) {}

  void stop_comfy() override { stop_slot_engine(studio_.comfy_process); }
  void stop_llama() override { stop_slot_engine(studio_.llama_process); }
  // The `studio::` qualifier is needed here and below: the member hides the free function of the
  // same name, and an unqualified call would find the member.
  Result<RuntimeSpec> validate_llama_server_program(const fs::path& program, bool managed) override {
    return studio::validate_llama_server_program(program, managed);
  }
  Result<RuntimeSpec> validate_comfyui_dir(const fs::path& dir, bool managed) override {
    return studio::validate_comfyui_dir(dir, managed);
  }
  // A non-zero exit is a value for the caller to judge, so a program that exits with 3 gives 3.
  // Errors are kept for a program that could not be run or gave no exit status in time.
  Result<int> run_version(const fs::path& program) override {
    platform::ProcessOptions o;
    o.program = program;
    o.args = {"--version"};
    platform::RunLimits limits;
    limits.timeout = probe_limits().version_run;
    TX_ASSIGN_OR_RETURN(platform::RunOutput run, platform::run_process(o, limits));
    if (!run.status) return Error("等待 " + program.filename().string() + " --version 超时");
    return run.status->code;
  }
  Result<std::optional<fs::path>> ensure_ffmpeg() override {
    TX_ASSIGN_OR_RETURN(fs::path dir, studio::ensure_ffmpeg(studio_));
    // A failure has already returned as an error, so the optional is filled whenever the result is
    // ok.
    return std::optional<fs::path>(std::move(dir));
  }
  Status selfcheck_comfyui(const RuntimeSpec& spec, const std::optional<fs::path>& ffmpeg) override {
    // The candidate is dropped, and so stopped, on every way out.
    TX_ASSIGN_OR_RETURN(EngineProcess candidate,
                        launch_comfyui(spec, studio_, studio_.engine_client(), false, ffmpeg));
    return studio::selfcheck_comfyui(studio_, candidate);
  }
  std::vector<std::string> workflow_model_refs(const Workflow& workflow,
                                               const std::vector<Model>& models) override {
    return collect_workflow_model_refs(studio_.store(), workflow, models);
  }

 private:
  Studio& studio_;
};

}  // namespace

std::shared_ptr<StudioServices> make_engine_services(Studio& studio) {
  return std::make_shared<EngineServices>(studio);
}

}  // namespace tessarix::studio
