// The one remote OpenAI-compatible provider a conversation may use, and
// the view a turn takes of it: the owner's own key, or else the developer
// key of the saved cloud connection, which goes only to the cloud's own
// API. Keys are kept protected for this user and never returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/secret/secret.h"
#include "studio-core/local_chat/chat_stream.h"
#include "studio-core/store/store.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kProviderId = "remote-provider";
inline constexpr std::string_view kDefaultProviderModel = "Qwen3.8-Omni-Flash";
inline constexpr std::uint64_t kDefaultProviderContext = 128000;
inline constexpr std::string_view kBadBaseUrlText = "请输入有效的 HTTP/HTTPS API 地址";
inline constexpr std::string_view kCredentialsInUrlText = "API 地址不能包含用户名或密码，请把密钥填在 API Key 中";
inline constexpr std::string_view kClearHttpText = "非本机地址请使用 HTTPS，以免 API Key 以明文在网络上传输";
inline constexpr std::string_view kMissingModelText = "请输入模型名称，例如 Qwen3.8-Omni-Flash 或 deepseek-chat";
inline constexpr std::string_view kNeedKeyText = "请先配置云端模型 API Key，或在机主工作台保存开发者 Key";

// Where the provider settings come from: the built-in cloud API base (a
// setting of the program) and the folder of the saved cloud connection.
struct ProviderPlaces {
  std::string builtin_cloud_base;
  std::filesystem::path cloud_dir;
};
// The cloud's OpenAI-compatible chat base: its address without trailing
// "/" followed by "/api/v1". The developer key goes to this base only.
std::string cloud_chat_base(std::string_view cloud_address);
// The maker's API service's chat base.
std::string default_builtin_cloud_base();

struct RemoteProviderConfig {
  std::string base_url;
  platform::SecretString api_key;  // the owner's own key, plain in memory only
  std::string model = std::string(kDefaultProviderModel);
  std::uint64_t context = kDefaultProviderContext;
  // Why the stored key did not open (the user's key file damaged), the
  // owner's sentence; the key then reads as empty and nothing is sent.
  std::string key_unreadable;
};

struct ProviderView {
  std::string base_url;
  platform::SecretString api_key;
  std::string model;
  std::uint64_t context = kDefaultProviderContext;
  bool using_cloud_key = false;
  std::string cloud_base_url;
};

// A missing record or member reads as its default; a key that no longer
// opens for this user reads as no key.
Result<RemoteProviderConfig> load_remote_provider(studio::StudioStore& store, const ProviderPlaces& places);
// The key is stored protected; a failed protection stores nothing. It
// belongs to the origin of `base_url`: `provider_save` drops it when the
// base moves to another origin without a new key.
Status save_remote_provider(studio::StudioStore& store, const RemoteProviderConfig& config);
Result<ProviderView> resolve_provider_view(studio::StudioStore& store, const ProviderPlaces& places);

// https, or http on a loopback host (127.0.0.0/8, localhost, [::1]).
bool base_url_keeps_key_private(std::string_view base_url);
std::string trim_trailing_slashes(std::string_view text);
// "sk-a••••ghij"; "••••" for 1 to 8 bytes; empty for no key.
std::string mask_api_key(std::string_view key);

// {base_url, model, context, has_api_key, api_key_masked, api_key_origin (where
// the key goes, "" without one), using_cloud_key, cloud_base_url}
json::Value provider_report(const ProviderView& view);
// The `provider_save` action: validates, saves, answers the report.
Result<json::Value> provider_save(studio::StudioStore& store, const ProviderPlaces& places, const json::Value& args);

// Reply routines of the turn loop.
std::optional<std::string> provider_error_message(const json::Value& body);
std::string error_detail_suffix(const std::optional<std::string>& detail, std::string_view fallback);
// One tool call of a model reply; `arguments` is the model's raw JSON text.
struct ToolCall {
  std::string id, name, arguments;
  bool operator==(const ToolCall&) const = default;
};
// In index order; a call without id gets "call_" and a new UUID, one
// without arguments "{}".
std::vector<ToolCall> finish_tool_calls(const std::map<std::uint64_t, studio::StreamedCall>& calls);
Result<std::string> json_require_text(const json::Value& arguments, std::string_view member);

}  // namespace tessarix::studio_agent
