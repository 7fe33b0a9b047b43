// One desktop process on a data folder of its own, opened as the
// application's start-up opens it: the worker's supervisor on
// <dir>/agent-state, the studio host and the assistant, with every call
// routed as the page's bridge routes it. A recording world opens it from
// its own constructor, once the environment it sets is in place; the
// states it adds, the cloud studio and the window's thread come after.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/secret/secret.h"
#include "src/shell/neighbours.h"
#include "src/wire/platform.h"
#include "studio-core/testing/fake_machine.h"
#include "tests/contract/recorder.h"
#include "tests/desktop_doubles/fake_app.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::contract {

struct RoutedDesktop {
  testkit::TempDir dir;
  Normaliser norm{dir.path().string()};
  studio::testing::FakeMachine machine;
  desktop::FakeApp app;
  std::shared_ptr<desktop::DesktopAgent> agent;
  std::shared_ptr<desktop::StudioHost> host;
  desktop::MainThreadPump ui;  // the window's thread, running what commands hand it

  // Secrets under the user's key at `key_file`, a home of the machine's
  // own, and the three states; `adjust` sets what the worker's supervisor
  // needs beyond its folder and clients.
  void open(const std::filesystem::path& key_file,
            const std::function<void(desktop_agent::AgentOptions&)>& adjust = {}) {
    platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(key_file));
    machine.use_home(dir / "home", std::getenv("PATH"));
    std::error_code ec;
    std::filesystem::create_directories(dir / "agent-state", ec);
    desktop_agent::AgentOptions o;
    o.state_dir = dir / "agent-state";
    o.platform_client = wire::make_platform_client(std::chrono::seconds(5));
    o.local_client = local_client_without_usual_comfy();
    if (adjust) adjust(o);
    agent = std::make_shared<desktop::DesktopAgent>(std::move(o));
    host = std::make_shared<desktop::StudioHost>(dir / "studio", dir / "studio/state/local-api.json",
                                                 desktop::LocalApiSettings{}, std::nullopt, nullptr);
    app.states().manage(agent);
    app.states().manage(host);
    app.states().manage(std::make_shared<desktop::StudioAgent>());
  }
  // Stops the window's thread, the studio and the tasks at work, once. A
  // world whose own members they use (a clock, a shell) closes in its own
  // destructor, before those members go.
  void close() {
    if (closed_) return;
    closed_ = true;
    ui.stop();
    if (host) host->shutdown();
    app.wait_tasks();
    platform::set_default_secret_protector(nullptr);
  }
  ~RoutedDesktop() { close(); }

  // The answer: the reply, or {"error": text} for a refusal.
  ojson call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return route_call(app, command, std::move(args));
  }

 private:
  bool closed_ = false;
};

}  // namespace tessarix::contract
