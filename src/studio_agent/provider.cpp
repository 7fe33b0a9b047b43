/*
 * Keeps the provider settings as one JSON record in the store and works out from them which
 * address, model and key a turn uses. Loading opens the stored key, and resolving then chooses
 * between that key and the saved cloud connection's. Saving from arguments loads the current
 * settings, changes them in memory, writes them back and resolves again for its report.
 * Throughout, a key stays tied to the origin it was given for and is withheld from an address that
 * would carry it in clear. The remaining functions read provider replies and tool arguments.
 */
#include "src/studio_agent/provider.h"

#include "core/errors/owner_text.h"
#include "core/http/web_url.h"
#include "core/json/record.h"
#include "core/util/base64.h"
#include "core/util/uuid.h"
#include "src/cloud_studio/account.h"
#include "src/studio_agent/harness.h"
#include "src/studio_agent/text.h"
#include "src/wire/connection.h"

namespace tessarix::studio_agent {

namespace {

// A protected key is stored as this prefix and the blob in base64; any
// other text is a plain key an earlier version wrote.
constexpr std::string_view kProtectedPrefix = "protected:v1:";

// The record as it is on disk. An absent optional member leaves the loaded config's default in
// place, and `api_key` holds the stored form, which must pass through `open_stored_key` before
// use.
struct StoredProvider {
  std::optional<std::string> base_url;
  std::string api_key;
  std::optional<std::string> model;
  std::optional<std::uint64_t> context;
};

const json::Record<StoredProvider>& stored_provider_record() {
  // Built on the first call and never freed, so the returned reference stays valid for the rest of
  // the program.
  static const auto* r = [] {
    auto* rec = new json::Record<StoredProvider>("RemoteProviderConfig");
    rec->optional("base_url", &StoredProvider::base_url)
        .defaulted("api_key", &StoredProvider::api_key)
        .optional("model", &StoredProvider::model)
        .optional("context", &StoredProvider::context);
    return rec;
  }();
  return *r;
}

constexpr std::string_view kKeyUnreadableText = "已保存的 API Key 无法解密，请重新填写：";

Result<platform::SecretString> open_stored_key(const std::string& stored) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. An
  // empty text also takes this path and gives an empty secret.
  if (stored.rfind(kProtectedPrefix, 0) != 0) return platform::SecretString(stored);
  auto blob = util::base64_decode(std::string_view(stored).substr(kProtectedPrefix.size()));
  if (!blob.ok()) return owner_error(kKeyUnreadableText, blob.error());
  auto plain = platform::unprotect_secret(*blob);
  platform::secure_wipe(*blob);
  if (!plain.ok()) return owner_error(kKeyUnreadableText, plain.error());
  return std::move(*plain);
}

}  // namespace

std::string cloud_chat_base(std::string_view cloud_address) { return trim_trailing_slashes(cloud_address) + "/api/v1"; }

std::string default_builtin_cloud_base() { return cloud_chat_base(cloud_studio::kDefaultCloudApiOrigin); }

// A key that does not open is not a failure here: the other settings are returned with
// `key_unreadable` set, and callers must check it before treating the empty key as "none". A
// failed store read or a record that does not parse is an error.
Result<RemoteProviderConfig> load_remote_provider(studio::StudioStore& store, const ProviderPlaces& places) {
  RemoteProviderConfig out;
  out.base_url = places.builtin_cloud_base;
  TX_ASSIGN_OR_RETURN(auto text, store.get(kConfigKind, kProviderId));
  if (!text) return out;
  auto stored = json::read_text<StoredProvider>(*text, stored_provider_record());
  // The text may hold a plain key, so it is wiped before the parse result is looked at and the
  // error path leaves no copy in this buffer.
  platform::secure_wipe(*text);
  if (!stored.ok()) return std::move(stored).error();
  if (stored->base_url) out.base_url = *stored->base_url;
  // An address saved with a user name or password before they were refused
  // is read without them: they are neither shown nor sent.
  if (auto url = http::parse_web_url(out.base_url); url && (!url->username.empty() || url->password)) {
    url->username.clear();
    url->password.reset();
    out.base_url = trim_trailing_slashes(url->serialize());
  }
  if (stored->model) out.model = *stored->model;
  if (stored->context) out.context = *stored->context;
  auto key = open_stored_key(stored->api_key);
  platform::secure_wipe(stored->api_key);
  if (key.ok())
    out.api_key = std::move(*key);
  else
    out.key_unreadable = key.error().text();
  return out;
}

