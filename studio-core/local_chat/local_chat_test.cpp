/*
 * Runs the local model features against a fake llama-server: starting and replacing it, chatting,
 * stopping a stalled answer and expanding prompts. LlamaStudio builds a studio in a scratch folder
 * with the fake as its active runtime and one imported model, and the tests reach it through
 * dispatched actions or by calling start_llama_server. The fake takes its behaviour from a JSON
 * file beside the program and leaves its arguments and requests in files there, which the fixture
 * reads back. Time limits are process-wide, so every new fixture sets them again.
 */
#include "studio-core/local_chat/local_chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/json/reader.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/files/gguf.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/engine_slot.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::studio {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json::Value;
using testing::write_file;
namespace fs = std::filesystem;

// A studio opened by its host, whose current llama.cpp runtime is the fake
// server, with one GGUF model in the library.
struct LlamaStudio {
  // Declared first and so destroyed last, after the host and the studio whose files lie in it.
  testing::Scratch scratch;
  testing::FakeMachine machine;  // nothing on the search path to discover
  StudioHost host{scratch / "studio", scratch / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt,
                  nullptr};
  std::shared_ptr<Studio> studio;
  fs::path program;
  Model model;
  StudioDesk desk;
  std::mutex events_lock;
  std::vector<std::pair<std::string, Value>> events;

  // The fake home is in place before the host opens the studio, and the runtime and the model are
  // added after it, because both go through the open store.
  explicit LlamaStudio(const Value& settings = Value::object()) {
    machine.use_home(scratch / "home");
    studio = host.open().value();
    program = fakes::lay_out_fake_program(scratch / "llama", "llama-server", settings);
    RuntimeSpec runtime{"llama-1", program.parent_path(), program, "b9780", false};
    // Written straight into the store, so resolve_runtime finds the fake program without an
    // install.
    EXPECT_TRUE(put_record(store(), kRuntimeActiveKind, kEngineLlama, runtime, write_runtime_spec).ok());
    write_file(scratch / "picked" / "qwen.gguf", testkit::tiny_gguf());
    auto imported = import_model_file(*studio, scratch / "picked" / "qwen.gguf", "gguf");
    EXPECT_TRUE(imported.ok()) << imported.error().chain();
    if (imported.ok()) model = *imported;
    desk.emit_event = [this](const std::string& event, const Value& payload) {
      std::lock_guard lock(events_lock);
      events.emplace_back(event, payload);
    };
    // Other tests shorten these limits, and the change would outlive them; assigning a fresh
    // ChatLimits puts both of its fields back to their defaults.
    llama_launch_settings().health_seconds = 20;
    chat_limits() = ChatLimits{};
  }
  // Runs before any member is destroyed, so the desk, the events and the folder still exist while
  // the host shuts down.
  ~LlamaStudio() { host.shutdown(); }

