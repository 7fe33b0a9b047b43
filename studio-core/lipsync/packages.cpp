/*
 * Defines the two pinned archives of the lip-sync runtime and derives the folders and file names
 * under the runtimes root from them. Install, discovery and status have to agree on these paths,
 * so they are built here from the same constants and digests.
 */
#include "studio-core/lipsync/packages.h"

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

}  // namespace

LipsyncPackage lipsync_comfy_package() { return pinned_comfy(); }

LipsyncPackage lipsync_ffmpeg_package() { return pinned_ffmpeg(); }

bool lipsync_package_available(const LipsyncPackage& package) {
  return platform::machine().os_name() == "windows" && package.file.sha256 != std::string(64, '0');
}

fs::path lipsync_comfy_folder(const fs::path& runtimes) { return runtimes / "lipsync-comfy"; }
fs::path lipsync_tools_folder(const fs::path& runtimes) { return runtimes / "lipsync-tools"; }
fs::path lipsync_deps_root(const fs::path& runtimes) { return runtimes / "lipsync-deps"; }
// Unlike the tools path below, this one holds no digest, so it stays the same when the pinned
// archive changes.
fs::path managed_lipsync_comfy(const fs::path& runtimes) { return lipsync_comfy_folder(runtimes) / kLipsyncComfyEntry; }
// The digest is a folder level of its own, so a newly pinned FFmpeg archive gets a new path and an
// earlier unpacked build is not taken for it.
fs::path managed_tool_folder(const fs::path& runtimes) {
  return lipsync_tools_folder(runtimes) / lipsync_ffmpeg_package().file.sha256 / kLipsyncFfmpegBuild / "bin";
}

fs::path package_archive_path(const fs::path& folder, const LipsyncPackage& p) {
  return folder / (p.file.sha256 + "-" + p.file.file_name);
}

}  // namespace tessarix::studio
