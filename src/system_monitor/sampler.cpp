/*
 * Turns cumulative machine counters into a snapshot with rates. Each call first compares the
 * steady clock with the last sample: it returns the cached snapshot, or reads everything again
 * with or without an interval to divide by. Processor, volume and interface counters are compared
 * with those kept in the state, which are then replaced to serve as the next baseline. The state
 * is changed throughout the call without a lock, so callers must not sample the same state
 * concurrently.
 */
#include "src/system_monitor/sampler.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/text/text.h"
#include "platform/process/process.h"

namespace tessarix::system_monitor {
using Clock = std::chrono::steady_clock;

namespace {

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

// (now - before) / seconds, when the counter did not go back.
std::optional<double> rate(std::uint64_t now, std::optional<std::uint64_t> before, std::optional<double> seconds) {
  // No interval means there is no recent sample to compare with. A counter that went back was
  // reset, and the unsigned subtraction would wrap to a huge figure. An unchanged counter passes
  // and gives 0, which is different from none.
  if (!before || !seconds || *seconds <= 0 || now < *before) return std::nullopt;
  return static_cast<double>(now - *before) / *seconds;
}

bool is_loopback(const std::string& name) {
  std::string lower = name;
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // above 127 can be.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "lo" || lower == "lo0" || (lower.size() >= 8 && lower.rfind("loopback", 0) == 0);
}

std::vector<std::filesystem::path> path_folders() {
  const char* p = std::getenv("PATH");
  return platform::split_search_path(p ? p : "");
}

}  // namespace

SamplerState::SamplerState(SamplerOptions options)
    : load_(options.load ? std::move(options.load) : std::make_shared<platform::ProcSystemLoad>()),
      clock_(options.clock ? options.clock : &util::real_clock()) {
  gpu_sources_.search_path = options.search_path ? std::move(*options.search_path) : path_folders();
  // A borrowed pointer, valid because load_ holds the object for as long as the state lives.
  gpu_sources_.load = load_.get();
  gpu_sources_.limit = options.nvidia_limit;
  // Read once here and copied into each snapshot, unlike the logical count, which is taken anew
  // each time.
  physical_cores_ = load_->physical_cores();
}

SystemSnapshot sample_system(SamplerState& st) {
  const auto now = st.clock_->steady_now();
  std::optional<double> interval;
  if (st.cached_) {
    // A steady time before the last sample also gets the cached copy. At exactly 650 ms a new
    // sample is taken.
    if (now < st.last_sample_ || now - st.last_sample_ < kCacheFor) return *st.cached_;
    auto elapsed = now - st.last_sample_;
    // From 4 s on the interval stays empty, which turns off all rates below, yet the counters are
    // still stored, so the next call has a fresh baseline.
    if (elapsed < kStaleAfter) interval = std::chrono::duration<double>(elapsed).count();
  }
  const auto& load = *st.load_;
  SystemSnapshot s;

  // Processor: the load is the busy share of the ticks since the last sample.
  auto processors = load.processors();
  if (!processors.empty()) {
    s.cpu.brand = trim(processors.front().brand);
    if (processors.front().mhz) s.cpu.frequency_mhz = processors.front().mhz;
  }
  s.cpu.logical_cores = processors.size();
  s.cpu.physical_cores = st.physical_cores_;
  auto cpu = load.cpu_times();
  // With busy going from 100 to 400 and total from 1000 to 2000, the load is 300 / 1000 = 30
  // percent. The total must have grown, or this would divide by zero.
  if (interval && cpu && st.previous_cpu_ && cpu->total > st.previous_cpu_->total &&
      cpu->busy >= st.previous_cpu_->busy) {
    double busy = static_cast<double>(cpu->busy - st.previous_cpu_->busy);
    double total = static_cast<double>(cpu->total - st.previous_cpu_->total);
    s.cpu.utilization = static_cast<float>(std::clamp(busy / total * 100.0, 0.0, 100.0));
  }
  // Stored even when the read failed, so after a failure the following sample has no load either.
  st.previous_cpu_ = cpu;

  if (auto m = load.memory()) {
    s.memory.total = m->total;
    s.memory.available = m->available;
    s.memory.used = m->total - m->available;
    s.memory.swap_total = m->swap_total;
    s.memory.swap_used = m->swap_used;
    s.memory.commit = m->commit;
    s.memory.cache = m->cache;
  } else if (st.cached_) {
    // Swap keeps its last figures, as the library's do.
    s.memory.swap_total = st.cached_->memory.swap_total;
    s.memory.swap_used = st.cached_->memory.swap_used;
  }

  // Volumes: rates and the busy share from the cumulative counters.
  std::map<std::string, platform::VolumeReading> disks_now;
  for (auto& v : load.volumes()) {
    if (v.total == 0) continue;
    DiskInfo d;
    d.mount = v.mount;
    d.label = v.label;
    if (v.rotational) d.kind = *v.rotational ? "HDD" : "SSD";
    d.total = v.total;
    d.available = v.available;
    auto prev = st.previous_disks_.find(v.mount);
    const platform::VolumeReading* before = prev == st.previous_disks_.end() ? nullptr : &prev->second;
    // Two zero byte counters are taken as not counted, so such a volume gets no read or write
    // rate. Its busy share is judged separately and can still be 0.
    bool counted = v.bytes_read && v.bytes_written && (*v.bytes_read != 0 || *v.bytes_written != 0);
    if (counted && before) {
      d.read = rate(*v.bytes_read, before->bytes_read, interval);
      d.write = rate(*v.bytes_written, before->bytes_written, interval);
    }
    if (v.busy_ms && before) {
      // The rate is busy milliseconds per second: 500 ms over 2.5 s gives 200, or 20 percent.
      if (auto ms = rate(*v.busy_ms, before->busy_ms, interval)) d.active = std::clamp(*ms / 1000.0 * 100.0, 0.0, 100.0);
    }
    disks_now[v.mount] = std::move(v);
    s.disks.push_back(std::move(d));
  }
  std::stable_sort(s.disks.begin(), s.disks.end(), [](const auto& a, const auto& b) { return a.mount < b.mount; });
  // Replaced only after the loop, because `before` points into the old map. Replacing it whole
  // also forgets volumes that have gone.
  st.previous_disks_ = std::move(disks_now);

  // Interfaces; a table that cannot be read keeps the previous totals.
  if (auto list = load.interfaces()) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> nets_now;
    for (const auto& i : *list) {
      if (is_loopback(i.name)) continue;
      // Recorded before the idle check, so an interface that is hidden now has a baseline once it
      // starts to carry traffic.
      nets_now[i.name] = {i.received, i.sent};
      if (i.received == 0 && i.sent == 0 && !i.has_address) continue;
      NetworkInfo n;
      n.name = i.name;
      if (auto prev = st.previous_networks_.find(i.name); prev != st.previous_networks_.end()) {
        n.receive = rate(i.received, prev->second.first, interval);
        n.send = rate(i.sent, prev->second.second, interval);
      }
      s.networks.push_back(std::move(n));
    }
    std::stable_sort(s.networks.begin(), s.networks.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    st.previous_networks_ = std::move(nets_now);
  } else if (st.cached_) {
    s.networks = st.cached_->networks;
    for (auto& n : s.networks) n.receive = n.send = std::nullopt;
  }

  s.gpus = sample_gpus(st.gpu_cache_, now, st.gpu_sources_);

  auto wall = st.clock_->now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  // A wall clock set before 1970 gives a negative count, which would wrap as unsigned.
  s.timestamp_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;

  st.cached_ = s;
  st.last_sample_ = now;
  return s;
}

}  // namespace tessarix::system_monitor
