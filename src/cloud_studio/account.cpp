/*
 * Signs a user in to the cloud platform, turns the login token into a developer key, and keeps
 * key, token, user and points in the authorisation shared through the state. Login posts the
 * password, obtains a key with the token, reads the balance with the key and then commits the
 * result. Later calls copy the authorisation under its lock, talk to the platform without holding
 * it, and lock again to store what changed. When credentials are resolved, a key saved in the
 * workbench comes before the stored one. The token lists, reads and creates keys; the developer
 * key is what the balance request carries.
 */
#include "src/cloud_studio/account.h"

#include <cmath>

#include "core/json/members.h"
#include "src/cloud_studio/connection.h"
#include "src/wire/connection.h"
#include "src/wire/url.h"

namespace tessarix::cloud_studio {
using OV = json::OrderedValue;
using namespace std::chrono_literals;

// Shows the first six and last four characters. With 11 characters one stays hidden; with 10 the
// two pieces would together show the whole key, so anything shorter than 11 becomes "****". A
// blank key gives empty text, which keeps "no key" distinct from "short key".
std::string mask_developer_key(std::string_view key) {
  std::string_view k = wire::trim_space(key);
  if (k.empty()) return {};
  if (k.size() < 11) return "****";
  return std::string(k.substr(0, 6)) + "..." + std::string(k.substr(k.size() - 4));
}

OV to_json(const CloudAuthView& v) {
  OV o = OV::object();
  o["authorized"] = v.authorized;
  o["need_account_login"] = !v.authorized;
  o["api_origin"] = v.api_origin;
  // JSON has no infinity or NaN, so a balance that is not finite is sent as null.
  o["available_points"] = std::isfinite(v.available_points) ? OV(v.available_points) : OV(nullptr);
  o["user"] = {{"account", v.user.account}, {"nickname", v.user.nickname}};
  o["masked_key"] = v.masked_key;
  o["message"] = v.message;
  return o;
}

namespace {

// Returns a full copy, so callers can make slow network calls without holding the lock. The copy
// can be out of date by the time they finish, and results are therefore written back field by
// field.
StoredCloudAuth copy_auth(CloudStudioState& state) {
  std::lock_guard lock(state.auth->mu);
  return state.auth->value;
}

// Changes the authorisation and saves it, all under its lock. For changes
// made on the program's own: one that cannot be saved is still used until
// exit.
template <class F>
void change_auth(CloudStudioState& state, F&& f) {
  // The lock is held through the save as well, so two changes cannot reach the disk in the
  // opposite order to memory. The callback runs under it and must not lock the authorisation
  // again.
  std::lock_guard lock(state.auth->mu);
  f(state.auth->value);
  (void)save_cloud_auth(state.dir, state.auth->value);
}

void set_secret(std::string& field, std::string_view value) {
  // The old secret is wiped first because assignment may leave its bytes behind in the old buffer.
  // For the same reason the new value must not be a view into this field.
  platform::secure_wipe(field);
  field = std::string(value);
}

CloudAuthView view(bool authorized, std::string origin, double points, CloudUserInfo user, std::string_view key,
                   std::string message) {
  return CloudAuthView{authorized, std::move(origin), points, std::move(user), mask_developer_key(key),
                       std::move(message)};
}

// Compact JSON of a body built here; never throws, whatever the texts hold.
std::string body_text(const OV& body) { return body.dump(-1, ' ', false, OV::error_handler_t::replace); }

// The account endpoints take the login token in a header named token, unlike the balance request,
// which goes through bearer_request with a developer key.
http::Request token_request(std::string method, std::string url, std::string_view token) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.add("token", std::string(token));
  return r;
}

using json::member;

std::optional<std::string> text_copy(const OV& o, const char* key) {
  const std::string* text = json::text_member(o, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The array of key objects a list reply holds, or an empty one.
OV key_list(const OV& data) {
  if (data.is_array()) return data;
  if (const OV* lists = member(data, "lists"); lists && lists->is_array()) return *lists;
  return OV::array();
}

// Accepts a key with integer status 1, a positive integer id and no past expiry. An expire_time
// that is missing, not an integer, zero or negative counts as no expiry. With now at 1000, an
// expiry of 1000 is refused and 1001 accepted.
bool usable_key(const OV& k, std::uint64_t now) {
  if (!k.is_object()) return false;
  const OV* status = member(k, "status");
  if (!status || !status->is_number_integer() || status->get<std::int64_t>() != 1) return false;
  const OV* id = member(k, "id");
  if (!id || !id->is_number_integer()) return false;
  // The JSON library keeps unsigned and signed integers apart. Reading a very large unsigned id as
  // signed could turn it negative, so each kind is tested in its own type.
  if (id->is_number_unsigned() ? id->get<std::uint64_t>() == 0 : id->get<std::int64_t>() <= 0) return false;
  const OV* expire = member(k, "expire_time");
  if (expire && expire->is_number_integer()) {
    bool negative = !expire->is_number_unsigned() && expire->get<std::int64_t>() < 0;
    if (!negative) {
      std::uint64_t e = expire->get<std::uint64_t>();
      if (e >= 1 && e <= now) return false;
    }
  }
  return true;
}

// Call this only after usable_key has accepted the object: the id is dereferenced unchecked, and a
// negative one would wrap to a huge number.
std::uint64_t key_id(const OV& k) { return (*member(k, "id")).get<std::uint64_t>(); }

// The trimmed api_key of a secret or create reply, or none.
std::optional<platform::SecretString> api_key_of(const OV& data) {
  auto key = text_copy(data, "api_key");
  if (!key) return std::nullopt;
  platform::SecretString trimmed{std::string(wire::trim_space(*key))};
  // Trimming made a second copy of the key, so the untrimmed one is wiped before it is released.
  platform::secure_wipe(*key);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string secret_url(std::string_view origin, std::uint64_t id) {
  return std::string(origin) + "/api/user_center/apiKeySecret?id=" + std::to_string(id);
}

std::string list_url(std::string_view origin) {
  return std::string(origin) + "/api/user_center/apiKeyList?page_no=1&page_size=100";
}

}  // namespace

http::Request cloud_balance_request(std::string_view origin, std::string_view key) {
  return bearer_request("GET", std::string(origin) + "/api/v1/user/balance", key);
}

// A missing or non-numeric balance reads as 0 and is not an error, so a caller cannot tell it from
// an account that is really empty.
double balance_points(const OV& payload) {
  const OV* points = member(payload, "available_points");
  return points && points->is_number() ? points->get<double>() : 0.0;
}

Result<double> fetch_cloud_balance(std::string_view origin, std::string_view key) {
  auto client = cloud_http_client(kBalanceTimeout);
  TX_ASSIGN_OR_RETURN(OV data, cloud_call(client, cloud_balance_request(origin, key), "查询积分余额失败：",
                                          "解析余额响应失败："));
  return balance_points(data);
}

void store_points(CloudStudioState& state, double points) {
  change_auth(state, [&](StoredCloudAuth& a) {
    a.available_points = points;
    a.updated_at = now_unix_seconds();
  });
}

// Answers from the stored state without asking the platform: a key that is present counts as
// authorised even if the platform would now refuse it. Without a key, the reason the stored
// authorisation could not be read goes before the general request to log in.
CloudAuthView cloud_studio_status(CloudStudioState& state) {
  std::string origin = resolve_cloud_api_origin(state);
  StoredCloudAuth copy = copy_auth(state);
  bool authorized = !wire::is_blank(copy.api_key);
  std::string message = authorized                   ? "云端算力已就绪"
                        : !copy.unreadable.empty() ? copy.unreadable
                                                   : "请登录平台账号或填入开发者 API Key";
  return view(authorized, origin, copy.available_points, copy.user, copy.api_key, std::move(message));
}

Result<CloudAuthView> cloud_studio_logout(CloudStudioState& state) {
  std::string origin = resolve_cloud_api_origin(state);
  // A failed sign-out returns here, so the caller is not told that the account is logged out when
  // it is not.
  TX_TRY(sign_out_cloud_auth(state, origin));
  return view(false, origin, 0, {}, "", "已退出云端账号");
}

// Reuses a key of the account where it can and creates one otherwise. A failed listing ends the
// call, so no key is created while it is unknown which ones exist.
Result<platform::SecretString> provision_developer_key(std::string_view origin, std::string_view token) {
  auto client = cloud_http_client(20s);
  TX_ASSIGN_OR_RETURN(OV data, cloud_call(client, token_request("GET", list_url(origin), token),
                                          "获取开发者密钥列表失败：", "解析密钥列表失败："));
  std::uint64_t now = now_unix_seconds();
  const OV* chosen = nullptr;
  // The list is held in a local because chosen points into it and is used after the loop.
  OV keys = key_list(data);
  for (const auto& k : keys) {
    if (!usable_key(k, now)) continue;
    // The program's own key wins wherever it stands in the list; otherwise the first usable key is
    // kept. For usable keys A, own, B the choice is own; for A, B it is A.
    if (text_copy(k, "name") == kOwnKeyName) {
      chosen = &k;
      break;
    }
    if (!chosen) chosen = &k;
  }
  if (chosen) {
    // A secret that cannot be read is no reason to fail: a new key is made.
    auto secret = cloud_call(client, token_request("GET", secret_url(origin, key_id(*chosen)), token), "", "");
    if (secret.ok())
      if (auto key = api_key_of(*secret)) return std::move(*key);
  }
  http::Request create = token_request("POST", std::string(origin) + "/api/user_center/apiKeyCreate", token);
  create.headers.add("Content-Type", "application/json");
  create.body = body_text(OV{{"name", kOwnKeyName}});
  TX_ASSIGN_OR_RETURN(OV made, cloud_call(client, create, "自动创建开发者密钥失败：", "解析创建密钥响应失败："));
  auto key = api_key_of(made);
  if (!key) return Error("自动创建开发者密钥未返回 api_key");
  return std::move(*key);
}

Result<CloudAuthView> cloud_studio_login(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                         std::optional<std::string_view> api_origin, std::string_view account,
                                         std::string_view password) {
  TX_ASSIGN_OR_RETURN(std::string origin, resolve_cloud_api_origin(state, api_origin));
  std::string trimmed(wire::trim_space(account));
  // The account is judged after trimming but the password as typed, since spaces may be part of
  // it.
  if (trimmed.empty() || password.empty()) return Error("请输入平台账号和密码");

  auto client = cloud_http_client(20s);
  http::Request login;
  login.method = "POST";
  login.url = origin + "/api/login/account";
  login.headers.add("Content-Type", "application/json");
  login.body = body_text(OV{{"account", trimmed}, {"password", std::string(password)}, {"scene", "terminal"}});
  auto data = cloud_call(client, login, "平台登录请求失败：", "解析登录响应失败：");
  // Wiped before the result is examined, so the request body does not keep the password on the
  // failure path either.
  platform::secure_wipe(login.body);
  TX_TRY(data);
  auto token_text = text_copy(*data, "token");
  if (!token_text || token_text->empty()) return Error("登录成功但未返回有效凭证");
  platform::SecretString token(std::move(*token_text));
  std::string nickname = text_copy(*data, "nickname").value_or("");

  // Nothing has been stored up to this point, so failing to get a key leaves the previous
  // authorisation as it was.
  TX_ASSIGN_OR_RETURN(platform::SecretString key, provision_developer_key(origin, token.view()));
  // The balance is only for display: if it cannot be read, the login goes on with 0 points.
  double points = fetch_cloud_balance(origin, key.view()).value_or(0.0);
  CloudUserInfo user{trimmed, nickname.empty() ? trimmed : nickname};
  // Unlike change_auth, a failure here is returned to the user, and the key is then not saved to
  // the workbench either.
  TX_TRY(commit_cloud_auth(state, [&](StoredCloudAuth& a) {
    a.api_origin = origin;
    set_secret(a.api_key, key.view());
    set_secret(a.user_token, token.view());
    a.unreadable.clear();
    a.user = user;
    a.available_points = points;
    a.updated_at = now_unix_seconds();
  }));
  (void)save_developer_key(agent_dir, origin, key.view());
  return view(true, origin, points, user, key.view(), "登录成功，已自动接入开发者 API");
}

// Tries the routes in order: the stored key at its own origin, a key obtained with the login
// token, then the stored key at the requested origin. A failed route falls through silently to the
// next, and failure is reported in the view, not as an error.
CloudAuthView authorize_cloud_account(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                      std::optional<std::string_view> api_origin, bool force_refresh) {
  // A key saved in the workbench is taken into the authorisation first.
  if (auto saved = wire::load_cloud_connection(agent_dir); saved.ok() && !saved->key.empty()) {
    std::lock_guard lock(state.auth->mu);
    StoredCloudAuth& a = state.auth->value;
    // Compared first so that an unchanged key causes no write to disk on each call.
    if (a.api_origin != saved->base_url || a.api_key != saved->key.view()) {
      a.api_origin = saved->base_url;
      set_secret(a.api_key, saved->key.view());
      a.unreadable.clear();
      // A bare key brings no user with it, so the masked key stands in as the name. A nickname
      // already known is kept.
      if (a.user.nickname.empty()) {
        a.user.account = "开发者 Key";
        a.user.nickname = mask_developer_key(saved->key.view());
      }
      (void)save_cloud_auth(state.dir, a);
    }
  }
  auto resolved = resolve_cloud_api_origin(state, api_origin);
  if (!resolved.ok()) {
    StoredCloudAuth copy = copy_auth(state);
    // The requested origin was refused, so the view names the one that resolves without it and
    // carries the reason as its message.
    return view(false, resolve_cloud_api_origin(state), 0, copy.user, "", resolved.error().text());
  }
  std::string origin = *resolved;
  // Copied after the workbench key was merged in, so the routes below see that key. stored_key is
  // a view into this copy and is valid only as long as it lives.
  StoredCloudAuth copy = copy_auth(state);
  std::string_view stored_key = wire::trim_space(copy.api_key);

  // A stored key is asked about first only at the origin it was saved for. A forced refresh skips
  // this and prefers a fresh key from the token.
  if (!force_refresh && !stored_key.empty() && copy.api_origin == origin) {
    if (auto points = fetch_cloud_balance(origin, stored_key); points.ok()) {
      store_points(state, *points);
      return view(true, origin, *points, copy.user, stored_key, "云端算力已就绪");
    }
  }
  if (std::string_view token = wire::trim_space(copy.user_token); !token.empty()) {
    if (auto key = provision_developer_key(origin, token); key.ok()) {
      double points = fetch_cloud_balance(origin, key->view()).value_or(0.0);
      change_auth(state, [&](StoredCloudAuth& a) {
        a.api_origin = origin;
        set_secret(a.api_key, key->view());
        a.unreadable.clear();
        a.available_points = points;
        a.updated_at = now_unix_seconds();
      });
      return view(true, origin, points, copy.user, key->view(), "已自动获取开发者 API 凭证");
    }
  }
  // Lets a stored key survive a forced refresh or a change of origin when the token route gave
  // nothing. The new origin is recorded only once the key has worked there.
  if (!stored_key.empty()) {
    if (auto points = fetch_cloud_balance(origin, stored_key); points.ok()) {
      change_auth(state, [&](StoredCloudAuth& a) {
        a.api_origin = origin;
        a.available_points = *points;
        a.updated_at = now_unix_seconds();
      });
      return view(true, origin, *points, copy.user, stored_key, "云端算力已就绪");
    }
  }
  return view(false, origin, 0, copy.user, "",
              copy.unreadable.empty() ? std::string(kNeedLoginMessage) : copy.unreadable);
}

Result<OV> cloud_studio_list_user_keys(CloudStudioState& state, std::optional<std::string_view> api_origin) {
  TX_ASSIGN_OR_RETURN(std::string origin, resolve_cloud_api_origin(state, api_origin));
  StoredCloudAuth copy = copy_auth(state);
  std::string_view token = wire::trim_space(copy.user_token);
  OV out = OV::object();
  // Having no login is a normal answer, not an error: the list is empty, has_login_token is false
  // and no request is made.
  if (token.empty()) {
    out["has_login_token"] = false;
    out["items"] = OV::array();
    return out;
  }
  auto client = cloud_http_client(15s);
  TX_ASSIGN_OR_RETURN(OV data, cloud_call(client, token_request("GET", list_url(origin), token),
                                          "拉取账号密钥列表失败：", "解析密钥列表失败："));
  OV items = OV::array();
  std::uint64_t now = now_unix_seconds();
  for (const auto& k : key_list(data)) {
    // The same filter as in provisioning, so disabled and expired keys are not offered. It must
    // stay ahead of key_id, which relies on it.
    if (!usable_key(k, now)) continue;
    OV item = OV::object();
    item["id"] = key_id(k);
    item["masked_key"] = text_copy(k, "api_key").value_or("");
    item["name"] = text_copy(k, "name").value_or("未命名密钥");
    items.push_back(std::move(item));
  }
  out["has_login_token"] = true;
  out["items"] = std::move(items);
  return out;
}

// Fetches the full text of one listed key with the login token, then hands it to
// apply_developer_key; nothing in the state is changed here before that.
Result<CloudAuthView> cloud_studio_select_user_key(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                                   std::optional<std::string_view> api_origin,
                                                   std::uint64_t key_id) {
  TX_ASSIGN_OR_RETURN(std::string origin, resolve_cloud_api_origin(state, api_origin));
  StoredCloudAuth copy = copy_auth(state);
  std::string_view token = wire::trim_space(copy.user_token);
  if (token.empty()) return Error("当前未检测到平台账号登录态，请直接粘贴开发者 API Key");
  auto client = cloud_http_client(15s);
  TX_ASSIGN_OR_RETURN(OV data, cloud_call(client, token_request("GET", secret_url(origin, key_id), token),
                                          "读取密钥详情失败：", "解析密钥详情失败："));
  auto key = api_key_of(data);
  if (!key) return Error("未能获取该密钥的明文，请手动粘贴");
  return apply_developer_key(state, agent_dir, origin, key->view());
}

// Looks for a key in the workbench, then in the stored authorisation, and contacts the platform
// only when both are empty. Each result pairs the key with an origin; for a workbench key that is
// the address saved beside it.
Result<CloudCredentials> resolve_cloud_credentials(CloudStudioState& state, const std::filesystem::path& agent_dir) {
  if (auto saved = wire::load_cloud_connection(agent_dir); saved.ok() && !saved->key.empty())
    return CloudCredentials{saved->base_url, std::move(saved->key)};
  std::string origin = resolve_cloud_api_origin(state);
  {
    StoredCloudAuth copy = copy_auth(state);
    std::string_view key = wire::trim_space(copy.api_key);
    if (!key.empty()) return CloudCredentials{origin, platform::SecretString(std::string(key))};
  }
  CloudAuthView v = authorize_cloud_account(state, agent_dir, origin, true);
  if (!v.authorized) return Error(v.message);
  // The view returned above holds the key in masked form only, so the full one is read back from
  // the state, where authorising has put it.
  StoredCloudAuth copy = copy_auth(state);
  std::string_view key = wire::trim_space(copy.api_key);
  if (key.empty()) return Error("请先登录平台账号或配置开发者 API Key");
  return CloudCredentials{origin, platform::SecretString(std::string(key))};
}

Result<double> cloud_studio_balance(CloudStudioState& state, const std::filesystem::path& agent_dir) {
  TX_ASSIGN_OR_RETURN(CloudCredentials creds, resolve_cloud_credentials(state, agent_dir));
  TX_ASSIGN_OR_RETURN(double points, fetch_cloud_balance(creds.origin, creds.key.view()));
  // Reached only after a successful reply, so a failed query leaves the last known points and
  // their time in place.
  store_points(state, points);
  return points;
}

}  // namespace tessarix::cloud_studio
