// The local HTTP APIs' switch, port, key, last error and running server.
// The host owns one; the actions and the snapshot read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::studio {

struct ActionCall;
struct Studio;

struct LocalApiSettings {
  bool enabled = false;
  std::uint16_t port = 14325;
  std::string key;
};

// The running loopback server as the host holds it: the sending end of the
// channel through which the server learns its key and the order to stop.
class LocalApiServer {
 public:
  virtual ~LocalApiServer() = default;
  // Later requests must carry `key`; the server keeps running.
  virtual void publish_key(const std::string& key) = 0;
  // Publishes the empty value: the server stops accepting, answers 503 to
  // what has not passed its key check and ends once its requests finish.
  virtual void stop() = 0;
  // True until the server's serve task has ended.
  virtual bool running() const = 0;
};

// The local HTTP APIs' switch, port, key, last error and running server.
// The fields are read and changed only under the state's own mutex, which
// comes before the studio's locks.
struct LocalApiFields {
  std::string key;
  std::uint16_t port = 14325;
  bool enabled = false;
  std::optional<std::string> error;
  std::unique_ptr<LocalApiServer> server;
  std::uint16_t server_port = 0;
};

class LocalApiState {
 public:
  LocalApiState(std::filesystem::path settings_path, LocalApiSettings settings,
                std::optional<std::string> error = std::nullopt);

  const std::filesystem::path& settings_path() const { return settings_path_; }
  // Runs `f(LocalApiFields&)` under the state's mutex.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return f(fields_);
  }
  LocalApiSettings settings();
  // At exit: takes the server out and stops it; the switch, the port and
  // the settings file stay, so the next launch starts it again.
  void stop_server();

 private:
  const std::filesystem::path settings_path_;
  std::mutex mu_;
  LocalApiFields fields_;
};

// "http://127.0.0.1:<port>", the base address of both APIs.
std::string local_api_base_address(std::uint16_t port);

// The status object the settings page shows:
// {anthropicUrl, enabled, error, keyPreview, modelId, openaiUrl, port, running}.
json::Value local_api_status(LocalApiFields& fields, Studio& studio);
json::Value get_local_api_status(LocalApiState& state, Studio& studio);

// The text `local_api_copy` puts on the clipboard for `field`: api_key,
// model_id, openai_url or anthropic_url; "当前没有可复制的值。" otherwise.
Result<std::string> local_api_copy_value(LocalApiState& state, Studio& studio, std::string_view field);

// The `local_api_configure` action (its arguments checked here, the change
// applied by the desk's loopback server) and `local_api_copy`.
Result<json::Value> act_local_api_configure(ActionCall& c);
Result<json::Value> act_local_api_copy(ActionCall& c);

}  // namespace tessarix::studio
