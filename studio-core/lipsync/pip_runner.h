// The pip runs of the lip-sync dependency install: one base command that
// starts the environment's Python with a small wrapper in front of pip. The
// wrapper leaves pip as it is except for its network: during the dry run
// every wheel download is handed to the studio through request and answer
// files in a hand-off folder; during the offline install any network
// request fails the run.
//
//   <ticket>.tmp -> <ticket>.request   the wheel's URL as a JSON string (wrapper)
//   <ticket>.result                    the verified file:// address (studio)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kWheelHandoffVar = "TESSARIX_WHEEL_HANDOFF";
inline constexpr const char* kPipOfflineVar = "TESSARIX_PIP_OFFLINE";
inline constexpr const char* kTextOfflineNetwork = "Python 依赖离线安装收到网络请求";

// The wrapper, passed after -c; pip's arguments follow it.
std::string_view pip_wrapper_program();

// The environment's Python with the wrapper and pip's common arguments, the
// ComfyUI folder as working folder, temporary files in the stage folder.
platform::ProcessOptions lipsync_pip_args(const RuntimeSpec& environment, const std::filesystem::path& wheel_cache,
                                          const std::filesystem::path& stage);

// The latest recognised pip line of `text` as a short progress line
// ("检查 …", "下载 …", "使用缓存 …", "安装 …", "网络重试 …"), its rest cut
// to 140 characters; nothing when no line is recognised.
std::optional<std::string> translate_pip_line(std::string_view text);

}  // namespace tessarix::studio
