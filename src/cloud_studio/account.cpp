#include "src/cloud_studio/account.h"

#include <cmath>

#include "platform/secret/secret.h"
#include "src/wire/url.h"

namespace tessarix::cloud_studio {

std::string mask_developer_key(std::string_view key) {
  std::string_view k = wire::trim_space(key);
  if (k.empty()) return {};
  if (k.size() < 11) return "****";
  return std::string(k.substr(0, 6)) + "..." + std::string(k.substr(k.size() - 4));
}

nlohmann::ordered_json to_json(const CloudAuthView& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["authorized"] = v.authorized;
  o["need_account_login"] = !v.authorized;
  o["api_origin"] = v.api_origin;
  o["available_points"] = std::isfinite(v.available_points) ? nlohmann::ordered_json(v.available_points)
                                                            : nlohmann::ordered_json(nullptr);
  o["user"] = {{"account", v.user.account}, {"nickname", v.user.nickname}};
  o["masked_key"] = v.masked_key;
  o["message"] = v.message;
  return o;
}

std::string resolve_cloud_api_origin(CloudStudioState& state, std::optional<std::string_view> explicit_origin) {
  if (explicit_origin)
    if (auto o = wire::clean_origin(*explicit_origin)) return *o;
  std::string recorded;
  {
    std::lock_guard lock(state.auth->mu);
    recorded = state.auth->value.api_origin;
  }
  if (auto o = wire::clean_origin(recorded); o && *o != kLegacyCloudApiOrigin) return *o;
  return std::string(kDefaultCloudApiOrigin);
}

CloudAuthView cloud_studio_status(CloudStudioState& state) {
  CloudAuthView v;
  v.api_origin = resolve_cloud_api_origin(state, std::nullopt);
  StoredCloudAuth copy;
  {
    std::lock_guard lock(state.auth->mu);
    copy = state.auth->value;
  }
  v.authorized = !wire::is_blank(copy.api_key);
  v.available_points = copy.available_points;
  v.user = copy.user;
  v.masked_key = mask_developer_key(copy.api_key);
  v.message = v.authorized ? "云端算力已就绪" : "请登录平台账号或填入开发者 API Key";
  return v;
}

CloudAuthView cloud_studio_logout(CloudStudioState& state) {
  CloudAuthView v;
  v.api_origin = resolve_cloud_api_origin(state, std::nullopt);
  {
    std::lock_guard lock(state.auth->mu);
    StoredCloudAuth& a = state.auth->value;
    a.api_origin = v.api_origin;
    platform::secure_wipe(a.api_key);
    platform::secure_wipe(a.user_token);
    a.user = {};
    a.available_points = 0;
    a.updated_at = 0;
    save_cloud_auth(state.dir, a);
  }
  v.message = "已退出云端账号";
  return v;
}

}  // namespace tessarix::cloud_studio
