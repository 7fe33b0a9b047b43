/*
 * Drives the sampler and the command above it with a fake machine and a fake clock, so every rate
 * can be worked out by hand. The usual pattern is to set counters, sample, advance the clock,
 * change the counters and sample again. How far the clock moves decides the case: under 650 ms the
 * cache answers, up to 4 s there are rates, and beyond that there are none. The fake also counts
 * reads of its volume table, which shows whether the machine was touched at all.
 */
#include "src/system_monitor/sampler.h"

#include <gtest/gtest.h>

#include "platform/system_load/fake_system_load.h"
#include "src/system_monitor/monitor.h"

namespace tessarix::system_monitor {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceReading;
using platform::VolumeReading;

// The machine the cases below start from.
std::shared_ptr<platform::FakeSystemLoad> test_load() {
  auto load = std::make_shared<platform::FakeSystemLoad>();
  // Two entries make two logical cores, and the padding around the first name must be trimmed
  // away.
  load->cpus = {{"  Test CPU  ", 3200}, {"Test CPU", 0}};
  // Total 1000 and available 400 lead to a used figure of 600; the 50 is the total swap.
  load->mem = platform::MemoryReading{1000, 400, 50, 10, std::make_pair(std::uint64_t{5}, std::uint64_t{9}), 7};
  return load;
}

// The member order matters: the state is built from the load and from the address of the clock, so
// both must be initialized before it. The empty search path keeps an installed nvidia-smi out of
// the results.
struct Rig {
  std::shared_ptr<platform::FakeSystemLoad> load = test_load();
  util::FakeClock clock{std::chrono::system_clock::time_point(1700000000000ms)};
  SamplerState state{SamplerOptions{load, &clock, std::vector<std::filesystem::path>{}}};
  SystemSnapshot sample() { return sample_system(state); }
};

VolumeReading volume(std::string mount, std::uint64_t read, std::uint64_t written, std::uint64_t busy_ms) {
  VolumeReading v;
  v.mount = std::move(mount);
  // Must not be zero, because a volume without a size is left out of the snapshot.
  v.total = 100;
  v.available = 40;
  v.bytes_read = read;
  v.bytes_written = written;
  v.busy_ms = busy_ms;
  return v;
}

TEST(Sampler, FirstSampleHasNoRatesTheNextOneHas) {
  Rig r;
  r.load->cpu = platform::CpuTimes{100, 1000};
  // Given in reverse, so the order of the result shows the sorting.
  r.load->vols = {volume("/b", 1000000, 0, 10), volume("/a", 5, 5, 0)};
  r.load->vols[0].rotational = false;
  r.load->nets = std::vector<InterfaceReading>{{"eth0", 100, 200, true}};
  auto first = r.sample();
  EXPECT_EQ(first.cpu.brand, "Test CPU");
  EXPECT_EQ(first.cpu.logical_cores, 2u);
  EXPECT_EQ(first.cpu.physical_cores, 1u);
  EXPECT_EQ(first.cpu.frequency_mhz, 3200u);
  EXPECT_EQ(first.cpu.utilization, std::nullopt);
  EXPECT_EQ(first.timestamp_ms, 1700000000000u);
  ASSERT_EQ(first.disks.size(), 2u);
  EXPECT_EQ(first.disks[0].mount, "/a");  // sorted
  EXPECT_EQ(first.disks[1].kind, "SSD");
  EXPECT_EQ(first.disks[0].kind, std::nullopt);
  for (const auto& d : first.disks) EXPECT_TRUE(!d.read && !d.write && !d.active);
  ASSERT_EQ(first.networks.size(), 1u);
  EXPECT_FALSE(first.networks[0].receive);

  r.clock.advance(2500ms);
  // Busy rises by 300 while the total rises by 1000, which is 30 percent whatever the clock says.
  r.load->cpu = platform::CpuTimes{400, 2000};
  // Over 2.5 s, 2000000 more bytes read give 800000 per second, and 500 ms more busy time gives 20
  // percent. Writes stay at 0 but still have a rate, since the non-zero read counter marks the
  // volume as counted.
  r.load->vols = {volume("/b", 3000000, 0, 510), volume("/a", 5, 5, 0)};
  // 500 more bytes received over 2.5 s are 200 per second.
  r.load->nets = std::vector<InterfaceReading>{{"eth0", 600, 200, true}};
  auto second = r.sample();
  EXPECT_EQ(second.cpu.utilization, 30.0f);
  EXPECT_EQ(second.disks[1].read, 800000.0);
  EXPECT_EQ(second.disks[1].write, 0.0);
  EXPECT_EQ(second.disks[1].active, 20.0);
  EXPECT_EQ(second.networks[0].receive, 200.0);
  EXPECT_EQ(second.networks[0].send, 0.0);
  EXPECT_EQ(second.memory.total, 1000u);
  EXPECT_EQ(second.memory.used, 600u);
  EXPECT_EQ(second.memory.commit, std::make_pair(std::uint64_t{5}, std::uint64_t{9}));
}

TEST(Sampler, AnswersFromTheCacheFor650ms) {
  Rig r;
  auto first = r.sample();
  int reads = r.load->volume_reads;
  r.clock.advance(649ms);
  // Changed without a new sample, so the equality below holds only if the cache answered. The 1 ms
  // step afterwards reaches exactly 650 ms, and the new total appears.
  r.load->mem->total = 2000;
  EXPECT_EQ(r.sample(), first);  // timestamp included
  EXPECT_EQ(r.load->volume_reads, reads);
  r.clock.advance(1ms);
  EXPECT_EQ(r.sample().memory.total, 2000u);
}

TEST(Sampler, AStalePreviousSampleCountsAsNone) {
  Rig r;
  r.load->vols = {volume("/a", 10, 10, 10)};
  (void)r.sample();
  // Beyond the 4 s limit, so the new counters give no rates although they have grown.
  r.clock.advance(5s);
  r.load->cpu = platform::CpuTimes{500, 1000};
  r.load->vols = {volume("/a", 20, 20, 20)};
  auto late = r.sample();
  EXPECT_EQ(late.cpu.utilization, std::nullopt);
  EXPECT_FALSE(late.disks[0].read || late.disks[0].active);
  // The late sample is now the baseline: busy 500 to 600 against total 1000 to 1200 is 50 percent,
  // and 10 more bytes in 1 s are 10 per second. Measured from the first sample, the read rate
  // would differ.
  r.clock.advance(1s);
  r.load->cpu = platform::CpuTimes{600, 1200};
  r.load->vols = {volume("/a", 30, 30, 30)};
  auto again = r.sample();
  EXPECT_EQ(again.cpu.utilization, 50.0f);
  EXPECT_EQ(again.disks[0].read, 10.0);
}

TEST(Sampler, VolumesTheCountersDoNotCover) {
  Rig r;
  auto reset = volume("/reset", 100, 100, 100);
  auto idle = volume("/idle", 0, 0, 0);
  auto empty = volume("/empty", 1, 1, 1);
  empty.total = 0;
  VolumeReading uncounted = volume("/nodev", 0, 0, 0);
  uncounted.bytes_read = uncounted.bytes_written = uncounted.busy_ms = std::nullopt;
  r.load->vols = {reset, idle, empty, uncounted};
  (void)r.sample();
  r.clock.advance(1s);
  reset.bytes_read = 50;  // went back: the counter was reset
  r.load->vols = {reset, idle, empty, uncounted};
  auto s = r.sample();
  ASSERT_EQ(s.disks.size(), 3u);  // no size: left out
  EXPECT_EQ(s.disks[0].mount, "/idle");
  EXPECT_FALSE(s.disks[0].read || s.disks[0].write);
  // The zero busy counter is still a reading, so the share is 0 and not none, unlike the two byte
  // rates of the same volume.
  EXPECT_EQ(s.disks[0].active, 0.0);
  EXPECT_FALSE(s.disks[1].read || s.disks[1].active);
  EXPECT_EQ(s.disks[2].mount, "/reset");
  EXPECT_FALSE(s.disks[2].read);
  // Each counter is judged alone: reads went back and have no rate, while the unchanged writes
  // still give 0.
  EXPECT_EQ(s.disks[2].write, 0.0);
}

TEST(Sampler, InterfacesLoopbackAndIdleOnesAreLeftOut) {
  Rig r;
  // The loopback check ignores case and takes "loopback" as a prefix, so "loopbk" stays. An
  // interface needs either traffic or an address to be listed: eth1 has only an address, eth0 only
  // traffic, and wlan0 neither.
  r.load->nets = std::vector<InterfaceReading>{{"lo", 9, 9, true},
                                               {"LO0", 9, 9, true},
                                               {"Loopback Pseudo-Interface 1", 9, 9, true},
                                               {"loopbk", 9, 9, true},
                                               {"wlan0", 0, 0, false},
                                               {"eth1", 0, 0, true},
                                               {"eth0", 1, 0, false}};
  auto s = r.sample();
  std::vector<std::string> names;
  for (const auto& n : s.networks) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1", "loopbk"}));
}

TEST(Sampler, UnreadableMemoryIsNullNotZero) {
  Rig r;
  (void)r.sample();
  r.load->mem.reset();
  // Past the cache period, otherwise the earlier snapshot with its memory figures would be
  // returned.
  r.clock.advance(1s);
  auto s = r.sample();
  EXPECT_EQ(s.memory.total, std::nullopt);
  EXPECT_EQ(s.memory.used, std::nullopt);
  EXPECT_EQ(s.memory.available, std::nullopt);
  EXPECT_EQ(s.memory.commit, std::nullopt);
  EXPECT_EQ(s.memory.swap_total, 50u);  // the last figures stay
}

TEST(MonitorCommand, HiddenWindowSamplesNothing) {
  auto load = test_load();
  util::FakeClock clock;
  Monitor monitor(SamplerOptions{load, &clock, std::vector<std::filesystem::path>{}});
  // Three ways of not being visible: hidden, unknown, and no function to ask. All give a
  // successful null, not an error.
  for (WindowVisible v : {WindowVisible([] { return std::optional<bool>(false); }),
                          WindowVisible([] { return std::optional<bool>(); }), WindowVisible()}) {
    auto r = system_monitor(monitor, v);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
  }
  // The three calls above never reached the sampler, so the visible one below is the first to read
  // the machine.
  EXPECT_EQ(load->volume_reads, 0);
  auto shown = system_monitor(monitor, [] { return std::optional<bool>(true); });
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ((*shown)["memory"]["total"], 1000);
  // A second call within 650 ms: the same answer.
  EXPECT_EQ(system_monitor(monitor, [] { return std::optional<bool>(true); })->dump(), shown->dump());
}

}  // namespace
}  // namespace tessarix::system_monitor