  StudioStore& store() { return studio->store(); }
  // Takes effect for later requests of a server that already runs, so a test can change its
  // behaviour between two chats without a restart.
  void settings(const Value& s) { write_file(fs::path(program.string() + ".json"), json::write(s)); }
  // Goes through the dispatcher, so its own checks are covered too, such as the refusal of a
  // missing argument that run_local_chat would word differently.
  Result<Value> act(std::string_view action, const Value& args = Value::object()) {
    return dispatch_studio_action(desk, host.local_api(), studio, action, args);
  }
  // Turns success into text as well, so one comparison covers both outcomes: an answered chat
  // gives `ok: "Hello"`, a refused one its error chain.
  std::string fails(std::string_view action, const Value& args = Value::object()) {
    auto r = act(action, args);
    return r.ok() ? "ok: " + json::write(*r) : r.error().chain();
  }
  // Always asks for a context. The default one is reached through the `start_llama` action with no
  // context given.
  Result<Value> start(std::uint32_t context = 2048, bool cpu = false) {
    return start_llama_server(*studio, model.id, context, cpu);
  }
  pid_t llama_pid() { return testing::engine_pid(studio->llama_process); }
  // A file that does not parse gives an empty list, which the size assertion in the first test
  // catches before it indexes.
  std::vector<std::string> argv() {
    auto v = json::parse(testing::read_file(fs::path(program.string() + ".argv.json")));
    std::vector<std::string> out;
    if (v.ok())
      for (const auto& a : *v) out.push_back(a.get<std::string>());
    return out;
  }
  // One object per line in the order of arrival, so back() is the request just made.
  std::vector<Value> requests() {
    std::vector<Value> out;
    std::ifstream in(program.string() + ".requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
    return out;
  }
  // Locked because the stopper thread calls this while the chat may still be adding events.
  std::vector<std::string> fragments() {
    std::lock_guard lock(events_lock);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events)
      if (name == "chat-fragment") out.push_back(payload.get<std::string>());
    return out;
  }
  // Returns the raw stored text, so the tests for an unchanged conversation compare it byte by
  // byte.
  std::string stored_chat() {
    auto text = store().get("chat", "active");
    return text.ok() && *text ? **text : "(none)";
  }
  // Looks for the `.tmp` prefix that KeyFile::create gives its files. A missing folder sets `ec`
  // and yields an empty list.
  std::vector<fs::path> key_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(studio->data_dir() / "state", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().starts_with(".tmp")) out.push_back(it->path());
    return out;
  }
  // Puts a stand-in engine into a slot, for the stops to end.
  void occupy(EngineSlot& slot) {
    // `exec` lets the sleep take over the shell's process, so there is a single process to end,
    // and one that is missed ends by itself after 60 seconds.
    auto engine = spawn_engine_process(testkit::sh("exec sleep 60"), studio->data_dir(), "stand-in", util_id(),
                                       1, scratch.path());
    // A failed assertion returns from this helper only: the slot stays as it was and the calling
    // test goes on.
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    std::lock_guard lock(slot.lock);
    slot.process = std::move(engine).value();
  }
  static std::string util_id() {
    static int n = 0;
    return "stand-in-" + std::to_string(++n);
  }
  // A process in the slot is not enough, because a crashed engine stays there until something
  // replaces it.
  bool slot_running(EngineSlot& slot) {
    std::lock_guard lock(slot.lock);
    return slot.process && engine_running(*slot.process);
  }
};

TEST(LlamaEngine, StartsTheServerWithItsArgumentsAndAKeyThatOnlyTheSlotKeeps) {
  LlamaStudio t;
  t.occupy(t.studio->comfy_process);
  t.occupy(t.studio->tela_process);
  auto info = t.start(4096);
  ASSERT_TRUE(info.ok()) << info.error().chain();
  const std::string alias = "gguf-" + t.model.sha.substr(0, 16);
  // There is no `trained_context` here, since the fixture's model header names none.
  EXPECT_EQ(json::write(*info), R"({"context":4096,"cpu":false,"model_id":")" + alias + R"("})");

  auto args = t.argv();
  // Eight flags with one value each.
  ASSERT_EQ(args.size(), 16u);
  auto model_file = model_file_path(*t.studio, t.model);
  ASSERT_TRUE(model_file.ok());
  EXPECT_EQ(args[0], "--model");
  EXPECT_EQ(args[1], model_file->string());
  EXPECT_EQ(args[3], alias);
  EXPECT_EQ(args[4], "--api-key-file");
  EXPECT_EQ(fs::path(args[5]).parent_path(), t.studio->data_dir() / "state");
  EXPECT_THAT(fs::path(args[5]).filename().string(), ::testing::MatchesRegex(R"(\.tmp[A-Za-z0-9]{6})"));
  // The port is picked at run time, so args[9] is compared with itself here; the endpoint's base
  // further down ties it to the recorded connection.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
            (std::vector<std::string>{"--host", "127.0.0.1", "--port", args[9], "--ctx-size", "4096", "--parallel",
                                      "1", "--n-gpu-layers", "auto"}));
  // Only the owner could read the key file, which is gone now; the key in
  // the slot still opens the server.
  EXPECT_EQ(json::parse(testing::read_file(fs::path(t.program.string() + ".key-file.json"))).value()["mode"], 0600);
  EXPECT_TRUE(t.key_files().empty());
  auto endpoint = local_chat_endpoint(*t.studio);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->base, "http://127.0.0.1:" + args[9]);
  EXPECT_EQ(endpoint->model_id, alias);
  EXPECT_THAT(endpoint->api_key, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(endpoint->context, 4096u);
  EXPECT_EQ(t.fails("chat", {{"text", "hi"}}), R"(ok: "Hello")");
  EXPECT_EQ(t.requests().back()["authorization"], "Bearer " + endpoint->api_key);
  // Without the CPU flag every engine that would share the GPU was stopped.
  EXPECT_FALSE(t.slot_running(t.studio->comfy_process));
  EXPECT_FALSE(t.slot_running(t.studio->tela_process));

  // A new start replaces the server, key and all; the CPU flag leaves Tela.
  pid_t first = t.llama_pid();
  t.occupy(t.studio->tela_process);
  auto cpu = t.act("start_llama", {{"id", t.model.id}, {"cpu", true}});
  ASSERT_TRUE(cpu.ok()) << cpu.error().chain();
  EXPECT_EQ((*cpu)["cpu"], true);
  EXPECT_EQ((*cpu)["context"], kAssistantContext) << "a header without a training context: the assistant's default";
  EXPECT_TRUE(testkit::ends_within(first, 5s));
  // The last argument is the value of --n-gpu-layers, which the CPU flag turns from `auto` into 0.
  EXPECT_EQ(t.argv().back(), "0");
  EXPECT_TRUE(t.slot_running(t.studio->tela_process));
  EXPECT_NE(local_chat_endpoint(*t.studio)->api_key, endpoint->api_key);
}

