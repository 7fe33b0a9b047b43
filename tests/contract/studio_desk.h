// One desktop on its own data folder for the recordings of studio and
// assistant actions, each reply recorded under a state named per call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "studio-core/model_library/model_library.h"
#include "studio-core/store/studio_records.h"
#include "tests/contract/recorder.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::contract {

// One desktop on its own data folder, its replies recorded per state.
struct Desk {
  using njson = nlohmann::json;
  using ms = std::chrono::milliseconds;
  testkit::TempDir dir;
  Normaliser norm{dir.path().string()};
  desktop::testing::Desktop desktop{dir / "desktop"};

  ~Desk() { desktop.host->shutdown(); }

  static ojson answer(const std::string& text) {
    if (text.rfind("ok: ", 0) != 0) return refusal_reply(text);
    return ojson::parse(text.substr(4), nullptr, false);
  }
  ojson studio(const std::string& action, njson args = njson::object()) {
    return answer(desktop.studio(action, std::move(args)));
  }
  ojson assistant(const std::string& action, njson args = njson::object()) {
    return answer(desktop.assistant_call(action, std::move(args)));
  }
  // Records a reply under `folder` as `state`; a refusal fails unless asked for.
  ojson record(const std::string& folder, const std::string& state, const ojson& reply, bool refusal = false) {
    return record_reply(norm, folder, state, reply, refusal);
  }
  ojson action(const std::string& name, const std::string& state, njson args = njson::object(), bool refusal = false) {
    return record(reply_folder("studio", name), state, studio(name, std::move(args)), refusal);
  }
  ojson agent_action(const std::string& name, const std::string& state, njson args = njson::object(),
                     bool refusal = false) {
    return record(reply_folder("studio_agent", name), state, assistant(name, std::move(args)), refusal);
  }
  // The snapshot, with the figures of an unfinished transfer that move with
  // the machine's speed set to 0: its rate, and how far it got when asked
  // (the hub pauses after a chunk, but where the client's reads split it
  // varies).
  void snapshot(const std::string& state) {
    ojson snap = studio("snapshot");
    for (auto& d : snap["downloads"]) {
      if (d.contains("bytes_per_second")) d["bytes_per_second"] = 0;
      const std::string status = d.value("status", "");
      if ((status == "running" || status == "paused") && d.contains("bytes")) d["bytes"] = 0;
    }
    record(reply_folder("studio", "snapshot"), state, snap);
  }
  std::optional<studio::Transfer> transfer(const std::string& id) {
    auto t = studio::get_transfer(desktop.host->opened()->store(), id);
    return t.ok() ? *t : std::nullopt;
  }
  bool wait_transfer(const std::string& id, std::initializer_list<const char*> wanted, ms limit = std::chrono::seconds(30)) {
    return fakes::wait_until([&] {
      auto t = transfer(id);
      if (!t) return false;
      for (const char* w : wanted)
        if (t->status == w) return true;
      return false;
    }, limit);
  }
  // Imports an API graph as the owner's file pick does, recording the reply
  // as `state` when one is named; its id.
  std::string import_graph(const std::string& file, const njson& graph, const std::string& state = "") {
    std::filesystem::path path = dir / "graphs" / file;
    testkit::write_file(path, graph.dump());
    ojson reply = studio("import_workflow", {{"path", path.string()}});
    if (!state.empty()) record(reply_folder("studio", "import_workflow"), state, reply);
    return reply.value("id", "");
  }
  // A checkpoint in the model library, as 导入模型 leaves it.
  void library_checkpoint(const std::string& name) {
    std::filesystem::path file = dir / "picked" / name;
    testkit::write_file(file, testkit::tiny_safetensors(4000, 'w'));
    ASSERT_TRUE(studio::import_model(*desktop.host->open().value(), file, "checkpoints").ok());
  }
};

}  // namespace tessarix::contract
