/*
 * Loads the saved platform address and developer key from a state directory. The address is read
 * and checked first; only then is the key file read, decrypted, checked as UTF-8 and trimmed. The
 * first failure ends the load with its own message, and raw file bytes are wiped once they have
 * been used.
 */
#include "src/wire/connection.h"

#include <cerrno>

#include "core/fs/read_file.h"
#include "core/json/reader.h"
#include "platform/secret/secret.h"
#include "src/wire/id.h"
#include "src/wire/url.h"

namespace tessarix::wire {


Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path) {
  constexpr std::size_t kLimit = 8u << 20;
  // One byte past the limit is requested, so a file of exactly 8388608 bytes passes while a longer
  // one shows itself without being read whole.
  auto read = tessarix::fs::read_file_prefix(path, kLimit + 1);
  if (!read.ok()) return Error(std::string(kStateUnreadable)).because(read.error());
  auto bytes = std::move(*read);
  if (bytes && bytes->size() > kLimit) {
    platform::secure_wipe(*bytes);
    return Error(std::string(kStateTooLarge));
  }
  return bytes;
}

Result<CloudConnection> load_cloud_connection(const std::filesystem::path& dir) {
  TX_ASSIGN_OR_RETURN(auto bytes, read_small_file(dir / "desktop-cloud.json"));
  if (!bytes) return Error("请先在机主工作台保存平台地址与开发者 Key，或完成设备绑定，再访问云端服务。");
  auto parsed = json::parse(*bytes);
  platform::secure_wipe(*bytes);
  std::string base_url;
  if (parsed.ok() && parsed->is_object() && parsed->contains("base_url") && (*parsed)["base_url"].is_string()) {
    base_url = (*parsed)["base_url"].get<std::string>();
  } else if (parsed.ok() && parsed->is_array() && parsed->size() == 1 && (*parsed)[0].is_string()) {
    base_url = (*parsed)[0].get<std::string>();
  } else {
    return Error(std::string(kStateInvalid));
  }
  auto origin = normalize_api_url(base_url, false);
  if (!origin) return Error("请输入有效的 HTTPS 平台 API 地址。");

  auto read = tessarix::fs::read_file_prefix(dir / "desktop-cloud.key", 4097);
  if (!read.ok() || !read->has_value()) return Error("未找到已保存的开发者 Key，请重新保存。");
  std::string blob = std::move(**read);
  if (blob.empty()) return Error("已保存的开发者 Key 无效，请重新保存。");
  auto plain = platform::unprotect_secret(blob);
  // Wiped before the result is checked, so that it also happens when decryption fails.
  platform::secure_wipe(blob);
  if (!plain.ok()) return Error("已保存的开发者 Key 无法解密，请重新保存。").because(plain.error());
  std::string_view text = plain->view();
  if (!valid_utf8(text)) return Error("已保存的开发者 Key 无法解析，请重新保存。");
  std::string_view key = trim_space(text);
  if (key.empty()) return Error("已保存的开发者 Key 为空，请重新保存。");
  // key only views text held by plain, which ends with this function, so the result needs its own
  // copy.
  return CloudConnection{*origin, platform::SecretString(std::string(key))};
}

}  // namespace tessarix::wire
