// One desktop process for the studio command's tests: a fake window
// framework, the worker supervisor and the studio host on a data folder,
// with the page's bridge call and its answer.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>

#include "core/json/value.h"

#include "src/shell/neighbours.h"
#include "src/shell/router.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/testing/fake_machine.h"
#include "tests/desktop_doubles/fake_app.h"
#include "tests/desktop_doubles/reply_text.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::desktop::testing {
namespace pd = platform::desktop;
namespace fs = std::filesystem;

struct Answer : pd::Reply {
  // Written as the window writes a reply.
  void resolve(json::OrderedValue v) override { set(json::write(v), true); }
  void reject(const json::OrderedValue& v) override {
    set(v.is_string() ? v.get<std::string>() : json::write(v), false);
  }
  void set(std::string text, bool ok) {
    std::lock_guard l(mu);
    if (done) return;
    value = std::move(text), resolved = ok, done = true;
    answered.set_value();
  }
  std::mutex mu;
  bool done = false, resolved = false;
  std::string value;
  std::promise<void> answered;
};

// Makes the fake ComfyUI at `root` the current runtime of the studio in `store`.
inline void use_fake_comfyui(studio::StudioStore& store, const fs::path& root) {
  studio::RuntimeSpec rt{"comfy-1", root, fakes::fake_comfyui_python(root), "0.3.99", false};
  EXPECT_TRUE(studio::put_record(store, studio::runtime_kind(studio::kEngineComfy), rt.id, rt,
                                 studio::write_runtime_spec).ok());
  EXPECT_TRUE(studio::put_record(store, studio::kRuntimeActiveKind, studio::kEngineComfy, rt,
                                 studio::write_runtime_spec).ok());
}

// One desktop process: a fake window framework, the worker supervisor and
// the studio host on `data`.
struct Desktop {
  explicit Desktop(const fs::path& data) {
    machine.use_home(data / "home", std::getenv("PATH"));
    std::error_code ec;
    fs::create_directories(data / "agent-state", ec);
    EXPECT_FALSE(ec) << ec.message();
    desktop_agent::AgentOptions o;
    o.state_dir = data / "agent-state";
    agent = std::make_shared<DesktopAgent>(std::move(o));
    host = std::make_shared<StudioHost>(data / "studio", data / "studio/state/local-api.json", LocalApiSettings{},
                                        std::nullopt, nullptr);
    app.states().manage(agent);
    app.states().manage(host);
    app.states().manage(assistant);
  }
  // Routes the call as the page's bridge does; the pool answers it.
  std::shared_ptr<Answer> send(const std::string& action, json::Value args = json::Value::object(),
                               const std::string& command = "studio") {
    auto reply = std::make_shared<Answer>();
    pd::Invoke inv{command, json::Value{{"action", action}, {"args", std::move(args)}}, std::nullopt, "main", reply};
    EXPECT_TRUE(route_command(app, inv));
    return reply;
  }
  std::string studio(const std::string& action, json::Value args = json::Value::object()) {
    auto reply = send(action, std::move(args));
    reply->answered.get_future().wait();
    return reply->resolved ? "ok: " + reply->value : reply->value;
  }
  // The assistant's `studio_agent` command, answered the same way.
  std::string assistant_call(const std::string& action, json::Value args = json::Value::object()) {
    auto reply = send(action, std::move(args), "studio_agent");
    reply->answered.get_future().wait();
    return reply->resolved ? "ok: " + reply->value : reply->value;
  }
  fs::path worker() const { return agent->state_dir(); }

  studio::testing::FakeMachine machine;  // a home without any ComfyUI
  FakeApp app;
  std::shared_ptr<DesktopAgent> agent;
  std::shared_ptr<StudioHost> host;
  std::shared_ptr<StudioAgent> assistant = std::make_shared<StudioAgent>();
};

}  // namespace tessarix::desktop::testing
