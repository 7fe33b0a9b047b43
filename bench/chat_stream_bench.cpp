// The local chat through the studio against the fake llama-server at a
// fixed token pace, timed at the studio's event seam (the desk's event
// callback, where the window's emit takes over), beside a direct client to
// the same server in the same run, the two alternating round by round.
//   chat_stream_bench [rounds] [tokens] [pace ms]     (default 30 64 20)
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/bench_support.h"
#include "bench/chat_bench_support.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/local_chat/local_chat.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/gguf_file.h"

using namespace tessarix;
using namespace tessarix::studio;
using namespace tessarix::studio::bench;

int main(int argc, char** argv) {
  const ChatBenchRun run = chat_bench_run(argc, argv);
  const int tokens = run.tokens;
  testkit::TempDir scratch;
  auto store = StudioStore::open(scratch / "studio");
  if (!store.ok()) return bench_fail("open: " + store.error().chain());
  auto studio = std::make_shared<Studio>(std::move(store).value(), std::make_shared<NoServices>());

  fs::path program = lay_out_paced_llama(scratch / "llama", run);
  RuntimeSpec runtime{"bench", program.parent_path(), program, "fake", false};
  if (auto s = put_record(studio->store(), kRuntimeActiveKind, kEngineLlama, runtime, write_runtime_spec); !s.ok())
    return bench_fail("runtime: " + s.error().chain());
  testkit::write_file(scratch / "m.gguf", testkit::tiny_gguf("bench-model"));
  auto model = import_model_file(*studio, scratch / "m.gguf", "gguf");
  if (!model.ok()) return bench_fail("import: " + model.error().chain());
  if (auto s = start_llama_server(*studio, model->id, 2048, true); !s.ok()) return bench_fail("start: " + s.error().chain());
  const std::string base = local_chat_endpoint(*studio)->base;

  LocalApiState local_api(scratch / "local-api.json", LocalApiSettings{});
  StreamTimes current;
  Clock::time_point t0;
  std::mutex lock;
  StudioDesk desk;
  desk.emit_event = [&](const std::string& event, const json::Value&) {
    if (event != "chat-fragment") return;
    std::lock_guard l(lock);
    current.fragments.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  http::Client direct_client(http::ClientOptions{.total_timeout = std::chrono::seconds(180)});
  const std::string body = first_turn_body("hi");

  std::vector<StreamTimes> through_studio, direct;
  for (int i = -2; i < run.rounds; ++i) {  // two warm-up rounds
    if (auto s = clear_chat_history(*studio); !s.ok()) return bench_fail("clear: " + s.error().chain());
    // Either goes first every other round, so neither gains from order.
    Result<StreamTimes> plain = Error("not run");
    if (i % 2 != 0) plain = direct_stream(direct_client, base, body);
    current = {};
    t0 = Clock::now();
    auto reply = dispatch_studio_action(desk, local_api, studio, "chat", {{"text", "hi"}});
    if (!reply.ok()) return bench_fail("chat: " + reply.error().chain());
    if (i % 2 == 0) plain = direct_stream(direct_client, base, body);
    if (!plain.ok()) return bench_fail("direct: " + plain.error().chain());
    if (current.fragments.size() != static_cast<std::size_t>(tokens) ||
        plain->fragments.size() != static_cast<std::size_t>(tokens)) {
      return bench_fail("fragments: studio " + std::to_string(current.fragments.size()) + ", direct " +
                        std::to_string(plain->fragments.size()));
    }
    if (i < 0) continue;
    through_studio.push_back(current);
    direct.push_back(*plain);
  }
  print_figures("the studio's event seam", through_studio, direct, run);
  return 0;
}
