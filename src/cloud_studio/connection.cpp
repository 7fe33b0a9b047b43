/*
 * Keeps the platform connection in step between two files in the state directory and the
 * authorisation record in memory and on disk. save_developer_key writes the files;
 * save_cloud_connection and apply_developer_key call it first and change the record under the auth
 * lock only when it succeeds. save_cloud_address and clear_cloud_connection change the record
 * through commit_cloud_auth. These functions take the auth lock themselves, so a caller must not
 * already hold it.
 */
#include "src/cloud_studio/connection.h"

#include "core/errors/system_error.h"
#include "core/fs/atomic_write.h"
#include "core/util/time.h"
#include "platform/secret/secret.h"
#include "src/cloud_studio/account.h"
#include "src/wire/connection.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"

namespace tessarix::cloud_studio {
namespace sfs = std::filesystem;

namespace {

struct ConnectionRecord {
  std::string base_url;
};

// The field is required, so a file without base_url is invalid rather than an empty address.
const json::Record<ConnectionRecord>& connection_record() {
  static const auto r =
      json::Record<ConnectionRecord>("CloudConnectionRecord").required("base_url", &ConnectionRecord::base_url);
  return r;
}

// The one layout the address file is written in.
std::string write_connection_record(std::string_view base_url) {
  std::string out = "{\n  \"base_url\": ";
  json::append_string(out, base_url);
  out += "\n}";
  return out;
}

Status replace_file(const sfs::path& target, std::string_view bytes, std::string_view failure) {
  Status written = tessarix::fs::write_atomic(target, bytes, tessarix::fs::desktop_write_options());
  if (!written.ok()) return cloud_save_error(failure, written.error());
  return ok_status();
}

// Takes the time from the caller's clock, so a test can fix it; a time before 1970 becomes 0
// instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds(const util::Clock& clock) {
  auto s = util::unix_seconds(clock.now());
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

json::OrderedValue to_json(const CloudConnectionView& v) {
  json::OrderedValue o = json::OrderedValue::object();
  o["baseUrl"] = v.base_url;
  o["hasKey"] = v.has_key;
  return o;
}

Result<std::optional<std::string>> read_cloud_connection_record(const sfs::path& path) {
  TX_ASSIGN_OR_RETURN(auto bytes, wire::read_small_file(path));
  // A missing file is an empty optional, not an error, so callers can tell "nothing saved" from
  // "saved but invalid".
  if (!bytes) return std::optional<std::string>();
  auto record = json::read_text<ConnectionRecord>(*bytes, json::RecordCodec<ConnectionRecord, &connection_record>{});
  // Wiped before the result is looked at, so the buffer is cleared on the failure path too.
  platform::secure_wipe(*bytes);
  if (!record.ok()) return Error(std::string(wire::kStateInvalid)).because(record.error());
  return std::optional<std::string>(std::move(record->base_url));
}

Result<std::optional<CloudConnectionView>> read_cloud_connection_summary(const sfs::path& dir) {
  TX_ASSIGN_OR_RETURN(auto base_url, read_cloud_connection_record(dir / kConnectionFile));
  if (!base_url) return std::optional<CloudConnectionView>();
  std::error_code ec;
  // A folder or a link in its place is no key.
  bool has_key = sfs::is_regular_file(sfs::symlink_status(dir / kKeyFile, ec));
  return std::optional<CloudConnectionView>(CloudConnectionView{std::move(*base_url), has_key && !ec});
}

Result<CloudConnectionView> save_developer_key(const sfs::path& dir, std::string_view address, std::string_view key) {
  // Address and key are both checked before the directory is created, so refused input leaves the
  // disk untouched.
  auto origin = wire::normalize_api_url(address, false);
  if (!origin) return Error(std::string(wire::kBadPlatformUrlMessage));
  platform::SecretString plain(std::string(wire::trim_space(key)));
  if (plain.empty()) return Error("请输入开发者 Key。");
  std::error_code ec;
  sfs::create_directories(dir, ec);
  if (ec) return Error("无法创建本地配置目录。").because(tessarix::system_error(ec));
  auto blob = platform::protect_secret(plain.view());
  if (!blob.ok()) return Error("无法加密云端连接密钥。").because(blob.error());
  // The key goes first: a failure after it leaves the new key beside the
  // old address, never an address without its key.
  Status key_written = replace_file(dir / kKeyFile, *blob, "无法保存云端连接密钥。");
  // The write status is held back until the blob is wiped; returning it first would skip the wipe
  // on failure.
  platform::secure_wipe(*blob);
  TX_TRY(key_written);
  TX_TRY(replace_file(dir / kConnectionFile, write_connection_record(*origin), "无法保存云端连接配置。"));
  return CloudConnectionView{*origin, true};
}

Result<std::optional<CloudConnectionView>> get_cloud_connection(const sfs::path& dir) {
  return read_cloud_connection_summary(dir);
}

Result<CloudConnectionView> save_cloud_connection(const sfs::path& dir, CloudStudioState& state,
                                                  std::string_view base_url, std::string_view developer_key,
                                                  const util::Clock& clock) {
  TX_ASSIGN_OR_RETURN(CloudConnectionView view, save_developer_key(dir, base_url, developer_key));
  // Held to the end of the function, so the record saved below is exactly the one changed here.
  std::lock_guard lock(state.auth->mu);
  StoredCloudAuth& a = state.auth->value;
  a.api_origin = view.base_url;
  // Wiped before the assignment, which could otherwise release or partly overwrite the old buffer
  // with key bytes still in it.
  platform::secure_wipe(a.api_key);
  a.api_key = std::string(wire::trim_space(developer_key));
  a.unreadable.clear();
  if (a.user.nickname.empty()) {
    a.user.account = "开发者 Key";
    a.user.nickname = mask_developer_key(a.api_key);
  }
  a.updated_at = now_seconds(clock);
  // The saved connection, written above, is what cloud calls and the next
  // start take the key from; the record only mirrors it.
  (void)save_cloud_auth(state.dir, a);
  return view;
}

Result<CloudConnectionView> save_cloud_address(const sfs::path& dir, CloudStudioState& state, std::string_view base_url,
                                               const util::Clock& clock) {
  auto origin = wire::normalize_api_url(base_url, false);
  if (!origin) return Error(std::string(wire::kBadPlatformUrlMessage));
  std::error_code ec;
  sfs::create_directories(dir, ec);
  if (ec) return Error("无法创建本地配置目录。").because(tessarix::system_error(ec));
  TX_TRY(replace_file(dir / kConnectionFile, write_connection_record(*origin), "无法保存云端连接配置。"));
  // The address file is already replaced at this point, so an error here concerns the record
  // alone. The key, token, user and points are not touched.
  TX_TRY(commit_cloud_auth(state, [&](StoredCloudAuth& a) {
    a.api_origin = *origin;
    a.updated_at = now_seconds(clock);
  }));
  TX_ASSIGN_OR_RETURN(auto view, read_cloud_connection_summary(dir));
  // The summary is read back to learn whether a key file exists. It is empty only if the address
  // file vanished after the write, and the fallback then still reports the origin.
  return view ? *view : CloudConnectionView{*origin, false};
}

Status clear_cloud_connection(const sfs::path& dir, CloudStudioState& state, const util::Clock& clock) {
  Status saved = commit_cloud_auth(state, [&](StoredCloudAuth& a) {
    platform::secure_wipe(a.api_key);
    a.available_points = 0;
    a.updated_at = now_seconds(clock);
  });
  // The saved connection goes whatever happened to the record: removing
  // needs no room.
  std::error_code ec;
  // Removing a file that is not there is no error, so clearing twice gives the same result.
  sfs::remove(dir / kConnectionFile, ec);
  sfs::remove(dir / kKeyFile, ec);
  return saved;
}

// Works in a fixed order: origin, key, balance check, files, record. Each early return gives a
// view with authorized false and a message, and leaves the key in use as it was. No auth lock is
// held during the balance request, so other users of the record do not wait for the network.
CloudAuthView apply_developer_key(CloudStudioState& state, const sfs::path& dir,
                                  std::optional<std::string_view> explicit_origin, std::string_view given) {
  // Locks on each call, so it must not be called from a block that already holds the auth lock.
  auto copy_user = [&] {
    std::lock_guard lock(state.auth->mu);
    return state.auth->value.user;
  };
  // When the explicit origin is refused, the view shows the origin that calls without an explicit
  // one would use, next to the reason.
  auto resolved = resolve_cloud_api_origin(state, explicit_origin);
  if (!resolved.ok())
    return CloudAuthView{false, resolve_cloud_api_origin(state), 0, copy_user(), "", resolved.error().text()};
  std::string origin = *resolved;

  platform::SecretString key(std::string(wire::trim_space(given)));
  if (key.empty()) {
    std::lock_guard lock(state.auth->mu);
    key = platform::SecretString(std::string(wire::trim_space(state.auth->value.api_key)));
  }
  // A failed load is not reported: the key stays empty and the next branch handles it.
  if (key.empty())
    if (auto saved = wire::load_cloud_connection(dir); saved.ok()) key = std::move(saved->key);
  if (key.empty()) {
    // Without a key there is nothing to check, so only the origin and the time go into the record.
    // The view stays unauthorised even when that save succeeds.
    Status saved = commit_cloud_auth(state, [&](StoredCloudAuth& a) {
      a.api_origin = origin;
      a.updated_at = now_unix_seconds();
    });
    return CloudAuthView{false, origin, 0, copy_user(), "",
                         saved.ok() ? "平台 API 地址已保存（未配置开发者密钥）" : saved.error().text()};
  }

  // A key the cloud does not accept (or cannot be asked about) is not
  // reported as in use.
  auto points = fetch_cloud_balance(origin, key.view());
  if (!points.ok())
    return CloudAuthView{false, origin, 0, copy_user(), "", "开发者 Key 校验失败：" + points.error().text()};

  // The saved connection first: cloud calls and the next start's automatic
  // authorisation take the key from it, so once it is written the new key
  // is the one in use, whether or not the record's file could follow.
  if (auto saved = save_developer_key(dir, origin, key.view()); !saved.ok())
    return CloudAuthView{false, origin, 0, copy_user(), "",
                         "开发者 Key 未能保存：" + saved.error().text()};
  CloudUserInfo user = copy_user();
  // A name made from an earlier key is renewed with the new key's mask; the name of a signed-in
  // account stays.
  if (user.nickname.empty() || user.account == "API Key") user = {"API Key", mask_developer_key(key.view())};
  {
    std::lock_guard lock(state.auth->mu);
    StoredCloudAuth& a = state.auth->value;
    a.api_origin = origin;
    platform::secure_wipe(a.api_key);
    a.api_key = key.str();
    a.unreadable.clear();
    a.available_points = *points;
    a.user = user;
    a.updated_at = now_unix_seconds();
    (void)save_cloud_auth(state.dir, a);
  }
  return CloudAuthView{true, origin, *points, user, mask_developer_key(key.view()), "配置已保存"};
}

}  // namespace tessarix::cloud_studio
