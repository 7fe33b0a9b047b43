#include "studio-core/studio/local_api.h"

#include <cstdint>
#include <utility>

#include "studio-core/studio/actions.h"
#include "studio-core/studio/chat_endpoint.h"

namespace tessarix::studio {

LocalApiState::LocalApiState(std::filesystem::path settings_path, LocalApiSettings settings, std::optional<std::string> error)
    : settings_path_(std::move(settings_path)) {
  fields_.key = std::move(settings.key);
  fields_.port = settings.port;
  fields_.enabled = settings.enabled;
  fields_.error = std::move(error);
}

LocalApiSettings LocalApiState::settings() {
  return with([](LocalApiFields& f) { return LocalApiSettings{f.enabled, f.port, f.key}; });
}

void LocalApiState::stop_server() {
  std::unique_ptr<LocalApiServer> server = with([](LocalApiFields& f) {
    f.server_port = 0;
    return std::move(f.server);
  });
  if (server) server->stop();
}

std::string local_api_base_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

namespace {

// The last four characters (code points, not bytes) of the key.
std::string key_tail(const std::string& key) {
  std::size_t start = key.size();
  for (int seen = 0; start > 0 && seen < 4;) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++seen;
  }
  return key.substr(start);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value local_api_status(LocalApiFields& f, Studio& studio) {
  std::string base = local_api_base_address(f.port);
  auto model = local_chat_endpoint(studio);
  json::Value v = json::Value::object();
  v["anthropicUrl"] = base;
  v["enabled"] = f.enabled;
  v["error"] = optional_text(f.error);
  v["keyPreview"] = "sk-local-\u2022\u2022\u2022\u2022" + key_tail(f.key);
  v["modelId"] = model ? json::Value(model->model_id) : json::Value(nullptr);
  v["openaiUrl"] = base + "/v1";
  v["port"] = f.port;
  v["running"] = f.server && f.server->running();
  return v;
}

json::Value get_local_api_status(LocalApiState& state, Studio& studio) {
  return state.with([&](LocalApiFields& f) { return local_api_status(f, studio); });
}

Result<std::string> local_api_copy_value(LocalApiState& state, Studio& studio, std::string_view field) {
  std::optional<std::string> value = state.with([&](LocalApiFields& f) -> std::optional<std::string> {
    if (field == "api_key") return f.key;
    if (field == "openai_url") return local_api_base_address(f.port) + "/v1";
    if (field == "anthropic_url") return local_api_base_address(f.port);
    if (field == "model_id") {
      auto model = local_chat_endpoint(studio);
      if (model) return model->model_id;
    }
    return std::nullopt;
  });
  if (!value) return Error("当前没有可复制的值。");
  return std::move(*value);
}

Result<json::Value> act_local_api_configure(ActionCall& c) {
  const json::Value& port = studio_arg(c.args, "port");
  bool valid = port.is_number_integer() && !port.is_number_float() &&
               (port.is_number_unsigned() ? port.get<std::uint64_t>() <= 65535
                                          : port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535);
  if (!valid) return Error("请输入有效的固定端口。");
  const json::Value& enabled = studio_arg(c.args, "enabled");
  if (!enabled.is_boolean()) return Error("请选择本地 API 服务开关状态。");
  if (!c.desk.configure_local_api) return c.later();
  auto number = port.is_number_unsigned() ? port.get<std::uint64_t>() : std::uint64_t(port.get<std::int64_t>());
  return c.desk.configure_local_api(c.local_api, c.shared, enabled.get<bool>(), std::uint16_t(number),
                                    c.flag("rotate"));
}

Result<json::Value> act_local_api_copy(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string field, c.str("field"));
  TX_ASSIGN_OR_RETURN(std::string text, local_api_copy_value(c.local_api, c.studio, field));
  if (!c.desk.write_clipboard) return c.later();
  TX_TRY(c.desk.write_clipboard(text));
  return empty_reply();
}

}  // namespace tessarix::studio
