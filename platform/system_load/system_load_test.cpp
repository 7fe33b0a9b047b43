/*
 * Feeds literal kernel text to the parsers and compares the results with figures worked out by
 * hand, then runs ProcSystemLoad over a scratch folder laid out like /proc and /sys. The path
 * roots passed to its constructor make that second step possible. Missing or malformed sources are
 * tried at both levels and have to give nullopt or an empty list. Each test builds its own input,
 * so they can run in any order.
 */
#include "platform/system_load/system_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "tests/testkit/temp_dir.h"

namespace tessarix::platform {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;

// The first eight columns make the total: 10+1+5+100+4+2+3+0 = 125. Idle (100) and iowait (4) are
// not work, so busy is 125 - 104 = 21. The ninth column, guest time, stays out because the kernel
// already counts it in user time.
TEST(ProcStat, SumsTicksAndLeavesIdleOut) {
  auto t = parse_proc_stat("cpu  10 1 5 100 4 2 3 0 7 0\ncpu0 1 1 1 1 1 1 1 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 125u);
  EXPECT_EQ(t->busy, 21u);
  // A per-processor line does not stand in for the aggregate one, and a single non-numeric column
  // voids the reading.
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu  1 x 3 4\n"));
}

// A kB here is 1024 bytes. Used swap is derived, (50 - 40) * 1024 = 10240, and commit holds
// Committed_AS first, the limit second.
TEST(Meminfo, BytesAndWhatIsMissing) {
  auto m = parse_meminfo(
      "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    400 kB\nCached: 7 kB\n"
      "SwapTotal: 50 kB\nSwapFree: 40 kB\nCommitLimit: 90 kB\nCommitted_AS: 60 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 1024000u);
  EXPECT_EQ(m->available, 409600u);
  EXPECT_EQ(m->swap_total, 51200u);
  EXPECT_EQ(m->swap_used, 10240u);
  EXPECT_EQ(m->commit, std::make_pair(std::uint64_t{61440}, std::uint64_t{92160}));
  EXPECT_EQ(m->cache, 7168u);
  // No total or no available: memory is unknown, not zero.
  EXPECT_FALSE(parse_meminfo("MemTotal: 1000 kB\n"));
  EXPECT_FALSE(parse_meminfo(""));
  // Available memory is capped at the total: 9 kB against 5 kB reads as 5 kB.
  auto bare = parse_meminfo("MemTotal: 5 kB\nMemAvailable: 9 kB\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->available, bare->total);
  EXPECT_FALSE(bare->commit || bare->cache);
}

// Cores are the distinct pairs of physical id and core id: (0,0), (0,0), (1,0) make 2. MHz is cut,
// not rounded, so 2999.998 gives 2999. Without the ids the count is unknown.
TEST(Cpuinfo, ProcessorsAndCores) {
  const char* text =
      "processor\t: 0\nmodel name\t: Test CPU @ 3GHz\ncpu MHz\t\t: 2999.998\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Test CPU @ 3GHz\ncpu MHz\t\t: 1200.000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Test CPU @ 3GHz\nphysical id\t: 1\ncore id\t\t: 0\n";
  auto cpus = parse_cpuinfo(text);
  ASSERT_EQ(cpus.size(), 3u);
  EXPECT_EQ(cpus[0].brand, "Test CPU @ 3GHz");
  EXPECT_EQ(cpus[0].mhz, 2999u);
  EXPECT_EQ(cpus[2].mhz, 0u);
  EXPECT_EQ(count_cores_in_cpuinfo(text), 2u);
  EXPECT_EQ(count_cores_in_cpuinfo("processor : 0\nprocessor : 1\n"), std::nullopt);
}

// Received is the first column and sent the ninth. A name may touch its first number, as in eth0,
// and a row with too few columns is dropped without spoiling the rest.
TEST(NetDev, OctetsPerInterface) {
  auto list = parse_net_dev(
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
      "  eth0:123456 10 0 0 0 0 0 0 654321 20 0 0 0 0 0 0\n"
      "  bad: 1 2 3\n");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name, "eth0");
  EXPECT_EQ((*list)[1].received, 123456u);
  EXPECT_EQ((*list)[1].sent, 654321u);
  EXPECT_FALSE(parse_net_dev("garbage"));
}

TEST(ProcTree, VolumesFromMountsStatvfsAndDiskstats) {
  TempDir t;
  // The scratch folder's own device stands for a disk in the fake tree.
  struct stat st {};
  ASSERT_EQ(::stat(t.path().c_str(), &st), 0);
  auto maj = major(st.st_dev), min = minor(st.st_dev);
  fs::path mnt = t / "mnt point";
  fs::create_directories(mnt);
  // The kernel writes a space in a mount path as \040, so the first entry must be unescaped before
  // it matches the folder on disk.
  write_file(t / "proc" / "mounts",
             "proc /proc proc rw 0 0\n/dev/x " + (t / "mnt\\040point").string() + " ext4 rw 0 0\n/dev/x " +
                 t.path().string() + " ext4 rw 0 0\n/dev/y /gone ext4 rw 0 0\n");
  // Sectors read (20) and written (40) count 512 bytes each; 77 is the milliseconds spent on I/O.
  write_file(t / "proc" / "diskstats", "   " + std::to_string(maj) + " " + std::to_string(min) +
                                           " x 5 0 20 0 6 0 40 0 0 77 0\n");
  fs::path block = t / "sys" / "dev" / "block" / (std::to_string(maj) + ":" + std::to_string(min));
  write_file(block / "queue" / "rotational", "1\n");
  ProcSystemLoad load({.proc = t / "proc", .sys = t / "sys", .dev = t / "dev"});
  auto vols = load.volumes();
  ASSERT_EQ(vols.size(), 1u);  // one device, mounted twice; /gone is not there
  EXPECT_EQ(vols[0].mount, mnt.string());
  EXPECT_GT(vols[0].total, 0u);
  EXPECT_EQ(vols[0].bytes_read, 20u * 512);
  EXPECT_EQ(vols[0].bytes_written, 40u * 512);
  EXPECT_EQ(vols[0].busy_ms, 77u);
  EXPECT_EQ(vols[0].rotational, true);
}

TEST(ProcTree, MissingFilesAreUnknownAndDrmCardsAreRead) {
  TempDir t;
  ProcSystemLoad empty({.proc = t / "proc", .sys = t / "sys", .dev = t / "dev"});
  EXPECT_FALSE(empty.cpu_times());
  EXPECT_FALSE(empty.memory());
  EXPECT_FALSE(empty.interfaces());
  EXPECT_TRUE(empty.processors().empty());
  EXPECT_TRUE(empty.volumes().empty());
  EXPECT_TRUE(empty.drm_gpus().empty());

  fs::path card = t / "sys" / "class" / "drm" / "card1" / "device";
  write_file(card / "gpu_busy_percent", "42\n");
  write_file(card / "mem_info_vram_used", "1024\n");
  // Neither card0, which lacks a busy figure, nor the connector entry card1-DP-1 may appear as a
  // GPU.
  write_file(t / "sys" / "class" / "drm" / "card0" / "device" / "vendor", "0x8086\n");  // no busy figure
  write_file(t / "sys" / "class" / "drm" / "card1-DP-1" / "status", "connected\n");
  auto gpus = empty.drm_gpus();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].id, "card1");
  EXPECT_EQ(gpus[0].busy_percent, 42.0);
  EXPECT_EQ(gpus[0].vram_used, 1024u);
  EXPECT_EQ(gpus[0].vram_total, std::nullopt);
}

}  // namespace
}  // namespace tessarix::platform
