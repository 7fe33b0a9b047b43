/*
 * Brings a list of weights into the model folder with a small pool of worker threads that take
 * indexes from one shared counter. For each index, download_lipsync_weight runs fetch_weight,
 * which tries the target, then the library object, then the cache or a download. The resulting
 * Status becomes a live entry and a stored record. A WeightMeter is shared between the
 * downloader's callback and that last step, so an unfinished weight still shows how many bytes it
 * reached. The stop probe is asked between weights and handed to the downloader.
 */
#include "studio-core/lipsync/weight_download.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/errors/system_error.h"
#include "core/util/sha256.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/lipsync/weights.h"
#include "studio-core/model_library/model_library.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the progress callback of one weight remembers.
struct WeightMeter {
  std::mutex lock;
  std::uint64_t bytes = 0;  // the last value reported
  // Empty until the first report, which therefore passes the time limit and shows a rate of 0.
  std::optional<Clock::time_point> last_at;
  std::uint64_t last_bytes = 0;
};

void report_weight_progress(Studio& studio, const std::string& key, WeightMeter& m, std::uint64_t bytes,
                            std::uint64_t total) {
  std::lock_guard lock(m.lock);
  // Kept before the time limit below can return, so the final entry has the newest count even when
  // the live one skipped it.
  m.bytes = bytes;
  // A total of 0 must not count as reached, or the first report would already show verifying.
  if (total != 0 && bytes >= total) {
    set_weight_progress(studio, key, WeightStatus::verifying, bytes, 0);
    return;
  }
  auto now = Clock::now();
  // A count that went down passes at once, with rate 0, and becomes the new base. Otherwise 600000
  // more bytes after 0.5 s give 1200000 a second.
  if (m.last_at && bytes >= m.last_bytes && now - *m.last_at < std::chrono::milliseconds(500)) return;
  std::uint64_t rate = 0;
  if (m.last_at) {
    double secs = std::chrono::duration<double>(now - *m.last_at).count();
    if (secs > 0 && bytes >= m.last_bytes) rate = static_cast<std::uint64_t>((bytes - m.last_bytes) / secs);
  }
  m.last_at = now;
  m.last_bytes = bytes;
  set_weight_progress(studio, key, WeightStatus::downloading, bytes, rate);
}

// A regular file, not a folder or a link.
bool plain_file(const fs::path& p) { return is_plain_file(p); }

Status hard_link(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) return Error(kTextHardLinkNeeded).because(tessarix::system_error(ec));
  return {};
}

// Steps 2 to 9 of one weight; `done` is set once the target holds it.
Status fetch_weight(const WeightStage& stage, const Weight& w, const DownloadSettings& settings, WeightMeter& meter) {
  const std::string key = weight_file_key(w);
  // Must come before the path is joined, since the steps below delete and create at the result.
  TX_TRY(check_weight_paths(w));
  const fs::path target = stage.model_folder / w.path;
  std::error_code ec;
  if (plain_file(target)) {
    TX_ASSIGN_OR_RETURN(util::FileDigest d, util::sha256_file(target));
    if (d.hex == w.sha256 && d.size == w.size) return {};
    // The wrong file has to go first, as a hard link cannot be made over an existing name. This
    // removes one name; a cache file linked to the same data stays.
    fs::remove(target, ec);
    if (ec) return Error("无法删除校验失败的模型文件").because(tessarix::system_error(ec));
  }
  if (!target.has_parent_path()) return Error("模型路径无效");
  fs::create_directories(target.parent_path(), ec);
  if (ec) return system_error(ec, target.parent_path());

  const fs::path object = model_object_path(stage.models_root, w.sha256);
  if (plain_file(object)) {
    TX_ASSIGN_OR_RETURN(util::FileDigest d, util::sha256_file(object));
    if (d.hex == w.sha256 && d.size == w.size) return hard_link(object, target);
  }

  std::vector<std::string> links = order_sources_by_preference(settings.preferred_source, w.urls);
  set_weight_progress(stage.studio, key, WeightStatus::downloading, 0, 0);
  const fs::path cache = weight_cache_file(stage.model_folder, w);
  fs::create_directories(cache.parent_path(), ec);
  if (ec) return system_error(ec, cache.parent_path());
  // The downloader holds the cache file's lock (waiting while another
  // worker or process holds it), takes a complete cache file after hashing
  // it and otherwise fetches; the link is made once the lock is released.
  auto got = segmented_download(
      stage.client, candidate_source_urls(links), cache, w.sha256, w.size, settings, stage.stop,
      [&](std::uint64_t done, std::uint64_t total) { report_weight_progress(stage.studio, key, meter, done, total); });
  if (!got.ok()) return got.error();
  // The cache file keeps its own name, so a target that was deleted can later be linked again
  // without fetching.
  return hard_link(cache, target);
}

}  // namespace