TEST(LlamaEngine, TheHeaderTellsTheTrainingContextAndTheCacheSize) {
  testing::Scratch scratch;
  const std::vector<std::pair<std::string, std::uint32_t>> seven_b{{"qwen2.context_length", 32768},
                                                                   {"qwen2.block_count", 28},
                                                                   {"qwen2.embedding_length", 3584},
                                                                   {"qwen2.attention.head_count", 28},
                                                                   {"qwen2.attention.head_count_kv", 4}};
  write_file(scratch / "7b.gguf", testkit::tiny_gguf("7b", seven_b));
  GgufFacts facts = read_gguf_facts(scratch / "7b.gguf");
  EXPECT_EQ(facts.context_length, 32768u);
  // 3584 over 28 heads is 128 per head, times 4 key-value heads and 28 blocks; the two factors of
  // 2 are for keys plus values and for two-byte numbers. That makes 57,344 bytes a token.
  EXPECT_EQ(kv_bytes_per_token(facts), 2u * 2 * 28 * 4 * 128);

  const std::string whole = testkit::tiny_gguf("7b", seven_b);
  write_file(scratch / "cut.gguf", whole.substr(0, whole.size() - 30));
  write_file(scratch / "other", "GGUF-test-model");
  EXPECT_EQ(read_gguf_facts(scratch / "cut.gguf").context_length, 32768u) << "what comes before the cut still reads";
  EXPECT_FALSE(read_gguf_facts(scratch / "other").context_length);
  EXPECT_FALSE(read_gguf_facts(scratch / "missing.gguf").context_length);

  struct Case {
    const char* name;
    GgufFacts facts;
    std::optional<std::uint64_t> ram;
    std::uint32_t context;
  };
  GgufFacts trained_2k;
  trained_2k.context_length = 2048;
  GgufFacts trained_1k;
  trained_1k.context_length = 1024;
  // At 57,344 bytes a token, 2048 tokens take 112 MiB and 4096 take 224 MiB, so the machines with
  // 1 and 2 GiB spend the same share, about 11 percent of their memory. The last two cases show
  // the training context bounding the default, even when the memory is unknown.
  for (const Case& c : {Case{"nothing known", {}, std::nullopt, kAssistantContext},
                        Case{"a 7B model on 16 GiB", facts, 16ull << 30, kAssistantContext},
                        Case{"a 7B model on 1 GiB", facts, 1ull << 30, 2048},
                        Case{"a 7B model on 2 GiB", facts, 2ull << 30, 4096},
                        Case{"trained for 2048", trained_2k, 16ull << 30, 2048},
                        Case{"trained for 1024", trained_1k, std::nullopt, 1024}})
    EXPECT_EQ(default_llama_context(c.facts, c.ram), c.context) << c.name;
}

