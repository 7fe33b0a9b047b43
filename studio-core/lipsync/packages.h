// The lip-sync runtime's pinned archives and the folders under the
// runtimes root that the environment install, the discovery and the status
// share.
//
//   <runtimes>/lipsync-comfy/                 ComfyUI archive, staging folders
//   <runtimes>/lipsync-comfy/comfy-047-nvidia the installed ComfyUI
//   <runtimes>/lipsync-tools/                 FFmpeg archive, staging folders
//   <runtimes>/lipsync-tools/<digest>/ffmpeg-8.0.1-essentials_build/bin
//   <runtimes>/lipsync-deps/<key>             the Python dependency folder
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "studio-core/downloads/environment_file.h"

namespace tessarix::studio {

inline constexpr const char* kLipsyncComfyEntry = "comfy-047-nvidia";
inline constexpr const char* kLipsyncFfmpegEntry = "lipsync-ffmpeg";
inline constexpr const char* kLipsyncFfmpegBuild = "ffmpeg-8.0.1-essentials_build";
inline constexpr const char* kLipsyncEnvironmentItem = "lipsync-environment";

struct LipsyncPackage {
  std::string id;
  EnvironmentFile file;  // label, archive name, sources, pinned digest, size (0: not given)
};

LipsyncPackage lipsync_comfy_package();
LipsyncPackage lipsync_ffmpeg_package();
// Whether the package can be fetched here: the pinned archives are Windows
// builds whose digests come with a release, so elsewhere the owner brings
// them; the tests' own archives always can.
bool lipsync_package_available(const LipsyncPackage& package);

inline constexpr const char* kTextLipsyncComfyNeeded =
    "本机没有可用于口型同步的 ComfyUI，此系统上不会自动下载。请在运行库中选择一个装有 CUDA 版 PyTorch 和 "
    "MiniMax H3 节点的 ComfyUI；FFmpeg 使用本机搜索路径中的 ffmpeg 和 ffprobe。";
inline constexpr const char* kTextLipsyncFfmpegNeeded =
    "本机没有找到 FFmpeg，此系统上不会自动下载。请安装带 ffmpeg 和 ffprobe 的 FFmpeg（如系统软件包 ffmpeg），"
    "放在搜索路径中或 ComfyUI 环境旁。";

std::filesystem::path lipsync_comfy_folder(const std::filesystem::path& runtimes);  // lipsync-comfy
std::filesystem::path lipsync_tools_folder(const std::filesystem::path& runtimes);  // lipsync-tools
std::filesystem::path lipsync_deps_root(const std::filesystem::path& runtimes);     // lipsync-deps
std::filesystem::path managed_lipsync_comfy(const std::filesystem::path& runtimes);
std::filesystem::path managed_tool_folder(const std::filesystem::path& runtimes);
// Where the downloader keeps a finished archive: <folder>/<digest>-<name>.
std::filesystem::path package_archive_path(const std::filesystem::path& folder, const LipsyncPackage& p);

}  // namespace tessarix::studio
