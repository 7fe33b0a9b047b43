// The studio behind the `studio` command's dispatcher, on a scratch folder
// and a fake machine, for tests that drive actions and wait for tasks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/json/reader.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio::testing {

struct StudioHostFixture {
  Scratch scratch;
  FakeMachine machine;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  // What the worker-activity probe answers: busy while the worker holds the
  // machine, an error while it cannot tell.
  std::shared_ptr<std::atomic<bool>> worker_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> worker_unknown = std::make_shared<std::atomic<bool>>(false);
  StudioHost host{scratch / "studio", scratch / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt,
                  [busy = worker_busy, unknown = worker_unknown]() -> Result<bool> {
                    if (unknown->load()) return Error("接单服务状态暂不可读");
                    return !busy->load();
                  }};
  std::shared_ptr<Studio> studio;
  StudioDesk desk;

  StudioHostFixture() {
    comfy_launch_settings().preferred_port = 0;
    machine.use_home(scratch / "home", std::getenv("PATH"));
    host.set_services_factory([this](Studio&) { return services; });
    studio = host.open().value();
  }
  ~StudioHostFixture() {
    host.shutdown();
    wait_idle();
  }
  // A reply given as written text (the snapshot) is read back as a value.
  Result<json::Value> call(std::string_view action, const json::Value& args) {
    auto r = dispatch_studio_action(desk, host.local_api(), studio, action, args);
    if (auto text = r.ok() ? json::raw_json_text(*r) : std::nullopt) return json::parse(*text);
    return r;
  }
  // "ok: <reply>" or the error with its causes.
  std::string act(std::string_view action, const json::Value& args) {
    auto r = call(action, args);
    return r.ok() ? "ok: " + json::write(*r) : r.error().chain();
  }
  // Until no task is active (10 s at most).
  void wait_idle() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(studio->active_tasks.lock);
        if (studio->active_tasks.tasks.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "task did not end";
  }
};

}  // namespace tessarix::studio::testing