TEST(LlamaEngine, ReportsTheContextTheServerRunsWith) {
  // Makes the fake cap its context at 2048. The command line still asks for 4096, so the 2048
  // expected below can only come from what the server reports.
  LlamaStudio t(Value{{"n_ctx_train", 2048}});
  // Asked for more than the model was trained for: the server runs with less.
  auto info = t.start(4096);
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_EQ((*info)["context"], 2048);
  EXPECT_EQ(local_chat_endpoint(*t.studio)->context, 2048u);

  // No context asked for: the header's training context bounds the default.
  write_file(t.scratch / "picked" / "small.gguf", testkit::tiny_gguf("small", {{"qwen2.context_length", 4096}}));
  auto small = import_model_file(*t.studio, t.scratch / "picked" / "small.gguf", "gguf");
  ASSERT_TRUE(small.ok()) << small.error().chain();
  auto started = t.act("start_llama", {{"id", small->id}, {"cpu", true}});
  ASSERT_TRUE(started.ok()) << started.error().chain();
  EXPECT_EQ((*started)["context"], 4096);
  auto args = t.argv();
  // The command line is checked too, because the reported context comes from the server and would
  // not show what was asked of it. Finding the value by its flag keeps the check independent of
  // the argument order.
  EXPECT_EQ(args[std::find(args.begin(), args.end(), "--ctx-size") - args.begin() + 1], "4096");
}

TEST(LlamaEngine, EveryRefusalComesBeforeTheRunningEnginesStop) {
  LlamaStudio t;
  ASSERT_TRUE(t.start().ok());
  t.occupy(t.studio->comfy_process);
  t.occupy(t.studio->tela_process);
  pid_t running = t.llama_pid();

  // Three records that exist but cannot start: `GGUF` fails the exact comparison with `gguf`, a
  // digest of three characters is too short for an alias, which needs 16, and 64 times `e` makes
  // an alias but belongs to no imported file.
  Model upper = t.model;
  upper.id = "GGUF:upper";
  upper.role = "GGUF";
  Model short_sha = t.model;
  short_sha.id = "gguf:short";
  short_sha.sha = "abc";
  Model missing = t.model;
  missing.id = "gguf:missing";
  missing.sha = std::string(64, 'e');
  for (const Model& m : {upper, short_sha, missing})
    ASSERT_TRUE(put_record(t.store(), "model", m.id, m, [](const Model& v) -> Result<std::string> {
                  return write_model(v);
                }).ok());

  struct Case {
    std::string id;
    std::uint32_t context;
    std::string error;
  };
  // 511 and 32769 lie one step outside the range; the test of the accepted bounds covers 512 and
  // 32768.
  const Case cases[] = {
      {t.model.id, 511, "上下文需在 512–32768 范围"},
      {t.model.id, 32769, "上下文需在 512–32768 范围"},
      {"gguf:none", 2048, "找不到这个模型"},
      {upper.id, 2048, "对话需要 GGUF 模型"},
      {short_sha.id, 2048, "模型校验值无效"},
      {missing.id, 2048, "模型文件所在磁盘不可用或文件缺失"},
  };
  for (const auto& c : cases) {
    auto r = start_llama_server(*t.studio, c.id, c.context, false);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().text(), c.error) << c.id;
  }
  // A running job refuses, and so does a missing runtime.
  Job job;
  // The record alone makes the studio busy; nothing runs behind it. It is removed again so that
  // the next refusal comes from the missing program.
  job.id = "j";
  job.status = "running";
  ASSERT_TRUE(t.store().put_text("job", "j", write_job(job).value()).ok());
  EXPECT_EQ(t.start().error().text(), "请先等待本地工作流结束");
  ASSERT_TRUE(t.store().remove("job", "j").ok());
  // The active record still names the program, but without its file the runtime no longer
  // resolves.
  fs::remove(t.program);
  EXPECT_EQ(t.start().error().text(), "请先安装 llama.cpp");

  EXPECT_EQ(t.llama_pid(), running);
  EXPECT_TRUE(local_chat_endpoint(*t.studio));
  EXPECT_TRUE(t.slot_running(t.studio->comfy_process));
  EXPECT_TRUE(t.slot_running(t.studio->tela_process));
}

TEST(LlamaEngine, TheContextBoundsAreAccepted) {
  LlamaStudio t;
  for (std::uint32_t context : {512u, 32768u}) {
    auto r = t.start(context, true);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ((*r)["context"], context);
  }
}

