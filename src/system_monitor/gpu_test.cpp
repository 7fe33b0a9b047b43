/*
 * Checks the GPU readings from the bottom up: turning nvidia-smi's CSV into rows, finding and
 * running the tool, then sampling through a cache with the DRM cards as the fallback. No real
 * graphics card is needed, because the tool is a shell script written into a temporary folder and
 * the DRM files are plain text under a made-up sys tree. The scripts leave traces in files, a pid
 * or a line for each run, and the tests read these afterwards to learn what happened in the child
 * process. Sampling takes the time as an argument, so the two-second spacing is tested without
 * waiting.
 */
#include "src/system_monitor/gpu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/testkit/temp_dir.h"

namespace tessarix::system_monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TempDir;

// A stand-in nvidia-smi: a shell script with the given body.
fs::path fake_tool(const fs::path& dir, const std::string& body) {
  fs::path tool = dir / "nvidia-smi";
  testkit::write_file(tool, "#!/bin/sh\n" + body + "\n");
  // The script is executed directly, so its owner needs the execute bit.
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return tool;
}

TEST(NvidiaCsv, RowsAndTheirFields) {
  struct Case {
    const char* line;
    std::optional<double> util;
    std::optional<std::uint64_t> used;
    std::optional<double> temp;
  };
  // Memory arrives in MiB and leaves in bytes: 1024 becomes 1024 * 1048576 = 1073741824. A leading
  // plus is accepted, while a negative, fractional, empty or partly numeric field gives none.
  // Memory too large for 64 bits sticks at the maximum: 20000000000000 MiB is about 2.1e19 bytes,
  // above the limit of about 1.8e19.
  const Case cases[] = {
      {"GPU-1234, NVIDIA RTX, 35, 1024, 8192, 61", 35.0, 1073741824ull, 61.0},
      {"GPU-1, A, [N/A], [N/A], 8192, [N/A]", std::nullopt, std::nullopt, std::nullopt},
      {"GPU-1, A, -5, +5, 8192, +7", std::nullopt, 5ull << 20, 7.0},
      {"GPU-1, A, +, 20000000000000, 8192, ", std::nullopt, UINT64_MAX, std::nullopt},
      {"GPU-1, A, 3.5, 99999999999999999999999, 8192, 1x", std::nullopt, UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rows = parse_nvidia_smi_csv(c.line);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].utilization, c.util);
    EXPECT_EQ(rows[0].memory_used, c.used);
    EXPECT_EQ(rows[0].memory_total, 8589934592ull);
    EXPECT_EQ(rows[0].temperature_c, c.temp);
    EXPECT_EQ(rows[0].shared_used, std::nullopt);
  }
  auto rows = parse_nvidia_smi_csv("GPU-1234, NVIDIA RTX, 35, 1024, 8192, 61\n");
  EXPECT_EQ(rows[0].id, "GPU-1234");
  EXPECT_EQ(rows[0].label, "NVIDIA RTX");
}

TEST(NvidiaCsv, KeepsOrderAndSkipsMalformedLines) {
  // Only the first and last lines have exactly six fields; the blank line, the one without commas
  // and the one with seven fields are dropped. The first ends in CRLF and the last has no line
  // end, and both still count. Byte 0xFF cannot occur in UTF-8, so the label gets the three-byte
  // replacement character in its place.
  auto rows = parse_nvidia_smi_csv("GPU-a, One, 1, 1, 1, 1\r\n\nbad line\nx,y,1,1,1,1,7\nGPU-b, T\xffwo, 2, 2, 2, 2");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "GPU-a");
  EXPECT_EQ(rows[0].temperature_c, 1.0);
  EXPECT_EQ(rows[1].label, "T\xEF\xBF\xBDwo");
}

TEST(FindNvidiaSmi, TakesTheFirstRegularFileLinksFollowed) {
  TempDir t;
  fs::create_directories(t / "empty");
  fs::create_directories(t / "dir" / "nvidia-smi");  // a folder of that name
  fs::path real = fake_tool(t / "real", "exit 0");
  fs::create_directories(t / "linked");
  fs::create_symlink(real, t / "linked" / "nvidia-smi");
  fs::create_directories(t / "dangling");
  fs::create_symlink(t / "nowhere", t / "dangling" / "nvidia-smi");

  // The first four entries are passed over: a relative folder, one without the tool, one where the
  // name is a directory, and one with a broken link. The linked folder then wins over the real one
  // by order, and the answer is the link's own path, not its target.
  EXPECT_EQ(find_nvidia_smi({"relative/real", t / "empty", t / "dir", t / "dangling", t / "linked", t / "real"}),
            t / "linked" / "nvidia-smi");
  EXPECT_EQ(find_nvidia_smi({t / "empty", t / "dir"}), std::nullopt);
  EXPECT_EQ(find_nvidia_smi({fs::path("real")}), std::nullopt);
}

