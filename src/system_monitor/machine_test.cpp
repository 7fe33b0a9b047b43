// The monitor against the machine it runs on, with the system's own tools
// as the reference: /proc/meminfo, mpstat under stress-ng, dd with direct
// writes. Other builds load this machine too, so each comparison reads the
// reference over the same window as the sample.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/process.h"
#include "src/system_monitor/monitor.h"
#include "src/system_monitor/sampler.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::system_monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the figure for a key given without its colon, or 0 when the key is absent. The rest of
// each line is read separately because some entries, such as the huge page counts, have no unit.
std::uint64_t meminfo_kb(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> name >> kb) {
    std::getline(in, unit);
    if (name == key + ":") return kb;
  }
  return 0;
}

// mpstat's busy percent over `seconds`, from its average line.
std::optional<double> mpstat_busy(int seconds) {
  // The C locale keeps the word "Average:" and the decimal point that the parsing below relies on.
  auto o = testkit::sh("LC_ALL=C mpstat " + std::to_string(seconds) + " 1");
  platform::RunLimits limits;
  // The command itself takes `seconds` to finish, so the limit is that plus ten seconds of slack.
  limits.timeout = std::chrono::seconds(seconds + 10);
  auto run = platform::run_process(o, limits);
  if (!run.ok() || !run->status || !run->status->success()) return std::nullopt;
  std::istringstream lines(run->out);
  std::string line;
  while (std::getline(lines, line)) {
    // The column header can start with "Average:" too; requiring " all " leaves the line that sums
    // up every processor.
    if (line.rfind("Average:", 0) != 0 || line.find(" all ") == std::string::npos) continue;
    auto last = line.find_last_of(' ');
    // The last column is the idle percentage, so 87.50 there means 12.5 percent busy.
    return 100.0 - std::stod(line.substr(last + 1));
  }
  return std::nullopt;
}

// Null counters and a null clock select the real ones. The search path is present but empty, which
// means no folders at all; leaving it out would search PATH and could run an installed nvidia-smi.
SamplerOptions real_machine() { return SamplerOptions{nullptr, nullptr, std::vector<fs::path>{}}; }

TEST(RealMachine, MemoryAndInterfacesAsTheSystemKeepsThem) {
  testkit::run_also_unprivileged([] {
    SamplerState state(real_machine());
    auto s = sample_system(state);
    EXPECT_EQ(s.memory.total, meminfo_kb("MemTotal") * 1024);
    ASSERT_TRUE(s.memory.used && s.memory.available);
    // Exact even while memory use changes, because used is computed as total minus available from
    // a single reading.
    EXPECT_EQ(*s.memory.used + *s.memory.available, *s.memory.total);
    EXPECT_GT(s.cpu.logical_cores, 0u);
    EXPECT_EQ(s.cpu.logical_cores, std::thread::hardware_concurrency());
    EXPECT_FALSE(s.disks.empty());
    for (const auto& n : s.networks) EXPECT_NE(n.name, "lo");
  });
}

TEST(RealMachine, CpuLoadFollowsMpstatUnderStress) {
  if (platform::find_program("stress-ng").empty() || platform::find_program("mpstat").empty())
    GTEST_SKIP() << "stress-ng and mpstat (sysstat) are installed by tools/setup.sh";
  SamplerState state(real_machine());
  // The first sample sets the baseline, mpstat then blocks for about two seconds, and the second
  // sample's load covers that same stretch. The length has to stay between 650 ms, below which the
  // cache answers, and 4 s, from which no load is computed.
  auto window = [&] {
    (void)sample_system(state);
    auto reference = mpstat_busy(2);
    auto s = sample_system(state);
    EXPECT_TRUE(reference.has_value());
    EXPECT_TRUE(s.cpu.utilization.has_value());
    // A missing figure becomes -100, at least 100 away from any real percentage, so one missing
    // side also fails the 15-point comparison.
    return std::make_pair(reference.value_or(-100), static_cast<double>(s.cpu.utilization.value_or(-100)));
  };
  auto [quiet_ref, quiet] = window();
  EXPECT_NEAR(quiet, quiet_ref, 15.0);

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The eight seconds outlast the one-second pause and the two-second window, so the load is still
  // on when the second sample is taken. With exec the shell becomes stress-ng instead of staying
  // as its parent.
  auto stress = platform::spawn_process(testkit::sh("exec stress-ng --cpu " + std::to_string(cores) +
                                                    " --timeout 8s --quiet"));
  ASSERT_TRUE(stress.ok());
  // Lets the load build up, and also puts more than 650 ms between this window's first sample and
  // the previous one, which would otherwise be returned as the baseline.
  std::this_thread::sleep_for(1s);
  auto [busy_ref, busy] = window();
  (void)stress->kill_tree(0ms);
  EXPECT_NEAR(busy, busy_ref, 15.0);
  // The load moved, and the monitor with it; on a machine other builds
  // already fill there is no room to move, and agreeing is all that counts.
  if (quiet_ref < 75) {
    // Starting below 75 percent leaves at least 25 points of headroom for the 20-point rise asked
    // for here.
    EXPECT_GT(busy_ref, quiet_ref + 20) << "stress-ng did not load the machine";
    EXPECT_GT(busy, quiet + 20);
  }
}

