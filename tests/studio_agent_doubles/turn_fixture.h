// A studio opened by its host whose running llama.cpp server is the Python
// stand-in, started by the studio's own launch code with one GGUF model of
// the library, and the assistant's registry with a desk that keeps every
// event it was asked to send.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "core/util/clock.h"
#include "platform/secret/secret.h"
#include "src/studio_agent/command.h"
#include "src/studio_agent/session.h"
#include "src/studio_agent/turn_context.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/studio/chat_endpoint.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::studio_agent::testing {

namespace fs = std::filesystem;
using json::Value;

// Sets up a whole local turn: a host opens a studio, a fake llama-server is recorded as its active
// runtime, a GGUF file is imported and the server is started on it. Tests then send commands
// through call, or build a TurnContext by hand from turn_context and endpoint. What happened can
// be read from three sides: requests gives what the engine received, log and types give what the
// store kept, and live and wait_for give what the desk was asked to emit. The chunk helpers after
// the struct build pieces of a streamed model reply.
struct TurnFixture {
  // Declared first because the host's paths are built from it, and so destroyed last, after the
  // members that use the folder.
  studio::testing::Scratch scratch;
  studio::testing::FakeMachine machine;
  studio::StudioHost host{scratch / "studio", scratch / "studio/state/local-api.json", studio::LocalApiSettings{},
                          std::nullopt, nullptr};
  std::shared_ptr<studio::Studio> studio;
  fs::path program;
  StudioAgent agent;
  AgentDesk desk;
  std::mutex mu;
  std::vector<Value> emitted;  // the `event` of every "studio-agent-event"
  std::string start_error;

  // `context` none: the engine starts with the context a start without one gets.
  // `model_bytes`: the GGUF file's bytes (a header names its training context).
  explicit TurnFixture(const Value& settings = Value::object(), std::optional<std::uint32_t> context = 4096,
                       const std::string& model_bytes = testkit::tiny_gguf()) {
    // Installed before the host opens the studio, so secrets protected from then on use a key file
    // in the scratch folder.
    platform::set_default_secret_protector(
        std::make_shared<platform::LocalKeyProtector>(scratch / "user-config" / "secret.key"));
    machine.use_home(scratch / "home");
    studio = host.open().value();
    program = fakes::lay_out_fake_program(scratch / "llama", "llama-server", settings);
    studio::RuntimeSpec runtime{"llama-1", program.parent_path(), program, "b9780", false};
    (void)studio::put_record(studio->store(), studio::kRuntimeActiveKind, studio::kEngineLlama, runtime,
                             studio::write_runtime_spec);
    studio::testing::write_file(scratch / "picked" / "qwen.gguf", model_bytes);
    auto model = studio::import_model_file(*studio, scratch / "picked" / "qwen.gguf", "gguf");
    studio::llama_launch_settings().health_seconds = 20;
    // A failed import or start neither throws nor fails the test here. Its causes go to
    // start_error, which stays empty after a good start, so a test that needs the engine should
    // check it first.
    if (model.ok()) {
      auto started = studio::start_llama_server(*studio, model->id, context, false);
      if (!started.ok()) start_error = started.error().chain();
    } else {
      start_error = model.error().chain();
    }
    desk.open_studio = [this]() -> Result<std::shared_ptr<studio::Studio>> { return studio; };
    desk.emit = [this](const std::string& name, const Value& payload) {
      // Events under other names are dropped, and only the inner event is kept, without the rest
      // of the payload.
      if (name != kAgentEventName) return;
      std::lock_guard l(mu);
      emitted.push_back(payload["event"]);
    };
    desk.provider = {"https://api.example.test/api/v1", scratch / "worker"};
  }
  ~TurnFixture() {
    // The host goes down while the protector is still installed and the scratch folder still
    // exists.
    host.shutdown();
    platform::set_default_secret_protector(nullptr);
  }

