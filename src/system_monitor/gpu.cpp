/*
 * Gathers GPU rows for a sample from the nvidia-smi command or, when that yields none, from the
 * kernel driver readings. sample_gpus drives the rest: it finds the tool, runs it under a time
 * limit, parses its CSV and keeps the rows in the caller's cache between queries. While the tool
 * runs, a second thread drains its output and the calling thread polls for exit. Values that
 * cannot be read stay empty in a row instead of failing the sample.
 */
#include "src/system_monitor/gpu.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <thread>

#include "core/json/value.h"
#include "core/text/text.h"
#include "platform/process/process.h"

namespace tessarix::system_monitor {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string_view trim(std::string_view s) { return text::trim(s); }

// A plain decimal with an optional leading "+"; anything else ("[N/A]",
// "-5", "") is no number.
std::optional<std::uint64_t> plain_number(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // from_chars takes no plus sign, so one is removed above; this check then rejects a second sign,
  // as in "++5".
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requires the whole text to be used, so "45 %" is no number, and rejects values that overflow
  // 64 bits or exceed max.
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> mib(std::string_view s) {
  // Digits beyond 64 bits still name a size: it saturates.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // The text is digits only by now, so the one way left to fail is overflow, which is why a
  // missing value means saturation. In the normal case "8192" becomes 8192 * 1048576 = 8589934592
  // bytes, and from 2^44 MiB upwards the product saturates too.
  auto v = plain_number(s, UINT64_MAX);
  if (!v) return UINT64_MAX;
  std::uint64_t r;
  return __builtin_mul_overflow(*v, std::uint64_t{1} << 20, &r) ? UINT64_MAX : r;
}

// Also used for the temperature, so it does not cap at 100.
std::optional<double> percent(std::string_view s) {
  auto v = plain_number(s, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

}  // namespace

std::optional<fs::path> find_nvidia_smi(const std::vector<fs::path>& folders) {
  // Folder order decides: the first match wins and later ones are not looked at.
  for (const auto& folder : folders) {
    if (!folder.is_absolute()) continue;
    fs::path tool = folder / "nvidia-smi";
    struct stat st {};
    // stat, not lstat: a link to the real tool (as driver packages install
    // it) is the tool.
    if (::stat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return tool;
  }
  return std::nullopt;
}

std::optional<std::string> query_nvidia_smi(const fs::path& tool, std::chrono::milliseconds limit) {
  platform::ProcessOptions o;
  o.program = tool;
  o.args = {"--query-gpu=uuid,name,utilization.gpu,memory.used,memory.total,temperature.gpu",
            "--format=csv,noheader,nounits"};
  o.out = platform::Stdio::pipe();
  auto child = platform::spawn_process(o);
  if (!child.ok()) return std::nullopt;
  int fd = child->take_stdout_fd();
  if (fd < 0) {
    (void)child->kill_tree(std::chrono::milliseconds(0));
    return std::nullopt;
  }
  // The reader owns the pipe and its buffer; a run that times out leaves it
  // to end when the pipe closes.
  struct Output {
    std::string bytes;
    bool failed = false;
  };
  // Shared ownership, because a detached reader can outlive this call and still append to the
  // buffer.
  auto out = std::make_shared<Output>();
  std::thread reader([fd, out] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) out->failed = true;
      if (n <= 0) break;
      // Past about 1 MiB the output is read and dropped, not left in the pipe, where a full buffer
      // would block the tool. The size is tested before appending, so the total can pass the mark
      // by up to one read.
      if (out->bytes.size() < (1u << 20)) out->bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });

  const auto start = Clock::now();
  for (;;) {
    auto status = child->try_wait();
    if (!status.ok()) {
      (void)child->kill_tree(std::chrono::milliseconds(0));
      reader.detach();
      return std::nullopt;
    }
    if (*status) {
      if (!(*status)->success()) {
        reader.detach();
        return std::nullopt;
      }
      // The join must come before failed and bytes are touched: until then the reader may still be
      // writing them, and the last output may not have arrived.
      reader.join();
      if (out->failed) return std::nullopt;
      return std::move(out->bytes);
    }
    // Tested after try_wait, so a tool that finished during the last sleep still counts as done.
    if (Clock::now() - start >= limit) {
      // The whole group goes, so a helper the tool started cannot keep the
      // pipe open; the tool itself is reaped here.
      (void)child->kill_tree(std::chrono::milliseconds(0));
      reader.detach();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<GpuInfo> parse_nvidia_smi_csv(std::string_view bytes) {
  // The views below point into this string, so it must live until the rows have copied their
  // fields. Its name hides the text namespace, hence the full tessarix::text::split.
  std::string text = json::to_utf8_lossy(bytes);
  std::vector<GpuInfo> rows;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f = tessarix::text::split(line, ",");
    for (auto& field : f) field = trim(field);
    // Blank lines drop out here, and so does a GPU name containing a comma, which would make seven
    // fields and shift the figures.
    if (f.size() != 6) continue;
    GpuInfo g;
    g.id = std::string(f[0]);
    g.label = std::string(f[1]);
    g.utilization = percent(f[2]);
    g.memory_used = mib(f[3]);
    g.memory_total = mib(f[4]);
    g.temperature_c = percent(f[5]);
    rows.push_back(std::move(g));
  }
  return rows;
}

std::vector<GpuInfo> gpus_from_drm(const std::vector<platform::DrmGpuReading>& cards) {
  std::vector<GpuInfo> rows;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto& c = cards[i];
    GpuInfo g;
    g.id = c.id;
    // The label is the position in the list, counted from 0, so it can change when the set of
    // cards does; the id comes from the reading.
    g.label = "GPU " + std::to_string(i);
    if (c.busy_percent) g.utilization = std::min(*c.busy_percent, 100.0);
    g.memory_used = c.vram_used;
    g.memory_total = c.vram_total;
    g.shared_used = c.shared_used;
    rows.push_back(std::move(g));
  }
  return rows;
}

std::vector<GpuInfo> sample_gpus(GpuCache& cache, Clock::time_point now, const GpuSources& sources) {
  // With a 2 s interval, a call 1999 ms after the last query reuses the rows and one at 2000 ms
  // queries again. A time earlier than the last query is not due.
  bool due = !cache.queried_at || (now >= *cache.queried_at && now - *cache.queried_at >= kNvidiaSmiEvery);
  if (due) {
    std::vector<GpuInfo> rows;
    if (auto tool = find_nvidia_smi(sources.search_path))
      if (auto out = query_nvidia_smi(*tool, sources.limit)) rows = parse_nvidia_smi_csv(*out);
    // An empty result is stored as well, so a missing or failing tool is not retried on every
    // sample, and old rows do not linger after a failure.
    cache.nvidia_rows = std::move(rows);
    cache.queried_at = now;
  }
  // The driver readings are not cached: while the tool lists nothing, they are taken afresh on
  // each call.
  if (!cache.nvidia_rows.empty() || !sources.load) return cache.nvidia_rows;
  return gpus_from_drm(sources.load->drm_gpus());
}

}  // namespace tessarix::system_monitor
