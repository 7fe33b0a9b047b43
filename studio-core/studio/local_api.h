// The local HTTP APIs' settings and, while their server runs, how to stop
// it. The host owns one; the actions and the snapshot read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::studio {

struct ActionCall;

struct LocalApiSettings {
  bool enabled = false;
  std::uint16_t port = 14325;
  std::string key;
};

// The local HTTP APIs as the host sees them: the settings and, while the
// server runs, its stop signal and port.
class LocalApiState {
 public:
  LocalApiState(std::filesystem::path settings_path, LocalApiSettings settings)
      : settings_path_(std::move(settings_path)), settings_(std::move(settings)) {}

  const std::filesystem::path& settings_path() const { return settings_path_; }
  LocalApiSettings settings() const;
  void set_settings(LocalApiSettings settings);
  // A started server registers how to stop it.
  void server_started(std::function<void()> stop, std::uint16_t port);
  std::optional<std::uint16_t> running_port() const;
  // Takes the stop signal out and fires it; nothing when no server runs.
  void stop_server();

 private:
  std::filesystem::path settings_path_;
  mutable std::mutex mu_;
  LocalApiSettings settings_;
  std::function<void()> stop_;
  std::optional<std::uint16_t> port_;
};

// {enabled, port, running} of the local API as the host knows it.
json::Value local_api_status_value(LocalApiState& local_api);

// The `local_api_configure` and `local_api_copy` actions: their arguments
// are checked; the operations are not in this build.
Result<json::Value> act_local_api_configure(ActionCall& c);
Result<json::Value> act_local_api_copy(ActionCall& c);

}  // namespace tessarix::studio
