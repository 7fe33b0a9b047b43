// The update's download and verification against `curl -o f && sha256sum f`,
// in one run:
//   update_bench [scratch folder] [MiB]       (default: a temp folder, 1024)
// The installer comes from the loopback file server of the test kit, as
// fast as it can send. Our side runs as a child process of this program
// (update_bench --child URL SHA256 DIR): the update task until the
// installer is verified and in place, timed from its start to its first
// drain pass. Three rounds, alternating; each figure is the best of three.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "src/updater/update_task.h"
#include "tests/testkit/fake_file_server.h"

namespace fs = std::filesystem;
using namespace tessarix;
using Clock = std::chrono::steady_clock;

namespace {

// The update task up to the drain: the drain's first pass is where the
// download, the verification and the placing of the installer are done.
int child(const std::string& url, const std::string& sha, const fs::path& dir) {
  desktop_agent::AgentOptions o;
  o.state_dir = dir / "agent-state";
  std::error_code ec;
  fs::create_directories(o.state_dir, ec);
  desktop_agent::DesktopAgent agent(o);
  updater::AppUpdater updates(dir / "updates");
  updater::UpdateServices s;
  s.agent = &agent;
  s.studio_idle = [] { return Status(Error("busy")); };
  const auto start = Clock::now();
  std::vector<Clock::time_point> progress;
  s.emit = [&](const updater::AppUpdateState& st) {
    if (st.stage == "downloading" && st.downloaded > 0) progress.push_back(Clock::now());
    if (st.stage != "draining") return;
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    double span = progress.size() > 1 ? std::chrono::duration<double>(progress.back() - progress.front()).count() : 0;
    std::printf("verified_s %.3f progress_events %zu events_per_s %.2f\n", total, progress.size(),
                span > 0 ? (progress.size() - 1) / span : 0.0);
    std::fflush(stdout);
    std::_Exit(0);
  };
  Status r = updater::run_update_task(updates, s, {url, sha, "bench", false});
  std::printf("failed %s\n", r.ok() ? "without a drain" : r.error().chain().c_str());
  return 1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4]);
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tessarix-update-bench";
  const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  if (scratch.string().find('\'') != std::string::npos) {
    std::fprintf(stderr, "the scratch folder's name may not hold a quote\n");
    return 1;
  }
  std::string curl = platform::find_program("curl");
  std::string sha256sum = platform::find_program("sha256sum");
  auto self = platform::executable_path();
  if (curl.empty() || sha256sum.empty() || !self.ok()) {
    std::fprintf(stderr, "needs curl and sha256sum\n");
    return 1;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);

  testkit::FakeFileServer files(size, 11);
  const std::string sha = files.sha256();
  const std::string url = files.url("setup.exe");
  std::printf("installer: %.0f MiB from the loopback file server\n", size / 1048576.0);

  double best_ours = 1e9, best_curl = 1e9;
  long rss_ours = 0, rss_curl = 0;
  std::string figures;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(scratch / "curl", ec);
    fs::create_directories(scratch / "curl", ec);
    const std::string f = (scratch / "curl" / "setup.exe").string();
    bench::Run c = bench::run_measured(
        {"/bin/sh", "-c", curl + " -s -o '" + f + "' '" + url + "' && " + sha256sum + " '" + f + "'"}, nullptr,
        (scratch / "curl.out").string());
    bool curl_ok = c.status == 0 && slurp(scratch / "curl.out").starts_with(sha);
    if (curl_ok) best_curl = std::min(best_curl, c.seconds);
    rss_curl = std::max(rss_curl, c.max_rss_kib);

    fs::remove_all(scratch / "ours", ec);
    bench::Run o = bench::run_measured({self->string(), "--child", url, sha, (scratch / "ours").string()}, nullptr,
                                       (scratch / "ours.out").string());
    std::string out = slurp(scratch / "ours.out");
    bool ours_ok = o.status == 0 && out.starts_with("verified_s");
    if (ours_ok) {
      best_ours = std::min(best_ours, o.seconds);
      if (figures.empty() || o.seconds <= best_ours) figures = out;
    }
    rss_ours = std::max(rss_ours, o.max_rss_kib);
    std::printf("round %d: curl + sha256sum %.2f s%s, update task %.2f s%s\n", round + 1, c.seconds,
                curl_ok ? "" : " (FAILED)", o.seconds, ours_ok ? "" : (" (FAILED: " + out + ")").c_str());
    fs::remove_all(scratch / "curl", ec);
    fs::remove_all(scratch / "ours", ec);
  }
  std::printf("curl -o f && sha256sum f: %.2f s (peak RSS of the shell's children %.1f MiB)\n", best_curl,
              rss_curl / 1024.0);
  std::printf("update download + verification: %.2f s, peak RSS %.1f MiB (aim under 32 MiB)\n", best_ours,
              rss_ours / 1024.0);
  std::printf("ratio (ours / curl + sha256sum): %.2f (aim at most 1.10)\n", best_ours / best_curl);
  std::printf("child's own figures: %s", figures.c_str());
  fs::remove_all(scratch, ec);
  return 0;
}