TEST(LlamaEngine, TheHealthWaitSeesTheModelLoadAndEveryFailureCleansUp) {
  {
    LlamaStudio t(Value({{"load_seconds", 1.0}}));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.start().ok());
    // The floor is a little under the one second of loading to leave room for timing. A start that
    // returned sooner would not have waited for the model.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  }
  struct Case {
    Value settings;
    double limit;
    std::string error;
  };
  // The first server needs 30 seconds against a limit of 0.8 and times out. The second exits at
  // once, and its expected text is the one for a failed start, so the wait has to notice the dead
  // process.
  const Case cases[] = {
      {{{"load_seconds", 30}}, 0.8, "等待引擎启动超时。"},
      {{{"exit_after_seconds", 0}}, 20, "引擎启动失败。"},
  };
  for (const auto& c : cases) {
    LlamaStudio t(c.settings);
    t.occupy(t.studio->comfy_process);
    // Set after the fixture is built, because its constructor puts 20 back.
    llama_launch_settings().health_seconds = c.limit;
    auto r = t.start();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.error));
    EXPECT_TRUE(t.key_files().empty());
    EXPECT_EQ(t.llama_pid(), 0);
    EXPECT_FALSE(local_chat_endpoint(*t.studio));
    // The engines in the way were stopped all the same.
    EXPECT_FALSE(t.slot_running(t.studio->comfy_process));
  }
}

TEST(LlamaEngine, TheEndpointNeedsALiveServerAndFillsItsDefaults) {
  LlamaStudio t;
  EXPECT_FALSE(local_chat_endpoint(*t.studio));
  ASSERT_TRUE(t.start().ok());
  {
    std::lock_guard lock(t.studio->llama_process.lock);
    // Replaces the stats whole. `big` is no number and 1 is no boolean, so both members fall back:
    // the context to 2048 and the CPU flag to false.
    t.studio->llama_process.process->stats = {{"model_id", "m"}, {"context", "big"}, {"cpu", 1}};
  }
  auto endpoint = local_chat_endpoint(*t.studio);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->context, 2048u);
  EXPECT_FALSE(endpoint->cpu);
  {
    std::lock_guard lock(t.studio->llama_process.lock);
    // Without a text as its model id there is no endpoint, although the server still runs.
    t.studio->llama_process.process->stats = {{"model_id", 7}};
  }
  EXPECT_FALSE(local_chat_endpoint(*t.studio));
  {
    std::lock_guard lock(t.studio->llama_process.lock);
    // Makes the endpoint valid again, so that its disappearance below is due to the kill and not
    // to the stats.
    t.studio->llama_process.process->stats = {{"model_id", "m"}};
  }
  // A crashed server is no server, though its slot still holds it.
  pid_t pid = t.llama_pid();
  ::kill(pid, SIGKILL);
  // Polled, as the end of the process need not be visible the moment kill returns.
  EXPECT_TRUE(fakes::wait_until([&] { return !local_chat_endpoint(*t.studio); }, 5s));
  EXPECT_NE(t.llama_pid(), 0);
  EXPECT_EQ(t.fails("chat", {{"text", "hi"}}), "请从运行页启动模型");
}

