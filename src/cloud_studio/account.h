// The cloud account: login, the developer key obtained for it, the key
// list, the balance, and the account view the front end gets (with the
// developer key only ever masked). Every other cloud call takes its origin
// and key from the credential step here.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/secret/secret.h"
#include "src/cloud_studio/api.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

// The name of the key the application creates for itself.
inline constexpr std::string_view kOwnKeyName = "Tessarin云端创作";
inline constexpr std::string_view kNeedLoginMessage = "请登录平台账号（自动获取密钥）或填入开发者 API Key";

// "****" for short keys, else the first six bytes, "..." and the last four.
std::string mask_developer_key(std::string_view key);

struct CloudAuthView {
  bool authorized = false;
  std::string api_origin;
  double available_points = 0;
  CloudUserInfo user;
  std::string masked_key;
  std::string message;
};
json::OrderedValue to_json(const CloudAuthView& view);

// GET /api/v1/user/balance with the key: the points, or an error text.
Result<double> fetch_cloud_balance(std::string_view origin, std::string_view key);
inline constexpr std::chrono::seconds kBalanceTimeout{15};
http::Request cloud_balance_request(std::string_view origin, std::string_view key);
// The points of a balance reply's payload (0 when it names none).
double balance_points(const json::OrderedValue& payload);

// From the stored authorisation alone; no request, nothing written.
CloudAuthView cloud_studio_status(CloudStudioState& state);
// Forgets the account token, the key, the user and the points; the saved
// connection files stay. Fails only when the old record would come back
// at the next start.
Result<CloudAuthView> cloud_studio_logout(CloudStudioState& state);

// Signs in, obtains a developer key for the account and keeps both; the
// password is sent once and kept nowhere.
Result<CloudAuthView> cloud_studio_login(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                         std::optional<std::string_view> api_origin, std::string_view account,
                                         std::string_view password);

// Reuses a usable key of the account (ours by name first) or creates one.
Result<platform::SecretString> provision_developer_key(std::string_view origin, std::string_view token);

// Tries the saved key, the stored key and the account token in turn; the
// view says which worked. Never fails.
CloudAuthView authorize_cloud_account(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                      std::optional<std::string_view> api_origin, bool force_refresh);

// {"has_login_token":…,"items":[{"id","masked_key","name"}…]}: the
// account's usable keys.
Result<json::OrderedValue> cloud_studio_list_user_keys(CloudStudioState& state,
                                                       std::optional<std::string_view> api_origin);

// Takes one of the account's keys as the key in use.
Result<CloudAuthView> cloud_studio_select_user_key(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                                   std::optional<std::string_view> api_origin,
                                                   std::uint64_t key_id);

struct CloudCredentials {
  std::string origin;
  platform::SecretString key;
};
// The origin and key of a cloud call: the saved connection first, then
// the stored key, then an automatic authorisation.
Result<CloudCredentials> resolve_cloud_credentials(CloudStudioState& state, const std::filesystem::path& agent_dir);

// Queries the balance and keeps it.
Result<double> cloud_studio_balance(CloudStudioState& state, const std::filesystem::path& agent_dir);

// Stores a fresh balance under the auth lock; nothing on failure.
void store_points(CloudStudioState& state, double points);

}  // namespace tessarix::cloud_studio