Status save_remote_provider(studio::StudioStore& store, const RemoteProviderConfig& config) {
  StoredProvider stored{config.base_url, "", config.model, config.context};
  // An empty key is stored as "". `key_unreadable` is not stored, so saving a config whose key did
  // not open replaces the protected blob; `provider_save` therefore decides about that case before
  // calling.
  if (!config.api_key.empty()) {
    auto blob = platform::protect_secret(config.api_key.view());
    if (!blob.ok()) return Error("无法加密保存 API Key").because(blob.error());
    stored.api_key = std::string(kProtectedPrefix) + util::base64_encode(*blob);
  }
  return store.put_text(kConfigKind, kProviderId, json::write_text(stored, stored_provider_record()));
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// An address that does not parse counts as not private, so callers refuse it or drop the key.
bool base_url_keeps_key_private(std::string_view base_url) {
  auto url = http::parse_web_url(base_url);
  return url && http::is_https_or_loopback(*url);
}

Result<ProviderView> resolve_provider_view(studio::StudioStore& store, const ProviderPlaces& places) {
  TX_ASSIGN_OR_RETURN(RemoteProviderConfig config, load_remote_provider(store, places));
  // Not read as "no key": that would send the cloud's key in its place.
  if (!config.key_unreadable.empty()) return Error(config.key_unreadable);
  auto connection = wire::load_cloud_connection(places.cloud_dir);
  ProviderView view;
  view.model = config.model;
  view.context = config.context;
  view.base_url = config.base_url;
  view.cloud_base_url =
      connection.ok() ? cloud_chat_base(connection->base_url) : places.builtin_cloud_base;
  // The owner's key wins over the cloud's. Without a readable cloud connection this branch is
  // taken too, and the view's key may then be empty.
  if (!is_blank(config.api_key.view()) || !connection.ok()) {
    view.api_key = std::move(config.api_key);
  } else {
    const std::string configured = trim_trailing_slashes(trim(config.base_url));
    if (configured.empty() || configured == places.builtin_cloud_base) view.base_url = view.cloud_base_url;
    // The developer key belongs to the cloud: a base of the owner's own
    // choosing never receives it.
    if (trim_trailing_slashes(view.base_url) == view.cloud_base_url) {
      view.api_key = std::move(connection->key);
      view.using_cloud_key = true;
    }
  }
  // No key travels in clear text over the network.
  if (!base_url_keeps_key_private(view.base_url)) {
    // Runs last, on the final base, and so covers the owner's key and the cloud's alike. The view
    // is still returned, just without a key.
    view.api_key = platform::SecretString();
    view.using_cloud_key = false;
  }
  return view;
}

std::string mask_api_key(std::string_view key) {
  key = trim(key);
  if (key.empty()) return "";
  if (key.size() <= 8) return "••••";
  std::string head = first_chars(key, 4);
  // The last four code points.
  std::size_t start = key.size();
  for (int n = 0; n < 4 && start > 0; ++n) {
    // Bytes whose top two bits are 10 continue a UTF-8 character, so the inner loop steps back to
    // the lead byte and the tail never starts inside a character.
    --start;
    while (start > 0 && (static_cast<unsigned char>(key[start]) >> 6) == 2) --start;
  }
  return head + "••••" + std::string(key.substr(start));
}

// Describes the key the view would send, which may be the cloud's and not the one the owner
// stored.
json::Value provider_report(const ProviderView& view) {
  return json::Value{{"base_url", view.base_url},
                     {"model", view.model},
                     {"context", view.context},
                     {"has_api_key", !is_blank(view.api_key.view())},
                     {"api_key_masked", mask_api_key(view.api_key.view())},
                     {"api_key_origin", is_blank(view.api_key.view()) ? "" : http::web_origin(view.base_url).value_or("")},
                     {"using_cloud_key", view.using_cloud_key},
                     {"cloud_base_url", view.cloud_base_url}};
}

// All checks work on a copy in memory, so a refused argument leaves the stored record as it was.
// An argument that is absent or of the wrong type keeps the current setting.
Result<json::Value> provider_save(studio::StudioStore& store, const ProviderPlaces& places, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(RemoteProviderConfig config, load_remote_provider(store, places));
  // Taken before `base_url` may change below, since the old origin decides whether the key may
  // stay.
  const std::optional<std::string> key_origin = http::web_origin(config.base_url);
  auto arg = [&](const char* key) -> const json::Value* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  if (const json::Value* base = arg("base_url"); base && base->is_string()) {
    std::string_view text = trim(base->get_ref<const std::string&>());
    if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) return Error(std::string(kBadBaseUrlText));
    std::string cleaned = trim_trailing_slashes(text);
    // "http:///v1" would read as the host "v1": an address needs its host
    // right after the scheme's slashes.
    const std::string_view rest = text.substr(text.find("//") + 2);
    auto url = http::parse_web_url(cleaned);
    if (!url || rest.empty() || rest.front() == '/' || rest.front() == '\\') return Error(std::string(kBadBaseUrlText));
    // A password in the address would be stored and shown in clear.
    if (!url->username.empty() || url->password) return Error(std::string(kCredentialsInUrlText));
    if (!base_url_keeps_key_private(cleaned)) return Error(std::string(kClearHttpText));
    config.base_url = std::move(cleaned);
  }
  if (const json::Value* model = arg("model"); model && model->is_string()) {
    std::string_view text = trim(model->get_ref<const std::string&>());
    if (text.empty()) return Error(std::string(kMissingModelText));
    config.model = std::string(text);
  }
  bool new_key = false;
  if (const json::Value* key = arg("api_key"); key && key->is_string()) {
    std::string_view text = trim(key->get_ref<const std::string&>());
    if (!text.empty()) config.api_key = platform::SecretString(std::string(text));
    // A blank key text counts as not given, so it keeps the current key; removing one takes
    // `clear_api_key`.
    new_key = !text.empty();
  }
  const json::Value* clear = arg("clear_api_key");
  const bool cleared = clear && *clear == true;
  // A key was given for its host: another host without a key of its own has none.
  const bool moved = !key_origin || http::web_origin(config.base_url) != key_origin;
  // Clearing wins even when a new key comes in the same call.
  if (cleared || (!new_key && moved)) config.api_key = platform::SecretString();
  // A key that does not open is kept until the owner gives or clears one,
  // or leaves it behind with its host.
  if (!config.key_unreadable.empty() && !new_key && !cleared && !moved) return Error(config.key_unreadable);
  if (const json::Value* context = arg("context")) {
    // Out-of-range values are pulled to the nearest limit, not refused: 1000 becomes 4096 and
    // 300000 becomes 256000.
    if (auto n = json::as_u64(*context)) config.context = std::clamp<std::uint64_t>(*n, 4096, 256000);
  }
  TX_TRY(save_remote_provider(store, config));
  // Reads the record back from the store, so the report shows what was saved. An error at this
  // point comes after the save has taken effect.
  TX_ASSIGN_OR_RETURN(ProviderView view, resolve_provider_view(store, places));
  return provider_report(view);
}

