// The platform connection the owner saved: desktop-cloud.json (address)
// and desktop-cloud.key (the developer key, protected for this user).
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "platform/secret/secret.h"

namespace tessarix::wire {

struct CloudConnection {
  std::string base_url;
  platform::SecretString key;
};

Result<CloudConnection> load_cloud_connection(const std::filesystem::path& state_dir);

// Reads at most 8 MiB + 1 byte of a small state file; none when missing.
// The three fixed texts of the worker-state readers on failure.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path);

inline constexpr std::string_view kStateUnreadable = "无法读取本地接单服务 状态。";
inline constexpr std::string_view kStateTooLarge = "本地接单服务 状态超过读取限制。";
inline constexpr std::string_view kStateInvalid = "本地接单服务 状态文件无效。";

}  // namespace tessarix::wire
