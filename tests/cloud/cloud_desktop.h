// One desktop process for the cloud studio's tests: the fake window
// framework, the worker supervisor's state folder and the cloud studio
// started as the application starts it, with fast poll waits and loopback
// results let through. Commands go through the real router.
#pragma once

#include <future>
#include <mutex>
#include <string>

#include "core/json/value.h"
#include "platform/secret/secret.h"
#include "src/shell/neighbours.h"
#include "src/shell/router.h"
#include "src/shell/startup.h"
#include "tests/desktop_doubles/fake_app.h"

namespace tessarix::desktop::cloud_testing {
namespace pd = platform::desktop;
namespace fs = std::filesystem;

struct Answer : pd::Reply {
  void resolve(json::OrderedValue v) override { set("ok: " + tessarix::json::write(v)); }
  void reject(const json::OrderedValue& v) override {
    set(v.is_string() ? v.get<std::string>() : tessarix::json::write(v));
  }
  void set(std::string text) {
    std::lock_guard l(mu);
    if (done) return;
    value = std::move(text), done = true;
    answered.set_value();
  }
  std::mutex mu;
  bool done = false;
  std::string value;
  std::promise<void> answered;
};

inline cloud_studio::FollowUpOptions fast_followups(std::chrono::milliseconds wait) {
  cloud_studio::FollowUpOptions o;
  o.wait = [wait](std::uint32_t) { return wait; };
  o.allow_loopback_media = true;
  return o;
}

// Secrets are protected with a key of the data folder's own, so a second
// process on the same folder opens them.
inline void use_key_of(const fs::path& data) {
  platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(data / "keys" / "k"));
}

struct CloudDesktop {
  explicit CloudDesktop(const fs::path& data, std::chrono::milliseconds wait = std::chrono::milliseconds(30)) {
    use_key_of(data);
    std::error_code ec;
    fs::create_directories(data / "agent-state", ec);
    desktop_agent::AgentOptions o;
    o.state_dir = data / "agent-state";
    agent = std::make_shared<DesktopAgent>(std::move(o));
    app.states().manage(agent);
    cloud = start_cloud_studio(app, data, fast_followups(wait));
  }
  // The reply as "ok: <json>", or the error text.
  std::string call(const std::string& command, json::Value args = json::Value::object()) {
    auto reply = std::make_shared<Answer>();
    pd::Invoke inv{command, std::move(args), std::nullopt, "main", reply};
    if (!route_command(app, inv)) return "no such command";
    reply->answered.get_future().wait();
    return reply->value;
  }
  std::shared_ptr<cloud_studio::CloudFollowUps> followups() {
    return app.states().get<cloud_studio::CloudFollowUps>();
  }

  FakeApp app;
  std::shared_ptr<DesktopAgent> agent;
  std::shared_ptr<CloudStudioState> cloud;
};

}  // namespace tessarix::desktop::cloud_testing
