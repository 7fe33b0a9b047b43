// The local chat as the page sees it: the real desktop window under Xvfb
// calls `studio` chat and times every "chat-fragment" event from the call,
// against a direct client (in this process) to the same fake llama-server
// in the same run, the two alternating round by round. The page's clock may
// be coarse (WebKit rounds it to 1 ms); the interval is a mean over the
// whole answer and so finer than that.
//   chat_page_bench [rounds] [tokens] [pace ms]     (default 30 64 20)
#include <cstdio>
#include <cstdlib>

#include "bench/chat_bench_support.h"
#include "core/json/value.h"
#include "tests/desktop/webdriver_harness.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/gguf_file.h"

using namespace tessarix;
using namespace tessarix::studio::bench;
namespace {
// Inside, so that it hides the core JSON namespace of `using namespace tessarix`.

// A reply as text for a failure line; bad UTF-8 is replaced, never thrown.
std::string text_of(const json::Value& v) { return json::write(v); }

constexpr const char* kRound = R"JS(
const done = arguments[0];
(async () => {
  const T = window.__chatBench || (window.__chatBench = {times: null, t0: 0});
  const studio = (action, args) => window.__TESSARIX__.invoke('studio', {action, args});
  if (!T.listening) {
    await window.__TESSARIX__.listen('chat-fragment', () => { if (T.times) T.times.push(performance.now() - T.t0); });
    T.listening = true;
  }
  await studio('clear_chat', {});
  T.times = [];
  T.t0 = performance.now();
  await studio('chat', {text: 'hi'});
  const times = T.times;
  T.times = null;
  done(times);
})().catch(e => done(String(e)));
)JS";

}  // namespace

int main(int argc, char** argv) {
  const ChatBenchRun run = chat_bench_run(argc, argv);
  const int tokens = run.tokens;
  testkit::TempDir scratch;
  std::filesystem::path program = lay_out_paced_llama(scratch / "llama", run);
  testkit::write_file(scratch / "m.gguf", testkit::tiny_gguf("bench-model"));

  webdriver::DesktopDriver d(TX_DESKTOP_BIN, scratch.path());
  if (auto r = d.start(); !r) return bench_fail(r.message());
  if (auto r = d.open({"--automation", "--data-dir", (scratch / "data").string()}); !r) return bench_fail(r.message());
  if (auto r = d.wait_for("document.readyState === 'complete'"); !r) return bench_fail(r.message());
  auto studio = [&](const std::string& action, const json::Value& args) {
    return d.invoke("studio", {{"action", action}, {"args", args}});
  };
  if (json::Value r = studio("runtime", {{"kind", "llama"}, {"path", program.string()}}); !r.contains("ok"))
    return bench_fail("runtime: " + text_of(r));
  json::Value model = studio("import_model", {{"path", (scratch / "m.gguf").string()}, {"role", "gguf"}});
  if (!model.contains("ok")) return bench_fail("import: " + text_of(model));
  if (json::Value r = studio("start_llama", {{"id", model["ok"]["id"]}, {"cpu", true}}); !r.contains("ok"))
    return bench_fail("start: " + text_of(r));
  // The server's port, from the arguments it was started with.
  json::Value args = json::Value::parse(webdriver::slurp(program.string() + ".argv.json"), nullptr, false);
  std::string port;
  for (std::size_t i = 0; args.is_array() && i + 1 < args.size(); ++i)
    if (args[i] == "--port") port = args[i + 1].get<std::string>();
  if (port.empty()) return bench_fail("no --port among the server's arguments");
  const std::string base = "http://127.0.0.1:" + port;

  tessarix::http::Client client(tessarix::http::ClientOptions{.total_timeout = std::chrono::seconds(180)});
  const std::string body = first_turn_body("hi");
  std::vector<StreamTimes> page, direct;
  for (int i = -2; i < run.rounds; ++i) {  // two warm-up rounds
    Result<StreamTimes> plain = Error("not run");
    if (i % 2 != 0) plain = direct_stream(client, base, body);
    json::Value got = d.run_async(kRound);
    if (i % 2 == 0) plain = direct_stream(client, base, body);
    if (!plain.ok()) return bench_fail("direct: " + plain.error().chain());
    if (!got.is_array() || got.size() != static_cast<std::size_t>(tokens))
      return bench_fail("page: " + text_of(got));
    if (i < 0) continue;
    page.push_back({got.get<std::vector<double>>()});
    direct.push_back(*plain);
  }
  print_figures("the page's event listener", page, direct, run);
  return 0;
}
