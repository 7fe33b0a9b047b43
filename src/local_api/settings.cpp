#include "src/local_api/settings.h"

#include <algorithm>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/util/base64.h"
#include "core/util/uuid.h"

namespace tessarix::local_api {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSettingsBytes = 8u << 20;
constexpr std::string_view kPlainKeyPrefix = "sk-local-";

struct StoredSettings {
  bool enabled = false;
  std::uint64_t port = 0;
  std::string key;
};

const json::Record<StoredSettings>& stored_settings_record() {
  using S = StoredSettings;
  static const auto r = json::Record<S>("LocalApiSettings")
                            .required("enabled", &S::enabled)
                            .required("port", &S::port)
                            .required("key", &S::key)
                            .keyed_only();
  return r;
}

// Holds a copy of the key and wipes it on every way out.
struct WipedText {
  std::string text;
  ~WipedText() { platform::secure_wipe(text); }
};

std::optional<std::string> stored_key(const std::string& value, platform::SecretProtector& protector) {
  if (value.starts_with(kPlainKeyPrefix)) return value;
  auto blob = util::base64_decode(value);
  if (!blob.ok()) return std::nullopt;
  WipedText raw{std::move(*blob)};
  auto plain = protector.unprotect(raw.text);
  if (!plain.ok() || plain->empty()) return std::nullopt;
  return plain->str();
}

std::optional<LocalApiSettings> parse_settings(const std::string& bytes, platform::SecretProtector& protector) {
  // The strict reader refuses a key given twice, which a plain parse would hide.
  auto read = json::read_text<StoredSettings>(bytes, json::RecordCodec<StoredSettings, &stored_settings_record>{});
  if (!read.ok()) return std::nullopt;
  WipedText value{std::move(read->key)};
  // Port 0 could never be served: the page refuses it too.
  if (read->port == 0 || read->port > 65535 || value.text.empty()) return std::nullopt;
  auto key = stored_key(value.text, protector);
  if (!key) return std::nullopt;
  return LocalApiSettings{read->enabled, std::uint16_t(read->port), std::move(*key)};
}

}  // namespace

std::string generate_local_api_key() {
  std::string k(kPlainKeyPrefix);
  for (int i = 0; i < 2; ++i) {
    std::string u = util::uuid_v4();
    u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
    k += u;
  }
  return k;
}

LocalApiLoad load_local_api_settings(const fs::path& file, platform::SecretProtector& protector) {
  LocalApiLoad out;
  out.settings = {false, kDefaultPort, generate_local_api_key()};
  // One byte past the cap tells a longer file apart.
  auto bytes = tessarix::fs::read_file_prefix(file, kMaxSettingsBytes + 1);
  if (bytes.ok() && !*bytes) return out;
  std::optional<LocalApiSettings> parsed;
  if (bytes.ok()) {
    WipedText text{std::move(**bytes)};
    if (text.text.size() <= kMaxSettingsBytes) parsed = parse_settings(text.text, protector);
  }
  if (parsed)
    out.settings = std::move(*parsed);
  else
    out.error = kSettingsLoadError;
  return out;
}

Status save_local_api_settings(const fs::path& file, const LocalApiSettings& settings,
                               platform::SecretProtector& protector) {
  auto blob = protector.protect(settings.key);
  if (!blob.ok()) return Error(kSettingsSaveError);
  WipedText raw{std::move(*blob)};
  WipedText encoded{util::base64_encode(raw.text)};
  // The writer keeps the declared order: enabled, port, key.
  WipedText text{"{\"enabled\":" + std::string(settings.enabled ? "true" : "false") +
                 ",\"port\":" + std::to_string(settings.port) + ",\"key\":\"" + encoded.text + "\"}"};
  // The owner sees the fixed text; the file system's reason is not a secret
  // but the page has no room for it.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!tessarix::fs::write_file_atomic(file, text.text).ok()) return Error(kSettingsSaveError);
  return {};
}

}  // namespace tessarix::local_api