// The digest in the name keeps equally named weights with different bytes apart, while two weights
// that differ just in path share one file.
fs::path weight_cache_file(const fs::path& model_folder, const Weight& w) {
  return model_folder / "downloads" / (w.sha256 + "-" + w.name);
}

std::vector<unsigned> weight_worker_shares(std::size_t weights, unsigned max_connections) {
  max_connections = std::max(1u, max_connections);
  std::size_t w = std::min<std::size_t>({weights, max_connections, 3});
  std::vector<unsigned> shares;
  // Ten connections over four weights: w is 3 and 10 / 3 is 3 with 1 left, so 4, 3, 3. As w never
  // exceeds max_connections, no share is 0; without weights the loop and its division do not run.
  for (std::size_t i = 0; i < w; ++i)
    shares.push_back(static_cast<unsigned>(max_connections / w + (i < max_connections % w ? 1 : 0)));
  return shares;
}

Status download_lipsync_weight(const WeightStage& stage, const Weight& w, const DownloadSettings& settings) {
  const std::string key = weight_file_key(w);
  set_weight_progress(stage.studio, key, WeightStatus::checking, 0, 0);
  WeightMeter meter;
  Status step = fetch_weight(stage, w, settings, meter);
  WeightProgress end;
  end.updated = Clock::now();
  if (step.ok()) {
    end.status = WeightStatus::completed;
    end.bytes = w.size;
  } else {
    // A failure while a stop is requested counts as paused and carries no reason.
    end.status = stage.stop() ? WeightStatus::paused : WeightStatus::failed;
    std::lock_guard lock(meter.lock);
    end.bytes = meter.bytes;
    if (end.status == WeightStatus::failed) end.failure_reason = describe_download_failure(step.error());
  }
  put_weight_progress(stage.studio, key, end);
  Status stored = put_weight_outcome(stage.studio.store(), {key, end.status, end.bytes, end.failure_reason});
  if (!step.ok()) return step;
  return stored;
}

Result<unsigned> download_lipsync_weights(const WeightStage& stage) {
  const auto shares = weight_worker_shares(stage.weights.size(), stage.settings.max_connections);
  std::atomic<std::size_t> next{0};
  std::vector<unsigned> failures(shares.size(), 0);
  std::atomic<bool> abnormal{false};
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    DownloadSettings mine = stage.settings;
    mine.max_connections = static_cast<std::uint8_t>(shares[i]);
    // i and mine are copied because the thread can outlive this round of the loop.
    auto body = [&, i, mine] {
      try {
        if (stage.stop()) return;
        for (;;) {
          std::size_t n = next.fetch_add(1);
          if (n >= stage.weights.size()) return;
          if (!download_lipsync_weight(stage, *stage.weights[n], mine).ok()) ++failures[i];
          if (stage.stop()) return;
        }
      } catch (...) {
        abnormal = true;
      }
    };
    try {
      workers.emplace_back(body);
    } catch (const std::system_error&) {
      body();  // no thread to spare: this worker's share runs here
    }
  }
  // The workers refer to the locals above, so they must end before those are read or destroyed.
  for (auto& t : workers) t.join();
  if (abnormal) return Error(kTextWeightThreadFailed);
  unsigned n = 0;
  for (unsigned f : failures) n += f;
  return n;
}

}  // namespace tessarix::studio