// The studio dies by SIGKILL with its llama-server running from a runtime
// outside the data folder; the next open of that folder ends the server.
TEST(LlamaEngine, AServerLeftByAKilledStudioEndsAtTheNextOpen) {
  // Carries the scratch path and the server's pid, one per line, from the child to the parent,
  // which shares no memory with it after the fork.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t studio_pid = ::fork();
  ASSERT_GE(studio_pid, 0);
  if (studio_pid == 0) {
    ::close(report[0]);
    auto* t = new LlamaStudio();  // never destroyed: the process is killed
    // A pid of 0 tells the parent that the start failed, and ASSERT_GT there reports it.
    pid_t llama = t->start().ok() ? t->llama_pid() : 0;
    std::string line = t->scratch.path().string() + "\n" + std::to_string(llama) + "\n";
    (void)!::write(report[1], line.data(), line.size());
    // Waits for the kill. Going on would run the rest of the test in the child as well.
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  // One read may bring only part of the two lines. If the child dies early the loop ends too: the
  // parent has closed its own write end, so read returns 0.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
    if (std::count(got.begin(), got.end(), '\n') == 2) break;
  }
  ::close(report[0]);
  ::kill(studio_pid, SIGKILL);
  ::waitpid(studio_pid, nullptr, 0);
  const fs::path scratch = got.substr(0, got.find('\n'));
  const pid_t llama = static_cast<pid_t>(std::atoi(got.substr(got.find('\n') + 1).c_str()));
  ASSERT_GT(llama, 0) << "the studio child did not start its server: " << got;
  // Guards the check after the reopen: a server that had died along with the studio would let it
  // pass without proving anything.
  EXPECT_FALSE(testkit::process_gone(llama)) << "the server should outlive the killed studio";
  {
    testing::FakeMachine machine;
    machine.use_home(scratch / "home");
    // The same folders as in the child's fixture, so this opens the studio that was killed.
    StudioHost host{scratch / "studio", scratch / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt,
                    nullptr};
    auto reopened = host.open();
    EXPECT_TRUE(reopened.ok()) << reopened.error().chain();
    EXPECT_TRUE(testkit::ends_within(llama, 10s)) << "the reopened studio left the server running";
    host.shutdown();
  }
  // The child's destructors never ran, so the folder, and a server that survived a failed check,
  // are cleaned up here.
  if (!testkit::process_gone(llama)) ::kill(llama, SIGKILL);
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

TEST(LocalChat, StreamsFragmentsStoresTheTurnAndSendsTheWholeConversation) {
  LlamaStudio t;
  EXPECT_EQ(t.fails("chat", {{"text", "hi"}}), "请从运行页启动模型");
  ASSERT_TRUE(t.start().ok());
  // The blanks around the text are stored and sent as typed; trimming only decides whether there
  // is any text at all.
  EXPECT_EQ(t.fails("chat", {{"text", " 你好 "}}), R"(ok: "Hello")");
  EXPECT_THAT(t.fragments(), ElementsAre("Hel", "lo"));
  EXPECT_EQ(t.stored_chat(), R"([{"role":"user","content":" 你好 "},{"role":"assistant","content":"Hello"}])");

  t.settings({{"tokens", {"再", "见"}}});
  EXPECT_EQ(t.fails("chat", {{"text", "bye"}}), R"(ok: "再见")");
  const Value body = t.requests().back()["body"];
  // The server gets the conversation anew with each request: two messages from the first turn and
  // the new question.
  EXPECT_EQ(json::write(body),
            R"({"max_tokens":384,"messages":[{"content":" 你好 ","role":"user"},{"content":"Hello","role":"assistant"},)"
            R"({"content":"bye","role":"user"}],"stream":true,"temperature":0.5})");
  EXPECT_THAT(t.stored_chat(), HasSubstr(R"({"role":"assistant","content":"再见"}])"));

  // A body kept open after the end marker does not hold the answer back.
  t.settings({{"fault", "linger"}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(t.fails("chat", {{"text", "linger"}}), R"(ok: "Hello")");
  // run_local_chat leaves such a body about two seconds after the end marker. Waiting for the
  // request's own limit would take 180 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  t.settings(Value::object());
  EXPECT_EQ(t.fails("chat", {{"text", "after"}}), R"(ok: "Hello")");

  EXPECT_EQ(t.fails("clear_chat"), "ok: {}");
  EXPECT_EQ(t.stored_chat(), "[]");
}

TEST(LocalChat, RefusesBlankAndOverlongText) {
  LlamaStudio t;
  // The longest text takes about 4,000 of the stand-in's tokens.
  ASSERT_TRUE(t.start(8192).ok());
  // 32001 is one byte over kMaxChatTextBytes, and the 32000 below just fits. The blank text ends
  // in an ideographic space, which is trimmed like the others. The empty text gets another message
  // because the dispatcher turns it away before the chat sees it.
  for (const std::string& text : {std::string(32001, 'a'), std::string(" \n\t　"), std::string()})
    EXPECT_EQ(t.fails("chat", {{"text", text}}), text.empty() ? "缺少参数 text" : "请输入有效提示词");
  EXPECT_EQ(t.fails("chat", {{"text", std::string(32000, 'a')}}), R"(ok: "Hello")");
}

// Every failed or cut answer leaves the stored conversation as it was.
TEST(LocalChat, FailuresAndCutStreamsStoreNothing) {
  LlamaStudio t;
  ASSERT_TRUE(t.start().ok());
  // A known earlier turn, so a question stored without its answer would show up as a difference.
  ASSERT_TRUE(save_chat_messages(t.store(), {{"user", "q"}, {"assistant", "a"}}).ok());
  const std::string before = t.stored_chat();
  struct Case {
    Value settings;
    std::string error;
  };
  // After `cut` the request itself succeeds and the missing end marker is what gives it away,
  // while `drop` surfaces as the client's transfer error. An empty token list still brings the end
  // marker, so the stream counts as finished but the answer is empty.
  const Case cases[] = {
      {{{"fault", "cut"}, {"fault_after", 1}}, "本地模型的回答中断，未收到结束标记: the stream ended mid-answer"},
      {{{"fault", "cut"}, {"fault_after", 0}}, "本地模型的回答中断，未收到结束标记: no text arrived"},
      {{{"fault", "drop"}, {"fault_after", 1}}, "transfer interrupted"},
      {{{"fault", "error"}, {"fault_after", 1}}, "本地模型出错：the context is full"},
      {{{"status", 401}}, "HTTP 401 Unauthorized: POST "},
      {{{"raw_lines", {"data: {oops"}}}, "本地模型返回的数据无效"},
      {{{"tokens", Value::array()}}, "本地模型未返回文本"},
  };
  for (const auto& c : cases) {
    t.settings(c.settings);
    auto r = t.act("chat", {{"text", "again"}});
    ASSERT_FALSE(r.ok()) << json::write(c.settings);
    // Only the beginning is compared, as the 401 message goes on with a URL whose port differs
    // from run to run.
    EXPECT_THAT(r.error().chain(), ::testing::StartsWith(c.error)) << json::write(c.settings);
    EXPECT_EQ(t.stored_chat(), before) << json::write(c.settings);
  }
  // A stream that stalls ends at the request's limit.
  chat_limits().chat_request = 800ms;
  t.settings({{"fault", "stall"}, {"fault_after", 1}});
  auto r = t.act("chat", {{"text", "again"}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().chain(), HasSubstr("request timed out"));
  EXPECT_EQ(t.stored_chat(), before);
}

TEST(LocalChat, AStopEndsEvenAStalledStream) {
  LlamaStudio t;
  ASSERT_TRUE(t.start().ok());
  struct Case {
    int fault_after;
    std::string answer;
  };
  // Both stops count as success. With one fragment before the stall the partial `Hel` is returned
  // and stored; with none the text is empty and nothing is stored.
  for (const Case& c : {Case{1, "Hel"}, Case{0, ""}}) {
    t.settings({{"fault", "stall"}, {"fault_after", c.fault_after}});
    const std::string before = t.stored_chat();
    // run_local_chat clears chat_stop when it begins, so a stop sent earlier would be lost; the
    // thread therefore waits until the chat holds the lock.
    std::thread stopper([&] {
      // The chat holds the operation lock once it has begun.
      while (t.studio->operation_lock.try_lock()) {
        // Given back at once, or the chat could not begin.
        t.studio->operation_lock.unlock();
        std::this_thread::sleep_for(5ms);
      }
      // Without this wait the stop could arrive before `Hel`, and the answer would be empty.
      if (c.fault_after > 0) fakes::wait_until([&] { return !t.fragments().empty(); }, 10s);
      // Gives the chat time to sit in the stalled read, so the stop has to end the wait itself
      // through the request's cancel flag.
      std::this_thread::sleep_for(200ms);
      // clear_chat_history only tries the lock, so it refuses at once instead of waiting for the
      // chat to end.
      EXPECT_EQ(t.fails("clear_chat"), "请先停止生成再清空对话");
      EXPECT_EQ(t.fails("stop_chat"), "ok: {}");
    });
    auto started = std::chrono::steady_clock::now();
    auto r = t.act("chat", {{"text", "tell me"}});
    stopper.join();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, c.answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (c.answer.empty()) {
      EXPECT_EQ(t.stored_chat(), before);
    } else {
      EXPECT_EQ(t.stored_chat(), R"([{"role":"user","content":"tell me"},{"role":"assistant","content":"Hel"}])");
    }
    // Starts the next round without the `Hel` of this one. The stopper has been joined, so no
    // other thread of this test reads the events now.
    t.events.clear();
  }
  // The next chat clears the flag again.
  t.settings(Value::object());
  // With the flag still set by `stop_chat`, this chat would end without an answer.
  EXPECT_EQ(t.fails("chat", {{"text", "more"}}), R"(ok: "Hello")");
}

TEST(PromptExpansion, TemplatesWithoutALocalModel) {
  LlamaStudio t;
  struct Case {
    Value args;
    std::string prompt;
  };
  // A templated prompt is the trimmed brief, the wording for the mode and one of these common
  // endings. An ideograph anywhere in the brief picks the Chinese wording, so `a 猫` gets it
  // despite its Latin start.
  const std::string en_rest =
      ", rich cinematic lighting with realistic textures and natural motion depth, subtle filmic shallow depth of "
      "field, accompanied by immersive synchronized ambient soundscape and realistic spatial audio.";
  const std::string zh_rest =
      "，柔和自然电影光影勾勒主体轮廓与环境细节，浅景深背景虚化细腻，动作连贯流畅、表情与材质真实自然；"
      "配以贴合场景的立体环境音效与细腻空间混响，音画自然同步。";
  const std::string en_default = "framed in a cinematic medium shot transitioning smoothly with natural camera movement";
  // Modes are matched exactly: `I2V`, `i2v` with a blank after it and the number 3 all take the
  // default wording instead of being refused.
  const Case cases[] = {
      {{{"prompt", "  a cat on a roof \n"}}, "a cat on a roof, " + en_default + en_rest},
      {{{"prompt", "雨夜街头"}, {"mode", "i2v"}}, "雨夜街头。承接首帧画面自然延展动态，镜头平稳缓慢推进" + zh_rest},
      {{{"prompt", "a 猫"}, {"mode", "fl2v"}}, "a 猫。在首尾帧之间建立丝滑流畅的运镜过渡与光影衔接" + zh_rest},
      {{{"prompt", "<Picture 1> walks"}, {"mode", "ref2v"}},
       "<Picture 1> walks, preserving the subject identity, textures, and atmosphere from the reference media with "
       "steady tracking camera motion" + en_rest},
      {{{"prompt", "x"}, {"mode", "I2V"}}, "x, " + en_default + en_rest},
      {{{"prompt", "x"}, {"mode", "i2v "}}, "x, " + en_default + en_rest},
      {{{"prompt", "x"}, {"mode", 3}}, "x, " + en_default + en_rest},
  };
  for (const auto& c : cases) {
    auto r = t.act("expand_h3_prompt", c.args);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, Value({{"prompt", c.prompt}, {"source", "template"}})) << json::write(c.args);
  }
  // A brief of blanks reaches the expansion and is refused there, while an absent one is reported
  // as a missing argument.
  EXPECT_EQ(t.fails("expand_h3_prompt", {{"prompt", " \n　"}}), "请先输入简短的画面描述再进行扩写");
  EXPECT_EQ(t.fails("expand_h3_prompt", {{"mode", "i2v"}}), "缺少参数 prompt");
}

TEST(PromptExpansion, TheLocalModelWhenItGivesText) {
  LlamaStudio t(Value({{"reply", "  A slow dolly-in on a cat.\n"}}));
  ASSERT_TRUE(t.start().ok());
  auto r = t.act("expand_h3_prompt", {{"prompt", " cat "}, {"mode", "i2v"}});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // The blanks and the line feed around the model's reply are gone from the prompt.
  EXPECT_EQ(*r, Value({{"prompt", "A slow dolly-in on a cat."}, {"source", "local_llm"}}));
  const Value request = t.requests().back();
  EXPECT_EQ(request["authorization"], "Bearer " + local_chat_endpoint(*t.studio)->api_key);
  const Value& body = request["body"];
  EXPECT_EQ(body["max_tokens"], 360);
  EXPECT_EQ(body["temperature"], 0.7);
  // Unlike the chat, the expansion does not ask for a stream.
  EXPECT_FALSE(body.contains("stream"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_THAT(body["messages"][0]["content"].get<std::string>(), ::testing::StartsWith("You are a film director"));
  // The brief is sent trimmed, ` cat ` becoming `cat`, together with the mode.
  EXPECT_EQ(body["messages"][1], Value({{"content", "Mode: i2v\nBrief: cat"}, {"role", "user"}}));

  // No usable answer falls back to the template.
  chat_limits().expand_request = 600ms;
  // A reply that is blank once trimmed, a 500, and one that comes after 3 seconds against a limit
  // of 600 ms. The action succeeds each time, and the source tells the caller which text it got.
  for (const Value& s : {Value({{"reply", " \n "}}), Value({{"status", 500}}), Value({{"reply", "late"}, {"reply_delay_seconds", 3}})}) {
    t.settings(s);
    auto fallback = t.act("expand_h3_prompt", {{"prompt", "cat"}});
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ((*fallback)["source"], "template") << json::write(s);
  }
}

}  // namespace
}  // namespace tessarix::studio
