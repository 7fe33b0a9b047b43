// The local APIs' settings file `state/local-api.json`: the switch, the
// fixed port and the API key, the key protected for the current user.
//
//   auto load = load_local_api_settings(file);   // defaults when missing or unusable
//   Status s = save_local_api_settings(file, {true, 14325, key});
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/secret/secret.h"
#include "studio-core/studio/local_api.h"

namespace tessarix::local_api {

using studio::LocalApiSettings;

inline constexpr std::uint16_t kDefaultPort = 14325;
inline constexpr const char* kSettingsLoadError = "无法读取本地 API 服务配置。请重新保存设置。";
inline constexpr const char* kSettingsSaveError = "无法保存本地 API 服务设置。";

// "sk-local-" and the 32 hex digits of each of two random version-4 UUIDs.
std::string generate_local_api_key();

struct LocalApiLoad {
  LocalApiSettings settings;
  std::optional<std::string> error;
};

// The stored settings; a missing file gives the defaults (disabled, port
// 14325, a fresh key), an unusable one the same with kSettingsLoadError.
// A key written by an older build in the clear ("sk-local-…") is taken as
// it stands; every other key is a protected blob.
LocalApiLoad load_local_api_settings(const std::filesystem::path& file,
                                     platform::SecretProtector& protector = platform::default_secret_protector());

// Compact {"enabled","port","key"} with the key protected, written through
// a temporary file and a rename. Every failure is kSettingsSaveError.
Status save_local_api_settings(const std::filesystem::path& file, const LocalApiSettings& settings,
                               platform::SecretProtector& protector = platform::default_secret_protector());

}  // namespace tessarix::local_api
