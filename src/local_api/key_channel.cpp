#include "src/local_api/key_channel.h"

#include <string>

#include "core/text/text.h"

namespace tessarix::local_api {

bool keys_equal(std::string_view given, std::string_view key) {
  // The comparison runs over the key's length in every case; a given key
  // of another length only decides the outcome, not the work done.
  unsigned diff = given.size() == key.size() ? 0u : 1u;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
    diff |= g ^ static_cast<unsigned char>(key[i]);
  }
  return diff == 0;
}

std::optional<std::string_view> bearer_token(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::size_t space = value.find(' ');
  if (space != 6) return std::nullopt;
  if (!text::iequals(value.substr(0, 6), "bearer")) return std::nullopt;
  return value.substr(7);
}

bool host_is_loopback(std::string_view host, std::uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  return text::iequals(host, "127.0.0.1" + suffix) || text::iequals(host, "localhost" + suffix);
}

Access check_llm_access(const KeyChannel& keys, std::optional<std::string_view> authorization,
                        std::optional<std::string_view> api_key) {
  std::optional<std::string_view> bearer = authorization ? bearer_token(*authorization) : std::nullopt;
  return keys.read([&](const std::string* key) {
    if (!key) return Access::stopped;
    if (key->empty()) return Access::refused;
    // Both are compared whatever the first gives, so timing tells nothing.
    bool by_bearer = bearer && keys_equal(*bearer, *key);
    bool by_header = api_key && keys_equal(*api_key, *key);
    return by_bearer || by_header ? Access::allowed : Access::refused;
  });
}

}  // namespace tessarix::local_api
