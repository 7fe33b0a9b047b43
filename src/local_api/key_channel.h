// The one value the running server shares with the studio host: the API
// key every request must carry, or nothing once the server is stopping.
// The host publishes under its own lock; handlers read under this
// channel's read lock for the length of one key check.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/secret/secret.h"

namespace tessarix::local_api {

class KeyChannel {
 public:
  explicit KeyChannel(std::string key) : key_(std::move(key)) {}
  ~KeyChannel() { platform::secure_wipe(key_); }
  KeyChannel(const KeyChannel&) = delete;
  KeyChannel& operator=(const KeyChannel&) = delete;

  void publish(std::string key) {
    std::unique_lock lock(mu_);
    if (stopped_) return;  // a stop is final
    platform::secure_wipe(key_);
    key_ = std::move(key);
  }
  void stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    platform::secure_wipe(key_);
  }
  bool stopped() const {
    std::shared_lock lock(mu_);
    return stopped_;
  }
  // f(const std::string* key), the key being null once stopped.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(stopped_ ? nullptr : &key_);
  }

 private:
  mutable std::shared_mutex mu_;
  std::string key_;
  bool stopped_ = false;
};

// Equal length and equal bytes, every byte looked at whatever the first
// difference, so the time taken tells nothing about where keys differ.
bool keys_equal(std::string_view given, std::string_view key);

// The token of "Bearer <token>" (scheme in any letter case, exactly one
// space); none for another scheme or a value with bytes outside visible
// ASCII and tab.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// The Host check of every loopback server of ours: only the loopback names
// with the server's port, so a page whose own host name resolves to
// 127.0.0.1 sends its name and is turned away.
bool host_is_loopback(std::string_view host, std::uint16_t port);

// The language-model routes' check: the stop state first, so a stopped
// API never answers 401 (nor lets anything through), then the key from
// either header; a wrong one in one header does not spoil the other.
enum class Access { stopped, refused, allowed };
Access check_llm_access(const KeyChannel& keys, std::optional<std::string_view> authorization,
                        std::optional<std::string_view> api_key);

}  // namespace tessarix::local_api