TEST(RealMachine, DirectWritesShowOnTheirVolume) {
  testkit::TempDir t;
  SamplerState state(real_machine());
  // Serves twice: as the list of mounts to choose from and as the baseline for the write rate.
  auto first = sample_system(state);
  // The volume that holds the scratch folder: the longest mount above it.
  fs::path where = fs::canonical(t.path());
  std::string mount;
  for (const auto& d : first.disks) {
    fs::path m(d.mount);
    auto rel = where.lexically_relative(m);
    // A relative path that starts with ".." means the folder is not under that mount. For /tmp/x
    // both / and /tmp qualify, and the longer /tmp wins because it is the volume that takes the
    // writes.
    if (!rel.empty() && *rel.begin() != ".." && d.mount.size() > mount.size()) mount = d.mount;
  }
  if (mount.empty()) GTEST_SKIP() << "the scratch folder is on no disk volume";
  platform::RunLimits limits;
  limits.timeout = 60s;
  // Direct output bypasses the page cache; buffered data could still be waiting in memory when the
  // second sample is taken.
  auto dd = platform::run_process(
      testkit::sh("dd if=/dev/zero of=" + (t / "f").string() + " bs=1M count=64 oflag=direct 2>/dev/null"), limits);
  ASSERT_TRUE(dd.ok() && dd->status && dd->status->success());
  // A fast disk finishes within milliseconds, and a sample less than 650 ms after the first would
  // be the cached copy without rates.
  std::this_thread::sleep_for(700ms);
  auto second = sample_system(state);
  auto it = std::find_if(second.disks.begin(), second.disks.end(), [&](const auto& d) { return d.mount == mount; });
  ASSERT_NE(it, second.disks.end());
  ASSERT_TRUE(it->write.has_value());
  // Rate times interval gives the bytes back, 64 MiB = 67108864. The rate was divided by
  // steady-clock time while these timestamps are wall-clock milliseconds, so 90 percent is enough.
  double seconds = static_cast<double>(second.timestamp_ms - first.timestamp_ms) / 1000.0;
  EXPECT_GE(*it->write * seconds, 0.9 * 64 * 1024 * 1024) << "over " << seconds << " s";
  EXPECT_TRUE(it->active.has_value());
}

TEST(RealMachine, FakeNvidiaSmiRowsInTheSnapshot) {
  testkit::TempDir t;
  auto tool = t / "bin" / "nvidia-smi";
  testkit::write_file(tool,
                      "#!/bin/sh\necho 'GPU-1234, NVIDIA RTX, 35, 1024, 8192, 61'\n"
                      "echo 'GPU-5678, NVIDIA RTX, [N/A], [N/A], [N/A], [N/A]'\n");
  fs::permissions(tool, fs::perms::owner_all);
  Monitor monitor(SamplerOptions{nullptr, nullptr, std::vector<fs::path>{t / "bin"}});
  auto r = system_monitor(monitor, [] { return std::optional<bool>(true); });
  ASSERT_TRUE(r.ok());
  // Comparing the text also fixes the key order and the number forms: percentages and temperatures
  // are written as decimals, memory as whole bytes. Each [N/A] field becomes null without costing
  // the row.
  EXPECT_EQ((*r)["gpus"].dump(),
            R"([{"id":"GPU-1234","label":"NVIDIA RTX","utilization":35.0,"memory_used":1073741824,)"
            R"("memory_total":8589934592,"shared_used":null,"temperature_c":61.0},)"
            R"({"id":"GPU-5678","label":"NVIDIA RTX","utilization":null,"memory_used":null,)"
            R"("memory_total":null,"shared_used":null,"temperature_c":null}])");
}

TEST(RealMachine, AHangingNvidiaSmiStillGivesASnapshotInTime) {
  testkit::TempDir t;
  auto tool = t / "bin" / "nvidia-smi";
  testkit::write_file(tool, "#!/bin/sh\nsleep 30\n");
  fs::permissions(tool, fs::perms::owner_all);
  Monitor monitor(SamplerOptions{nullptr, nullptr, std::vector<fs::path>{t / "bin"}});
  auto start = std::chrono::steady_clock::now();
  auto r = monitor.take_snapshot();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->gpus.empty());
  EXPECT_LT(took, 950ms);
  // The lower bound shows that the default limit ended the wait and not a tool that failed to
  // start; the upper one shows that the 30 s sleep was cut short.
  EXPECT_GE(took, 850ms);
}

}  // namespace
}  // namespace tessarix::system_monitor
