// A studio on a scratch folder with the assistant's registry and a desk
// that records the events it was asked to send.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/util/clock.h"
#include "platform/secret/secret.h"
#include "src/studio_agent/command.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio_agent::testing {

namespace fs = std::filesystem;
using json::Value;

// Runs the assistant's commands in-process against a studio on a scratch folder, with no window.
// The constructor fills the desk with callbacks that work on this struct's own fields: tests steer
// them through open_error and cli_ready, and read back opens, events and opened_folders. Requests
// go through call, which ok and fails wrap with an expectation. The callbacks and desk.clock point
// into the fixture, so it has to stay at one address.
struct AgentFixture {
  AgentFixture() {
    platform::set_default_secret_protector(
        std::make_shared<platform::LocalKeyProtector>(studio_fixture.scratch / "user-config" / "secret.key"));
    desk.open_studio = [this]() -> Result<std::shared_ptr<studio::Studio>> {
      // Read at each opening, so a test can set or clear it midway; a refused opening is not
      // counted in opens.
      if (open_error) return Error(*open_error);
      ++opens;
      // The empty deleter leaves ownership with studio_fixture; an ordinary shared_ptr would
      // delete the studio a second time.
      return std::shared_ptr<studio::Studio>(studio_fixture.studio.get(), [](studio::Studio*) {});
    };
    desk.emit = [this](const std::string& name, const Value& payload) {
      std::lock_guard l(mu);
      events.emplace_back(name, payload);
    };
    desk.open_folder = [this](const fs::path& p) -> Status {
      opened_folders.push_back(p);
      return {};
    };
    desk.require_external_cli = [this](ExternalKind k) -> Result<fs::path> {
      if (!cli_ready) return Error("请先安装 " + std::string(external_kind_label(k)) + " 官方命令行");
      return fs::path("/usr/bin/true");
    };
    desk.provider = {"https://api.example.test/api/v1", studio_fixture.scratch / "worker"};
    desk.clock = &clock;
  }
  // The protector is a process-wide default, so it is cleared before the scratch folder holding
  // its key goes away.
  ~AgentFixture() { platform::set_default_secret_protector(nullptr); }

  // The reply as the window reads it (written, then parsed), or the error.
  Result<Value> call(const std::string& action, Value args = Value::object()) {
    auto r = studio_agent_dispatch(agent, desk, action, args);
    if (!r.ok()) return r;
    return json::parse(json::write(*r));
  }
  Value ok(const std::string& action, Value args = Value::object()) {
    auto r = call(action, std::move(args));
    EXPECT_TRUE(r.ok()) << action << ": " << (r.ok() ? "" : r.error().chain());
    // A failed EXPECT does not stop the test, so the caller carries on with a null value.
    return r.ok() ? *r : Value();
  }
  std::string fails(const std::string& action, Value args = Value::object()) {
    auto r = call(action, std::move(args));
    EXPECT_FALSE(r.ok()) << action << " answered " << (r.ok() ? json::write(*r) : "");
    return r.ok() ? "" : r.error().text();
  }
  std::string new_session() { return ok("new")["id"].get<std::string>(); }
  std::vector<Value> log(const std::string& session) { return ok("open", {{"session", session}})["events"]; }
  studio::StudioStore& store() { return studio_fixture.store(); }
  fs::path scratch() const { return studio_fixture.scratch.path(); }

  studio::testing::StudioFixture studio_fixture;
  StudioAgent agent;
  AgentDesk desk;
  util::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};
  std::optional<std::string> open_error;
  int opens = 0;
  bool cli_ready = true;
  // Guards events only; opens and opened_folders are changed without it.
  std::mutex mu;
  std::vector<std::pair<std::string, Value>> events;
  std::vector<fs::path> opened_folders;
};

}  // namespace tessarix::studio_agent::testing
