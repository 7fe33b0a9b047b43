// A studio whose local language model is the llama-server stand-in, started
// by the real launch code, with the loopback API configured through the
// `studio` actions. Shared by the API's tests and its benchmarks.
//
//   LocalApiFixture t;
//   t.start_model();                      // the stand-in runs
//   t.configure(true, t.free_port());     // the server serves
//   httplib::Client c("127.0.0.1", t.port());
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/json/reader.h"
#include "platform/secret/fake_secret.h"
#include "src/local_api/configure.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/processes/engine_process.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/fake_machine.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::local_api::testing {

namespace fs = std::filesystem;
using json::Value;

// A port nothing listens on right now.
inline std::uint16_t free_loopback_port() { return studio::pick_free_port().value(); }

struct LocalApiFixture {
  testkit::TempDir scratch;
  studio::testing::FakeMachine machine;
  std::shared_ptr<platform::FakeSecretProtector> secrets = std::make_shared<platform::FakeSecretProtector>();
  std::unique_ptr<studio::StudioHost> host;
  std::shared_ptr<studio::Studio> studio;
  fs::path program;
  studio::Model model;
  studio::StudioDesk desk;
  std::vector<std::string> clipboard;

  explicit LocalApiFixture(const Value& engine_settings = Value::object(),
                           studio::LocalApiSettings settings = {false, 14325, "sk-local-test-key-0001"},
                           std::optional<std::string> load_error = std::nullopt) {
    // This default is process-wide and is installed before the host exists. The destructor clears
    // it, so two fixtures must not be alive at the same time.
    platform::set_default_secret_protector(secrets);
    machine.use_home(scratch / "home");
    host = std::make_unique<studio::StudioHost>(scratch / "studio", settings_path(), std::move(settings),
                                                std::move(load_error), nullptr);
    studio = host->open().value();
    program = fakes::lay_out_fake_program(scratch / "llama", "llama-server", engine_settings);
    studio::RuntimeSpec runtime{"llama-1", program.parent_path(), program, "b9780", false};
    (void)studio::put_record(studio->store(), studio::kRuntimeActiveKind, studio::kEngineLlama, runtime,
                             studio::write_runtime_spec);
    testkit::write_file(scratch / "picked" / "qwen.gguf", testkit::tiny_gguf());
    auto imported = studio::import_model_file(*studio, scratch / "picked" / "qwen.gguf", "gguf");
    // A failed import does not stop the constructor; `model` then stays default-constructed, and
    // start_model() passes on whatever id that holds.
    if (imported.ok()) model = *imported;
    studio::llama_launch_settings().health_seconds = 20;
    desk.configure_local_api = configure_local_api;
    // Copied text is collected in `clipboard`, oldest first, where a test can read it.
    desk.write_clipboard = [this](const std::string& text) -> Status {
      clipboard.push_back(text);
      return {};
    };
  }
  ~LocalApiFixture() {
    // The host shuts down while the fake protector is still the default; clearing it first would
    // leave the shutdown without it.
    host->shutdown();
    platform::set_default_secret_protector(nullptr);
  }

  fs::path settings_path() const { return scratch / "studio/state/local-api.json"; }
  // Overwrites the settings file that lay_out_fake_program() wrote, so the path must keep the same
  // ".json" suffix.
  void engine(const Value& settings) { testkit::write_file(fs::path(program.string() + ".json"), json::write(settings)); }
  Result<Value> start_model() { return studio::start_llama_server(*studio, model.id, 2048, false); }
  // Builds the id from the first 16 characters of the file's hash: "0123456789abcdef77..." gives
  // "gguf-0123456789abcdef".
  std::string model_id() const { return "gguf-" + model.sha.substr(0, 16); }

  // A reply given as written text (the snapshot) is read back as a value.
  Result<Value> act(std::string_view action, const Value& args = Value::object()) {
    // The action runs with the fixture's own desk, so configuring and copying reach the two hooks
    // set in the constructor. An error has no text to parse and is returned unchanged.
    auto r = studio::dispatch_studio_action(desk, host->local_api(), studio, action, args);
    if (auto text = r.ok() ? json::raw_json_text(*r) : std::nullopt) return json::parse(*text);
    return r;
  }
  Result<Value> configure(bool enabled, std::uint16_t port, bool rotate = false) {
    // Goes through the named action and not straight to configure_local_api, so tests cover the
    // dispatch and its arguments too. `rotate` is sent even when false.
    return act("local_api_configure", {{"enabled", enabled}, {"port", port}, {"rotate", rotate}});
  }
  Value status() { return studio::get_local_api_status(host->local_api(), *studio); }
  std::string key() {
    // The lambda returns the key by value, so the caller's string does not depend on the fields
    // once with() has returned.
    return host->local_api().with([](studio::LocalApiFields& f) { return f.key; });
  }
  // Reads the port from the host's current fields, so it follows later configure() calls.
  std::uint16_t port() {
    return host->local_api().with([](studio::LocalApiFields& f) { return f.port; });
  }
  std::vector<Value> engine_requests() {
    std::vector<Value> out;
    std::ifstream in(program.string() + ".requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
};

}  // namespace tessarix::local_api::testing
