// `studio` round trips from the page through the real bridge of the desktop
// window under Xvfb, each timed in the page from the call to its answer.
//   studio_bridge_bench [calls] [action]     (default 500 calls of theme_get)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/desktop/webdriver_harness.h"
#include "tests/testkit/temp_dir.h"

namespace json = tessarix::json;

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  std::string action = argc > 2 ? argv[2] : "theme_get";
  tessarix::testkit::TempDir scratch;
  tessarix::webdriver::DesktopDriver d(TX_DESKTOP_BIN, scratch.path());
  if (auto r = d.start(); !r) return std::fprintf(stderr, "%s\n", r.message()), 1;
  if (auto r = d.open({"--automation", "--data-dir", (scratch / "data").string()}); !r)
    return std::fprintf(stderr, "%s\n", r.message()), 1;
  if (auto r = d.wait_for("document.readyState === 'complete'"); !r)
    return std::fprintf(stderr, "%s\n", r.message()), 1;

  // The first call opens the studio; it and a warm-up are not counted.
  std::string script =
      "const done = arguments[0]; (async () => {"
      "  const call = () => window.__TESSARIX__.invoke('studio', {action: " + json::Value(action).dump() + ", args: {}});"
      "  for (let i = 0; i < 20; i++) await call();"
      "  const times = []; const start = performance.now();"
      "  for (let i = 0; i < " + std::to_string(calls) + "; i++) {"
      "    const t = performance.now(); await call(); times.push(performance.now() - t);"
      "  }"
      "  times.push(performance.now() - start);"
      "  done(times);"
      "})().catch(e => done(String(e)));";
  json::Value got = d.run_async(script);
  if (!got.is_array() || got.empty()) return std::fprintf(stderr, "no timings: %s\n", got.dump().c_str()), 1;
  // The page's clock may be coarse (WebKit rounds it to 1 ms), so the mean
  // over the whole run is printed beside the per-call figures.
  std::vector<double> ms = got.get<std::vector<double>>();
  double total = ms.back();
  ms.pop_back();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("studio %s through the bridge, %zu calls: median %.2f ms, p90 %.2f ms, max %.2f ms, mean %.3f ms\n",
              action.c_str(), ms.size(), at(0.5), at(0.9), ms.back(), total / ms.size());
  return 0;
}