  // Replaces the whole settings file. The suffix is added to the full file name, so a program
  // called llama-server has llama-server.json beside it.
  void settings(const Value& s) { studio::testing::write_file(fs::path(program.string() + ".json"), json::write(s)); }
  // The chat requests the local engine received, oldest first.
  std::vector<json::Value> requests() {
    std::vector<json::Value> out;
    for (auto& r : fakes::recorded_requests(program))
      if (r["path"] == "/v1/chat/completions") out.push_back(std::move(r));
    return out;
  }
  Result<Value> call(const std::string& action, const Value& args) {
    return studio_agent_dispatch(agent, desk, action, args);
  }
  std::string new_session(std::string_view permission = "confirm") {
    std::string id = call("new", Value::object()).value()["id"].get<std::string>();
    (void)call("permission", {{"session", id}, {"permission", std::string(permission)}});
    return id;
  }
  // Read from the store rather than from emitted, so it shows what was saved for this one session,
  // while live mixes all sessions.
  std::vector<Value> log(const std::string& session) { return list_session_events(studio->store(), session).value(); }
  std::vector<std::string> types(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& e : log(session)) out.push_back(e.value("type", ""));
    return out;
  }
  std::vector<Value> live(std::string_view type) {
    // The matches are copied under the lock, so the caller can go through them while a turn is
    // still emitting.
    std::lock_guard l(mu);
    std::vector<Value> out;
    for (const auto& e : emitted)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // The first emitted event of this type, waited for up to `limit`.
  std::optional<Value> wait_for(std::string_view type, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Looks through everything emitted since the fixture was built. An event from before the
      // wait is returned at once, and a second wait for the same type gives the same first event
      // again.
      auto found = live(type);
      if (!found.empty()) return found.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // A local turn of `run`'s session over `events`, with nothing else set.
  TurnContext turn_context(const std::shared_ptr<ActiveRun>& run, ChatEndpoint endpoint, std::vector<Value> events) {
    // The context is 4096 here whatever size the engine was started with; a test of another size
    // has to change the returned value. Events of this turn go to the studio's store and, through
    // desk.emit, into emitted.
    return TurnContext{.follow_up = std::nullopt,
                       .endpoint = std::move(endpoint),
                       .context = 4096,
                       .cpu = false,
                       .use_remote = false,
                       .layers = {},
                       .plugins = {},
                       .mcp_server = std::nullopt,
                       .workspace = {},
                       .turn = TurnEvents{studio->store(), run->run_session, desk.emit, util::real_clock(), std::move(events)},
                       .studio = studio,
                       .run = run,
                       .worker = {},
                       .team_report_returned = false,
                       .install_retry_handled = false};
  }
  // Where the local engine answers, with its model and key.
  ChatEndpoint endpoint() {
    // Without a local endpoint, as when the engine did not start, the result is a default
    // ChatEndpoint rather than an error.
    auto e = studio::local_chat_endpoint(*studio);
    return e ? ChatEndpoint{e->base, e->model_id, e->api_key, /*engine=*/true, e->trained_context} : ChatEndpoint{};
  }
};

// For "hi" this gives {"choices":[{"delta":{"content":"hi"}}]}, with no finish_reason, so several
// can follow one another in a reply.
inline Value text_chunk(const std::string& text) {
  return Value{{"choices", Value::array({Value{{"delta", {{"content", text}}}}})}};
}
// One streamed tool call, whole in one chunk.
inline Value call_chunk(const std::string& id, const std::string& name, const Value& arguments) {
  // The arguments are written out as a JSON string, not nested as an object, because the chat
  // completions format carries them as text: {"a":1} is sent as "{\"a\":1}". The index is fixed at
  // 0, so each chunk describes the first call of its reply.
  return Value{{"choices", Value::array({Value{
                               {"delta", {{"tool_calls", {{{"index", 0},
                                                           {"id", id},
                                                           {"function", {{"name", name}, {"arguments", json::write(arguments)}}}}}}}},
                               {"finish_reason", "tool_calls"}}})}};
}
// The choices array is present but empty, as in the usage chunk that ends a chat completions
// stream, so a reader must not assume a first choice.
inline Value usage_chunk(std::uint64_t prompt, std::uint64_t completion) {
  return Value{{"choices", Value::array()}, {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}

}  // namespace tessarix::studio_agent::testing
