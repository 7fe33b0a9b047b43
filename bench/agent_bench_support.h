// The assistant benchmarks' studio: the llama-server stand-in started by
// the studio's own launch code with one library model, and the assistant's
// registry with a desk whose emit notes when each event went out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/chat_bench_support.h"
#include "platform/secret/secret.h"
#include "src/studio_agent/command.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/studio/chat_endpoint.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::studio::bench {

struct AgentBench {
  testkit::TempDir scratch;
  std::shared_ptr<Studio> studio;
  fs::path program;
  studio_agent::StudioAgent agent;
  studio_agent::AgentDesk desk;
  // Called with each "studio-agent-event" payload's event as it goes out.
  std::function<void(const json::Value& event)> on_event;

  AgentBench() {
    platform::set_default_secret_protector(
        std::make_shared<platform::LocalKeyProtector>(scratch / "user-config" / "secret.key"));
  }
  ~AgentBench() { platform::set_default_secret_protector(nullptr); }

  // The studio with its local engine (none when `context` is 0). Empty on
  // success, else what failed.
  std::string start(const json::Value& settings, std::uint32_t context) {
    auto store = StudioStore::open(scratch / "studio");
    if (!store.ok()) return "open: " + store.error().chain();
    studio = std::make_shared<Studio>(std::move(store).value(), std::make_shared<NoServices>());
    desk.open_studio = [this]() -> Result<std::shared_ptr<Studio>> { return studio; };
    desk.emit = [this](const std::string& name, const json::Value& payload) {
      if (name == studio_agent::kAgentEventName && on_event) on_event(payload["event"]);
    };
    desk.provider = {"https://api.example.test/api/v1", scratch / "worker"};
    if (context == 0) return "";
    program = fakes::lay_out_fake_program(scratch / "llama", "llama-server", settings);
    RuntimeSpec runtime{"bench", program.parent_path(), program, "fake", false};
    if (auto s = put_record(studio->store(), kRuntimeActiveKind, kEngineLlama, runtime, write_runtime_spec); !s.ok())
      return "runtime: " + s.error().chain();
    testkit::write_file(scratch / "m.gguf", testkit::tiny_gguf("bench-model"));
    auto model = import_model_file(*studio, scratch / "m.gguf", "gguf");
    if (!model.ok()) return "import: " + model.error().chain();
    if (auto s = start_llama_server(*studio, model->id, context, true); !s.ok()) return "start: " + s.error().chain();
    return "";
  }
  Result<std::string> new_session(std::string_view permission) {
    TX_ASSIGN_OR_RETURN(json::Value s, studio_agent::studio_agent_dispatch(agent, desk, "new", json::Value::object()));
    const std::string id = s["id"].get<std::string>();
    TX_TRY(studio_agent::studio_agent_dispatch(agent, desk, "permission",
                                               {{"session", id}, {"permission", std::string(permission)}}));
    return id;
  }
  std::string base() { return local_chat_endpoint(*studio)->base; }
};

}  // namespace tessarix::studio::bench