TEST(QueryNvidiaSmi, OutputOnlyFromASuccessfulRun) {
  TempDir t;
  // The script checks its own arguments and exits non-zero on a mismatch, so a changed command
  // line shows up here as a missing result.
  auto tool = fake_tool(t.path(), R"(
[ "$1" = "--query-gpu=uuid,name,utilization.gpu,memory.used,memory.total,temperature.gpu" ] || exit 3
[ "$2" = "--format=csv,noheader,nounits" ] || exit 4
[ $# -eq 2 ] || exit 5
echo "GPU-1, Card, 35, 1024, 8192, 61")");
  EXPECT_EQ(query_nvidia_smi(tool), "GPU-1, Card, 35, 1024, 8192, 61\n");

  // A valid row is printed before the failing exit, so only the exit status can be the reason for
  // the empty result.
  auto failing = fake_tool(t / "f", "echo 'GPU-1, Card, 1, 1, 1, 1'; exit 9");
  EXPECT_EQ(query_nvidia_smi(failing), std::nullopt);
  EXPECT_EQ(query_nvidia_smi(t / "missing"), std::nullopt);
}

TEST(QueryNvidiaSmi, AHangingToolIsKilledAndReaped) {
  TempDir t;
  // The tool writes its pid, then hangs with a helper that holds the pipe.
  auto tool = fake_tool(t.path(), "echo $$ > " + (t / "pid").string() + "\nsleep 30 & sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_nvidia_smi(tool, 300ms), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  // Both sleeps last 30 s and inherit the output pipe. Killing the shell alone would leave the
  // background one holding it open, and a read to the end of the pipe would run far past this
  // bound.
  EXPECT_LT(took, 1500ms);
  pid_t pid = std::stoi(testkit::read_file(t / "pid"));
  // Neither running nor left as a zombie: the pid is gone.
  errno = 0;
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so the
  // call would return 0 if the child had not been waited for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SampleGpus, RunsTheToolEveryTwoSecondsAndFallsBackToDrm) {
  TempDir t;
  // Each run of the tool appends one line here, so the content is the number of runs.
  fs::path count = t / "count";
  fake_tool(t / "bin", "echo x >> " + count.string() + "\necho 'GPU-1, Card, 35, 1024, 8192, 61'");
  fs::path card = t / "sys" / "class" / "drm" / "card0" / "device";
  testkit::write_file(card / "gpu_busy_percent", "250\n");
  testkit::write_file(card / "mem_info_vram_used", "1\n");
  testkit::write_file(card / "mem_info_vram_total", "2\n");
  testkit::write_file(card / "mem_info_gtt_used", "3\n");
  platform::ProcSystemLoad drm({.proc = t / "proc", .sys = t / "sys", .dev = t / "dev"});
  GpuCache cache;
  GpuSources sources{{t / "bin"}, &drm};
  auto now = std::chrono::steady_clock::now();

  auto rows = sample_gpus(cache, now, sources);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "GPU-1");
  (void)sample_gpus(cache, now + 1900ms, sources);
  EXPECT_EQ(testkit::read_file(count), "x\n");
  (void)sample_gpus(cache, now + 2s, sources);
  // Two seconds exactly is already old enough for a new run; 1.9 s was not.
  EXPECT_EQ(testkit::read_file(count), "x\nx\n");

  // No tool: the DRM cards, capped at 100.
  GpuCache none;
  // The fresh cache matters: the time is unchanged, so the old one could still answer with the
  // tool's rows. DRM memory figures are already bytes and pass through unscaled, and the
  // temperature is none because no such file was written.
  rows = sample_gpus(none, now, GpuSources{{t / "nowhere"}, &drm});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "card0");
  EXPECT_EQ(rows[0].label, "GPU 0");
  EXPECT_EQ(rows[0].utilization, 100.0);
  EXPECT_EQ(rows[0].memory_used, 1u);
  EXPECT_EQ(rows[0].memory_total, 2u);
  EXPECT_EQ(rows[0].shared_used, 3u);
  EXPECT_EQ(rows[0].temperature_c, std::nullopt);
}

}  // namespace
}  // namespace tessarix::system_monitor
