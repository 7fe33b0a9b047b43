// The studio's own ComfyUI: started from the current ComfyUI runtime on the
// loopback interface with a fresh base folder per start, the model library
// as its model folders, only the installed node packs plus one built-in
// extension, and kept in the studio's ComfyUI slot. Also the engine stops,
// the start on demand and the automatic start after opening.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/processes/engine_process.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"
#include "studio-core/registry/node_packs.h"

namespace tessarix::studio {

inline constexpr const char* kExtensionFolder = "tessarin_ace_timbre";

// Process-wide so that tests running side by side need not race for 8188.
struct ComfyLaunchSettings {
  std::uint16_t preferred_port = 8188;  // 0: always a system-assigned port
};
ComfyLaunchSettings& comfy_launch_settings();
inline constexpr double kComfyHealthSeconds = 240;

// Takes a /system_stats answer only when its argv names this start's base
// folder, so a program that already listened on the port is never taken
// for the ComfyUI just started.
HealthCheck comfy_started_from(const std::filesystem::path& base_dir);

// Starts ComfyUI from `runtime` and waits until it answers as the one
// started; the engine is returned healthy, with `studio_custom_nodes` and
// `studio_cpu` in its stats. `path_dir` goes in front of PATH.
Result<EngineProcess> launch_comfyui(const RuntimeSpec& runtime, Studio& studio, const http::Client& client,
                                     bool cpu, const std::optional<std::filesystem::path>& path_dir);

// The pinned packs, then the registry packs newest first, that are fully
// installed for this runtime. Never fails.
std::vector<NodePackState> installed_node_packs(Studio& studio, const RuntimeSpec& runtime);

// Whether a start goes to the CPU: when asked, when the engine it replaces
// (in the slot, maybe crashed) ran on it, or when the machine's display
// adapters are known and none is NVIDIA's.
bool comfy_start_on_cpu(bool asked, const std::optional<EngineProcess>& previous);

// The `start_comfy` action: the stats of the ComfyUI now in the slot. A
// running engine with the same packs is kept; changed packs restart it.
Result<json::Value> start_comfyui(Studio& studio, bool cpu);

// True when ComfyUI runs afterwards, false when no runtime is installed.
Result<bool> ensure_comfyui_running(Studio& studio);

// Body of the thread started when the studio opens: after 1.5 s starts
// ComfyUI from the recorded runtime, when there is one and nothing runs.
// The delay is waited out on `threads` (the studio's), whose close ends it.
void comfyui_autostart(std::weak_ptr<Studio> studio, util::ThreadGroup& threads);
// Starts it on the studio's thread group.
Status spawn_comfyui_autostart_thread(const std::shared_ptr<Studio>& studio);

// The `stop_engine` action for "comfy", "tela" or "llama".
Status stop_engine(Studio& studio, std::string_view kind);
// Empties the Tela slot, ending the engine.
void stop_tela_process(Studio& studio);
// Empties a slot and ends its engine's tree while the slot is still held,
// so nobody sees it empty while the old engine still holds its port.
void stop_slot_engine(EngineSlot& slot);

// The folder holding ffprobe of a build under <runtimes>/ffmpeg or the older
// <runtimes>/lipsync/ffmpeg (three folder levels deep at most), else that of
// the system's ffmpeg on PATH (with ffprobe beside it).
Result<std::filesystem::path> ensure_ffmpeg(Studio& studio);


// What the launch writes, exposed for its tests.
std::string comfy_extension_source();
std::string model_paths_yaml(const std::filesystem::path& models_root, const std::vector<NodePackState>& packs);
inline constexpr const char* kComfyBootstrap =
    "import runpy,sys; paths,script,args,tts=sys.argv[1:5]; sys.path.insert(0,paths); "
    "sys.path.extend(p for p in args.split(chr(31)) if p!=tts); sys.path[1:1]=[tts] if tts else []; "
    "sys.argv=[script]+sys.argv[5:]; runpy.run_path(script,run_name='__main__')";
inline constexpr const char* kModelFolders[] = {"checkpoints",   "loras",        "diffusion_models",
                                                "vae",           "vae_approx",   "text_encoders",
                                                "clip_vision",   "controlnet",   "upscale_models"};

// Removes the per-start base folders under state/comfyui that no running
// ComfyUI uses, unless a job may still need an engine's files.
void remove_stale_comfy_dirs(Studio& studio, std::string_view keep_instance);

}  // namespace tessarix::studio