// Expects the shape {"error": {"message": "..."}}; an `error` that is itself a string gives no
// message.
std::optional<std::string> provider_error_message(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// The fallback is returned as it stands, without the colon that is put before a detail.
std::string error_detail_suffix(const std::optional<std::string>& detail, std::string_view fallback) {
  if (!detail) return std::string(fallback);
  return "：" + first_chars(*detail, 180);
}

// The map iterates by ascending index, so calls 0 and 2 come out first and second; the index
// itself is not kept.
std::vector<ToolCall> finish_tool_calls(const std::map<std::uint64_t, studio::StreamedCall>& calls) {
  std::vector<ToolCall> out;
  for (const auto& [index, call] : calls)
    out.push_back({call.id.empty() ? "call_" + util::uuid_v4() : call.id, call.name,
                   call.arguments.empty() ? "{}" : call.arguments});
  return out;
}

Result<std::string> json_require_text(const json::Value& arguments, std::string_view member) {
  if (arguments.is_object()) {
    auto it = arguments.find(std::string(member));
    if (it != arguments.end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      // The limit counts bytes, so text in three-byte characters ends at 1333 of them. The text is
      // returned untrimmed, and a missing, non-string, blank or overlong member gives the same
      // error.
      if (!is_blank(text) && text.size() <= 4000) return text;
    }
  }
  return Error("缺少有效参数 " + std::string(member));
}

}  // namespace tessarix::studio_agent
