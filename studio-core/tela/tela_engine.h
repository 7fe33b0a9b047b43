// The Tela video engine as a loopback HTTP server: its command line, the
// model view it reads its weights from, the wait for the weights, the
// information kept beside it in the Tela slot and when a running server is
// reused. Also the time limits of every Tela road, injectable for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/processes/engine_process.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTelaFl2vaCheckpoint = "minimax_h3_fl2va_pruned_int8_convrot.safetensors";
inline constexpr const char* kTelaRef2vaCheckpoint = "minimax_h3_ref2va_pruned_int8_convrot.safetensors";
inline constexpr const char* kTelaRequirementsUnmet = "当前设备不满足 Tela 运行要求";
inline constexpr const char* kTelaNotInstalled = "请先在「系统设置 → 运行环境」安装 Tela";
inline constexpr const char* kTelaViewFolders[] = {"diffusion_models", "text_encoders", "vae",
                                                   "loras",            "model_patches", "checkpoints"};

// Process-wide so tests can shorten them. The engine client's own 25 s
// stays for the short requests; the long ones get these.
struct TelaLimits {
  std::chrono::milliseconds health_deadline{300000};
  std::chrono::milliseconds health_poll{500};
  std::chrono::milliseconds video_poll{800};
  // The image request answers only once every picture is made.
  std::chrono::milliseconds image_request{std::chrono::minutes(30)};
  // A finished video's download: in all, and without a byte arriving.
  std::chrono::milliseconds download_total{std::chrono::minutes(30)};
  std::chrono::milliseconds download_stall{std::chrono::seconds(60)};
  std::uint64_t download_max_bytes = 4ull << 30;
  // A storyboard render by the command line.
  std::chrono::milliseconds render_total{std::chrono::hours(3)};
  // How often a running request or render looks for the owner's cancel.
  std::chrono::milliseconds cancel_check{500};
};
TelaLimits& tela_limits();

std::string err_tela_requirements_unmet();

// The settings a Tela server was started with.
struct TelaServerSettings {
  std::optional<std::string> checkpoint;
  std::optional<std::string> lora;
  std::map<std::string, std::string> quant;
  std::optional<std::string> vram_budget;
  std::optional<std::string> step_cache;
};

// TELA_MODELS, COMFYUI_MODELS and, with a prefix, PATH for a Tela command.
void add_tela_environment(platform::ProcessOptions& command, const std::filesystem::path& models_root,
                          const std::optional<std::filesystem::path>& path_prefix);

// The weight options both commands take: checkpoint, LoRA, quantisation,
// memory budget ("auto" left out), step cache ("off" left out).
void append_tela_model_args(std::vector<std::string>& args, const TelaServerSettings& s);
// The arguments of `tela serve` after the program name.
std::vector<std::string> tela_serve_args(std::uint16_t port, const TelaServerSettings& s);

// Starts `tela serve` and waits up to the health deadline for the loaded
// weights; the engine comes back with its information object in `stats`.
Result<EngineProcess> start_tela_server(const RuntimeSpec& runtime, const std::filesystem::path& data_dir,
                                        StudioStore& store, const http::Client& client,
                                        const TelaServerSettings& settings,
                                        const std::optional<std::filesystem::path>& path_prefix);

// The `start_tela` action: the information object of the server now in
// the Tela slot, started with `checkpoint` or the default weights.
Result<json::Value> start_tela_service(Studio& studio, const std::optional<std::string>& checkpoint);

// Fills views/tela under the models root with hard links to the library.
Status sync_tela_model_view(StudioStore& store);

// Stops ComfyUI, and the local language model when it uses the GPU.
void free_gpu_for_tela(Studio& studio);

// The FFmpeg folder to put in front of PATH.
Result<std::optional<std::filesystem::path>> tela_ffmpeg_folder(Studio& studio);

// The active Tela runtime, or "请先在「系统设置 → 运行环境」安装 Tela".
Result<RuntimeSpec> require_tela_runtime(Studio& studio);

// The preflight's refusal as an error, or success.
Status check_tela_requirements();

}  // namespace tessarix::studio
