// A studio for the Tela tests: a machine with a supported NVIDIA card, the
// fake Tela program as its current runtime (started as a real process by
// the real launch code), a real small MP4 made with ffmpeg, and the fake's
// record of every run and request.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/value.h"
#include "platform/process/process.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/store.h"
#include "studio-core/tela/tela_engine.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::studio::testing {

using namespace std::chrono_literals;

inline std::vector<std::string> strings(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// A short black MP4, made once per test program.
inline const fs::path& fixture_mp4() {
  static Scratch dir;
  static std::once_flag once;
  static fs::path file = dir / "clip.mp4";
  std::call_once(once, [] {
    platform::ProcessOptions o;
    o.program = platform::find_program("ffmpeg");
    o.args = {"-v", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=0.2", "-pix_fmt", "yuv420p",
              "-y", file.string()};
    auto run = platform::run_process(o);
    EXPECT_TRUE(run.ok() && run->status && run->status->success()) << "ffmpeg could not make the test clip";
  });
  return file;
}

inline constexpr const char* kSupportedCard = "| Driver 580.1  CUDA Version: 12.8 |\nNVIDIA GeForce RTX 4090, 8.9\n";

struct TelaStudio : StudioFixture {
  FakeMachine machine;
  fs::path program;
  fs::path record = scratch / "tela-record.jsonl";
  RuntimeSpec runtime;
  json::Value settings;

  explicit TelaStudio(json::Value extra = json::Value::object(), bool gpu = true) {
    machine.use_home(scratch / "home", (scratch / "bin").string() + ":" + std::getenv("PATH"));
    if (gpu) {
      write_script(scratch / "bin/nvidia-smi", "exit 9");
      platform::ProgramRun run;
      run.out = kSupportedCard;
      machine.canned["nvidia-smi"] = run;
    }
    settings = {{"record", record.string()}, {"video_file", fixture_mp4().string()}, {"video_seconds", 0.2}};
    settings.update(extra);
    program = fakes::lay_out_fake_program(scratch / "tela-runtime", "tela", settings);
    runtime = RuntimeSpec{"tela-1", program.parent_path(), program, "0.4.2", false};
    EXPECT_TRUE(put_record(store(), runtime_kind(kEngineTela), runtime.id, runtime, write_runtime_spec).ok());
    EXPECT_TRUE(put_record(store(), kRuntimeActiveKind, kEngineTela, runtime, write_runtime_spec).ok());
    auto& l = tela_limits();
    l = TelaLimits{};
    l.health_poll = 50ms;
    l.video_poll = 50ms;
    l.cancel_check = 50ms;
    l.health_deadline = 20s;
  }
  ~TelaStudio() {
    studio->tela_process.take();
    tela_limits() = TelaLimits{};
  }

  // Changes the fake's settings; a running server reads them per request.
  void set(const json::Value& more) {
    settings.update(more);
    write_file(fs::path(program.string() + ".json"), settings.dump());
  }

  // The recorded events of one kind, oldest first.
  std::vector<json::Value> events(const std::string& kind) const {
    std::vector<json::Value> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      auto e = json::Value::parse(line, nullptr, false);
      if (e.is_object() && e["event"] == kind) out.push_back(e);
    }
    return out;
  }

  EngineProcess* running() {
    std::lock_guard lock(studio->tela_process.lock);
    return studio->tela_process.process ? &*studio->tela_process.process : nullptr;
  }

  fs::path models() const { return dir() / "models"; }
};

}  // namespace tessarix::studio::testing
