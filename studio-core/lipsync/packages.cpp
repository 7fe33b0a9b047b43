#include "studio-core/lipsync/packages.h"

#include <mutex>

#include "platform/machine/machine.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

namespace {

// Release data: the two archives' digests are filled in when a build is cut
// from them; until then every download of them fails its digest check.
LipsyncPackage pinned_comfy() {
  return {kLipsyncComfyEntry,
          {"ComfyUI 0.47.0 · NVIDIA", "ComfyUI_windows_portable_nvidia.7z",
           {"https://github.com/comfyanonymous/ComfyUI/releases/download/v0.47.0/ComfyUI_windows_portable_nvidia.7z"},
           std::string(64, '0'), 0}};
}

LipsyncPackage pinned_ffmpeg() {
  return {kLipsyncFfmpegEntry,
          {"FFmpeg", "ffmpeg-8.0.1-essentials_build.zip",
           {"https://github.com/GyanD/codexffmpeg/releases/download/8.0.1/ffmpeg-8.0.1-essentials_build.zip"},
           std::string(64, '0'), 106259850}};
}

std::mutex override_mu;
std::optional<LipsyncPackage> comfy_override, ffmpeg_override;

}  // namespace

LipsyncPackage lipsync_comfy_package() {
  std::lock_guard lock(override_mu);
  return comfy_override ? *comfy_override : pinned_comfy();
}

LipsyncPackage lipsync_ffmpeg_package() {
  std::lock_guard lock(override_mu);
  return ffmpeg_override ? *ffmpeg_override : pinned_ffmpeg();
}

bool lipsync_package_available(const LipsyncPackage& package) {
  {
    std::lock_guard lock(override_mu);
    if ((comfy_override && comfy_override->id == package.id) || (ffmpeg_override && ffmpeg_override->id == package.id))
      return true;
  }
  return platform::machine().os_name() == "windows" && package.file.sha256 != std::string(64, '0');
}

void set_lipsync_packages_override(std::optional<LipsyncPackage> comfy, std::optional<LipsyncPackage> ffmpeg) {
  std::lock_guard lock(override_mu);
  comfy_override = std::move(comfy);
  ffmpeg_override = std::move(ffmpeg);
}

fs::path lipsync_comfy_folder(const fs::path& runtimes) { return runtimes / "lipsync-comfy"; }
fs::path lipsync_tools_folder(const fs::path& runtimes) { return runtimes / "lipsync-tools"; }
fs::path lipsync_deps_root(const fs::path& runtimes) { return runtimes / "lipsync-deps"; }
fs::path managed_lipsync_comfy(const fs::path& runtimes) { return lipsync_comfy_folder(runtimes) / kLipsyncComfyEntry; }
fs::path managed_tool_folder(const fs::path& runtimes) {
  return lipsync_tools_folder(runtimes) / lipsync_ffmpeg_package().file.sha256 / kLipsyncFfmpegBuild / "bin";
}

fs::path package_archive_path(const fs::path& folder, const LipsyncPackage& p) {
  return folder / (p.file.sha256 + "-" + p.file.file_name);
}

}  // namespace tessarix::studio
