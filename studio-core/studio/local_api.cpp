/*
 * Keeps the local API's settings, port and stop callback behind one lock, and answers its status
 * and actions. A port is set only while a server is registered, so its presence is what counts as
 * running.
 */
#include "studio-core/studio/local_api.h"

#include <cstdint>
#include <utility>

#include "studio-core/studio/actions.h"

namespace tessarix::studio {

LocalApiSettings LocalApiState::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void LocalApiState::set_settings(LocalApiSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

void LocalApiState::server_started(std::function<void()> stop, std::uint16_t port) {
  std::lock_guard lock(mu_);
  stop_ = std::move(stop);
  port_ = port;
}

std::optional<std::uint16_t> LocalApiState::running_port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void LocalApiState::stop_server() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    // Taking the callback out under the lock means a second call finds none and does nothing. It
    // runs after the lock is released, so it may use this object itself.
    stop = std::exchange(stop_, nullptr);
    port_.reset();
  }
  if (stop) stop();
}

json::Value local_api_status_value(LocalApiState& local_api) {
  LocalApiSettings s = local_api.settings();
  json::Value v = json::Value::object();
  v["enabled"] = s.enabled;
  v["port"] = s.port;
  v["running"] = local_api.running_port().has_value();
  return v;
}

Result<json::Value> act_local_api_configure(ActionCall& c) {
  const json::Value& port = studio_arg(c.args, "port");
  // Signed and unsigned numbers are compared in their own type, so -1 is not read as a huge value.
  // 0 and 65535 pass; 65536 and 80.0 do not.
  bool valid = port.is_number_integer() && !port.is_number_float() &&
               (port.is_number_unsigned() ? port.get<std::uint64_t>() <= 65535
                                          : port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535);
  if (!valid) return Error("请输入有效的固定端口。");
  if (!studio_arg(c.args, "enabled").is_boolean()) return Error("请选择本地 API 服务开关状态。");
  return c.later();
}

Result<json::Value> act_local_api_copy(ActionCall& c) {
  TX_TRY(c.str("field"));
  return c.later();
}

}  // namespace tessarix::studio
