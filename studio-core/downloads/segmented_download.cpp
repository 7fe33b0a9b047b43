#include "studio-core/downloads/segmented_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/util/sha256.h"
#include "core/util/uuid.h"
#include "platform/lock/file_lock.h"
#include "studio-core/downloads/resumable_download.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {
namespace {

using namespace std::chrono_literals;


struct SegmentTask {
  std::size_t index = 0;  // in the plan
  std::uint64_t start = 0, end = 0, total = 0, done = 0;
};

enum class Outcome { completed, stopped, range_not_honoured };

// Hashes the data file in segment order while the workers fill it: each
// segment is read back (from the page cache) as soon as it is complete, so
// the digest is ready when the last byte lands.
class OrderedHasher {
 public:
  OrderedHasher(fs::path data, std::vector<Segment> plan, std::vector<bool> complete)
      : data_(std::move(data)), plan_(std::move(plan)), complete_(std::move(complete)) {
    thread_ = std::thread([this] { run(); });
  }
  ~OrderedHasher() { finish(); }

  void completed(std::size_t i) {
    {
      std::lock_guard lock(mu_);
      complete_[i] = true;
    }
    cv_.notify_all();
  }
  // Stops waiting for segments; the digest exists only when all were hashed.
  std::optional<std::string> finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return digest_;
  }

 private:
  void run() {
    int fd = ::open(data_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    util::Sha256 hash;
    std::string buf(kDownloadBuffer, '\0');
    bool whole = true;
    for (std::size_t i = 0; i < plan_.size() && whole; ++i) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return complete_[i] || closing_; });
        if (!complete_[i]) {
          whole = false;
          break;
        }
      }
      std::uint64_t at = plan_[i].start;
      while (at <= plan_[i].end) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), plan_[i].end + 1 - at));
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          whole = false;
          break;
        }
        hash.update(buf.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
    if (whole) digest_ = hash.finish_hex();
  }

  fs::path data_;
  std::vector<Segment> plan_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> complete_;
  bool closing_ = false;
  std::optional<std::string> digest_;
  std::thread thread_;
};

// Makes finished segments durable off the workers' path: one flush of the
// data file covers every segment finished since the last one, and only
// then are their markers written, so a crash never leaves a marker for
// bytes that are not on the disk.
class SegmentCommitter {
 public:
  SegmentCommitter(fs::path dir, OrderedHasher& hasher) : dir_(std::move(dir)), hasher_(hasher) {
    fd_ = ::open((dir_ / "data").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) error_ = errno_error(dir_ / "data");
    thread_ = std::thread([this] { run(); });
  }
  ~SegmentCommitter() { (void)finish(); }

  void push(std::size_t index, std::uint64_t start) {
    hasher_.completed(index);  // the bytes are in the page cache already
    {
      std::lock_guard lock(mu_);
      pending_.emplace_back(index, start);
    }
    cv_.notify_all();
  }
  // Commits what is pending, then stops; the first failure, if any.
  std::optional<Error> finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return error_;
  }
  bool failed() {
    std::lock_guard lock(mu_);
    return error_.has_value();
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::pair<std::size_t, std::uint64_t>> batch;
      bool last;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !pending_.empty(); });
        batch.swap(pending_);
        last = closing_;
      }
      if (!batch.empty() && !error_) {
        Status s = ::fdatasync(fd_) == 0 ? Status() : Status(errno_error(dir_ / "data"));
        for (const auto& [index, start] : batch) {
          if (s.ok()) s = mark_segment_done(dir_, start);
        }
        if (!s.ok()) {
          std::lock_guard lock(mu_);
          error_ = s.error();
        }
      }
      if (last) {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return;
      }
    }
  }

  fs::path dir_;
  OrderedHasher& hasher_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::size_t, std::uint64_t>> pending_;
  bool closing_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

struct SegmentedTransfer {
  const http::Client& client;
  const std::string& url;
  const SegmentCache& cache;
  const DownloadSettings& settings;
  const CancelProbe& probe;
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  SegmentCommitter* committer = nullptr;
  // The probe's validator; a segment answered under another one means the
  // file changed while it was fetched.
  std::optional<std::string> etag;
  std::atomic<bool> changed{false};

  bool halted() const { return stop.load() || probe() || (committer != nullptr && committer->failed()); }
};

// Sleeps up to `d`, waking early for a stop.
void nap(const SegmentedTransfer& t, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until && !t.halted()) std::this_thread::sleep_for(10ms);
}

// How often a running segment makes what it received durable, so a kill or
// a broken connection costs at most this much of its transfer.
constexpr auto kMarkEvery = 2s;

// Fetches what the segment still lacks. Received bytes are kept: a failed
// attempt records them durably and the next one asks only for the rest, so
// on a slow link every attempt moves the segment on. An attempt fails when
// nothing arrives for the stall limit, not after a fixed time; only attempts
// that received nothing count against the retries.
Result<Outcome> download_segment(SegmentedTransfer& t, const SegmentTask& task) {
  const fs::path data = t.cache.dir / "data";
  std::uint64_t done = task.done;
  for (unsigned attempt = 0;;) {
    if (t.halted()) return Outcome::stopped;
    // A failed attempt may still have brought the last byte.
    if (task.start + done > task.end) {
      t.committer->push(task.index, task.start);
      return Outcome::completed;
    }
    const std::uint64_t from = task.start + done;
    const std::uint64_t expected = task.end - from + 1;
    std::uint64_t got = 0;     // this attempt's bytes in the writer
    std::uint64_t marked = 0;  // of them, made durable with the marker
    bool range_bad = false, interrupted = false;
    std::optional<Error> retry;
    int fd = -1;
    std::optional<BufferedFileWriter> writer;
    auto last_mark = std::chrono::steady_clock::now();

    // Flushes the attempt's bytes and moves the marker over them.
    auto keep_received = [&]() -> Status {
      if (got == marked) return {};
      TX_TRY(writer->flush_to_disk());
      TX_TRY(write_segment_marker(t.cache.dir, task.start, done + got));
      marked = got;
      return {};
    };

    http::Request req;
    req.url = t.url;
    req.headers.add("Accept-Encoding", "identity");
    req.headers.add("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(task.end));
    req.total_timeout = std::chrono::hours(24 * 30);
    req.stall_timeout = std::chrono::seconds(t.settings.segment_timeout_secs);
    req.max_error_body_bytes = 64 * 1024;
    req.stop = [&t] { return t.halted(); };
    const Error sentinel("segment attempt ended");
    auto on_start = [&](int status, const http::Headers& headers) -> Status {
      auto range = status == 206 ? check_range_response(headers) : std::nullopt;
      if (!range || range->first != from || range->last != task.end || range->total != task.total) {
        range_bad = true;
        return sentinel;
      }
      if (auto tag = headers.get("ETag"); tag && t.etag && *tag != *t.etag) t.changed.store(true);
      fd = ::open(data.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        retry = errno_error(data);
        return sentinel;
      }
      writer.emplace(fd, from);
      if (t.stop.load()) {
        interrupted = true;
        return sentinel;
      }
      return {};
    };
    auto on_data = [&](std::string_view chunk) -> Status {
      if (got + chunk.size() > expected) {
        range_bad = true;
        return sentinel;
      }
      got += chunk.size();
      if (auto s = writer->put(chunk); !s.ok()) {
        retry = s.error();
        return sentinel;
      }
      t.done.fetch_add(chunk.size());
      if (t.halted()) {
        interrupted = true;
        return sentinel;
      }
      if (got < expected && std::chrono::steady_clock::now() - last_mark >= kMarkEvery) {
        last_mark = std::chrono::steady_clock::now();
        if (auto s = keep_received(); !s.ok()) {
          retry = s.error();
          return sentinel;
        }
      }
      return {};
    };
    req.sink = http::CallbackSink{on_start, on_data};
    auto res = t.client.send(req);

    auto close_fd = [&] {
      if (fd >= 0) ::close(fd);
      fd = -1;
    };
    if (range_bad) {
      // Bytes past a bad answer's start are not trusted; what was marked
      // before it stays.
      t.done.fetch_sub(got - marked);
      close_fd();
      return Outcome::range_not_honoured;
    }
    if (!res && !retry && !interrupted && http::kind_of(res.error()) == http::ErrorKind::kCancelled)
      interrupted = true;
    if (!interrupted && res && !retry && res->status == 206 && got == expected) {
      Status s = writer->flush();
      close_fd();
      if (s.ok()) {
        t.committer->push(task.index, task.start);
        return Outcome::completed;
      }
      retry = s.error();
    } else if (interrupted) {
      Status s = writer ? keep_received() : Status();
      close_fd();
      if (s.ok()) return Outcome::stopped;
      retry = s.error();
    } else {
      if (!retry) {
        if (!res) {
          retry = res.error();
        } else if (res->status == 408 || res->status == 429 || (res->status >= 500 && res->status <= 599)) {
          retry = http_status_error(res->status, res->reason, t.url);
        } else if (res->status != 206) {
          close_fd();
          return Outcome::range_not_honoured;
        } else {
          retry = Error(kTextSegmentShort);
        }
      }
      // What arrived before the failure is kept for the next attempt.
      if (writer && got > marked && !keep_received().ok()) got = marked;
      close_fd();
    }
    t.done.fetch_sub(got - marked);
    done += marked;
    if (marked > 0) {
      attempt = 0;
    } else {
      ++attempt;
    }
    // The last allowed attempt's failure is reported even when another
    // worker has meanwhile stopped the transfer: it is the real cause.
    if (attempt > t.settings.segment_retries) return *retry;
    if (t.halted()) return Outcome::stopped;
    if (marked == 0) nap(t, std::chrono::milliseconds(250) * (1u << (attempt - 1)));
  }
}

struct WorkerResult {
  bool ok = true;
  std::optional<Error> error;
};

WorkerResult worker_loop(SegmentedTransfer& t, const std::vector<SegmentTask>& tasks,
                         std::atomic<std::size_t>& next) {
  if (t.stop.load()) return {};
  for (;;) {
    if (t.probe()) return {};
    std::size_t i = next.fetch_add(1);
    if (i >= tasks.size()) return {};
    auto r = download_segment(t, tasks[i]);
    if (!r) {
      t.stop.store(true);
      return {true, std::move(r).error()};
    }
    switch (*r) {
      case Outcome::completed:
        if (t.stop.load()) return {};
        break;
      case Outcome::stopped:
        return {};
      case Outcome::range_not_honoured:
        t.stop.store(true);
        return {false, std::nullopt};
    }
  }
}

struct Verdict {
  bool good = false;
};

// One pass of segment workers over what the cache still lacks.
struct SegmentsRun {
  bool ok = true;         // false: the host did not honour a range
  bool paused = false;
  std::optional<Error> error;
  std::uint64_t already = 0;  // bytes the markers held at the start
  std::uint64_t done = 0;
  std::optional<std::string> hex;  // the whole file's digest, when complete
  bool changed = false;            // a segment came from another version
};

SegmentsRun run_segments(const http::Client& client, const std::string& url, const SegmentCache& c,
                         const DownloadSettings& settings, const CancelProbe& stop,
                         const DownloadProgress& progress, std::size_t connections,
                         const std::optional<std::string>& etag) {
  SegmentsRun out;
  const std::uint64_t total = c.total;
  auto plan = segment_plan_new(total, c.segment_mib);
  std::vector<SegmentTask> tasks;
  std::vector<bool> complete(plan.size(), false);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::uint64_t d = read_segment_marker(c.dir, plan[i].start, plan[i].end + 1);
    out.already += d;
    if (d < plan[i].length()) {
      tasks.push_back({i, plan[i].start, plan[i].end, total, d});
    } else {
      complete[i] = true;
    }
  }
  const std::size_t threads = std::min(tasks.size(), connections);

  OrderedHasher hasher(c.dir / "data", plan, complete);
  SegmentedTransfer t{client, url, c, settings, stop, {0}, {false}, nullptr, etag, {false}};
  t.done.store(out.already);
  SegmentCommitter committer(c.dir, hasher);
  t.committer = &committer;
  std::atomic<std::size_t> next{0};
  std::vector<WorkerResult> results(threads);
  std::vector<std::thread> workers;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = threads;
  for (std::size_t w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      results[w] = worker_loop(t, tasks, next);
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    while (running > 0) {
      lock.unlock();
      progress(t.done.load(), total);
      lock.lock();
      cv.wait_for(lock, 250ms, [&] { return running == 0; });
    }
  }
  for (auto& w : workers) w.join();
  // Even a paused transfer records its finished segments first.
  std::optional<Error> commit_error = committer.finish();
  for (auto& r : results) {
    if (r.error) {
      out.error = std::move(r.error);
    } else {
      out.ok = out.ok && r.ok;
    }
  }
  if (commit_error) out.error = std::move(commit_error);
  out.done = t.done.load();
  out.changed = t.changed.load();
  if (stop()) {
    hasher.finish();
    progress(out.done, total);
    out.paused = true;
    return out;
  }
  out.hex = hasher.finish();
  return out;
}

Result<bool> check_part(const fs::path& part, const std::string& sha256, std::uint64_t expected,
                        const std::optional<util::FileDigest>& streamed) {
  util::FileDigest d;
  if (streamed) {
    d = *streamed;
  } else {
    TX_ASSIGN_OR_RETURN(d, util::sha256_file(part));
  }
  return d.hex == sha256 && (expected == 0 || d.size == expected);
}

Status rename_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return system_error(ec, to);
  return {};
}

// What one URL's attempt ended in.
struct Attempt {
  std::optional<fs::path> done;
  std::optional<Error> fatal;   // ends the whole download
  std::optional<Error> failed;  // this URL only
};

Attempt fail_url(Error e) { return {std::nullopt, std::nullopt, std::move(e)}; }
Attempt fail_all(Error e) { return {std::nullopt, std::move(e), std::nullopt}; }

Attempt try_url(const http::Client& client, const std::string& url, const fs::path& target,
                const std::string& sha256, std::uint64_t expected, const DownloadSettings& settings,
                const CancelProbe& stop, const DownloadProgress& progress, bool small_or_serial) {
  if (stop()) return fail_all(Error(kTextPaused));
  const fs::path part = partial_file(target);
  const fs::path cache_dir = segments_folder(target);
  auto cache = check_segment_cache(cache_dir, expected);
  if (!cache) return fail_url(cache.error());

  bool part_existed = false;
  std::optional<util::FileDigest> digest;
  bool single = is_plain_file(part) || (!*cache && small_or_serial);

  if (!single) {
    auto probe = send_range_request(client, url, 0, 0, settings.connect_timeout_secs);
    std::optional<ContentRange> range;
    if (probe && probe->status == 206) range = check_range_response(probe->headers);
    if (!range || range->first != 0 || range->last != 0) {
      single = true;
    } else {
      const std::uint64_t total = range->total;
      if (expected != 0 && total != expected) return fail_url(Error(kTextSizeMismatch));
      if (!*cache && total < settings.min_parallel_mib * kMiB) {
        single = true;
      } else {
        if (total > kMaxDownloadBytes) return fail_url(Error(kTextTooBig));
        if (stop()) return fail_url(Error(kTextPaused));
        auto prepared = prepare_segment_cache(part, total, settings.segment_mib);
        if (!prepared) return fail_url(prepared.error());
        const SegmentCache& c = *prepared;

        std::size_t k = settings.parallel ? settings.max_connections : 1;
        if (total < 256 * kMiB) k = std::min<std::size_t>(k, 4);
        const auto etag = probe->headers.get("ETag");
        SegmentsRun run =
            run_segments(client, url, c, settings, stop, progress, std::max<std::size_t>(k, 1), etag);
        const std::uint64_t from_before = run.already;
        if (run.error && run.ok && !run.paused && k > 1) {
          // Segments kept failing over several connections (a host that
          // drops parallel ones): what is left goes over one, keeping every
          // byte received so far.
          const bool changed = run.changed;
          run = run_segments(client, url, c, settings, stop, progress, 1, etag);
          run.changed = run.changed || changed;
        }
        if (run.paused) return fail_url(Error(kTextPaused));
        // A worker's own failure is the answer, even when another worker
        // saw a range it could not use.
        if (run.error) return fail_url(std::move(*run.error));
        if (run.ok) {
          if (run.done != total) return fail_url(Error(kTextSegmentsMissing));
          if (auto s = rename_over(c.dir / "data", part); !s.ok()) return fail_url(s.error());
          if (auto s = remove_segment_cache(c.dir); !s.ok()) return fail_url(s.error());
          progress(total, total);
          // Only bytes from an earlier run or another version of the file
          // can be stale; a fresh, consistent transfer that fails its
          // digest is not fetched again from this source.
          part_existed = from_before > 0 || run.changed;
          if (run.hex) digest = util::FileDigest{*run.hex, total};
        } else {
          if (auto s = fold_segment_cache(c, part); !s.ok()) return fail_url(s.error());
          single = true;
        }
      }
    }
  }

  if (single) {
    if (auto s = prepare_single_stream(part, expected); !s.ok()) return fail_url(s.error());
    part_existed = is_plain_file(part);
    util::FileDigest d;
    if (auto s = resumable_download(client, url, part, expected, stop, progress, &d); !s.ok())
      return fail_url(s.error());
    digest = d;
  }

  auto good = check_part(part, sha256, expected, digest);
  if (!good) return fail_url(good.error());
  if (!*good && part_existed) {
    std::error_code ec;
    fs::remove(part, ec);
    if (ec) return fail_url(system_error(ec, part));
    progress(0, expected);
    util::FileDigest d;
    if (auto s = resumable_download(client, url, part, expected, stop, progress, &d); !s.ok())
      return fail_url(s.error());
    good = check_part(part, sha256, expected, d);
    if (!good) return fail_url(good.error());
  }
  if (*good) {
    if (auto s = rename_over(part, target); !s.ok()) return fail_all(s.error());
    return {target, std::nullopt, std::nullopt};
  }
  fs::path bad = with_extension(part, "bad-" + util::uuid_v4());
  if (auto s = rename_over(part, bad); !s.ok()) return fail_all(s.error());
  prune_bad_copies(target, bad);
  return fail_url(Error(kTextDigestMismatch));
}

}  // namespace

std::optional<ContentRange> check_range_response(const http::Headers& headers) {
  auto v = headers.get("Content-Range");
  if (!v || v->size() < 6 || v->rfind("bytes ", 0) != 0) return std::nullopt;
  for (unsigned char c : *v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  std::string_view rest = std::string_view(*v).substr(6);
  auto dash = rest.find('-');
  auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_plus_decimal(rest.substr(0, dash));
  auto last = parse_plus_decimal(rest.substr(dash + 1, slash - dash - 1));
  auto total = parse_plus_decimal(rest.substr(slash + 1));
  if (!first || !last || !total || *last < *first || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

Result<http::Response> send_range_request(const http::Client& client, const std::string& url,
                                          std::uint64_t first, std::uint64_t last,
                                          std::uint16_t timeout_secs) {
  http::Request req;
  req.url = url;
  req.headers.add("Accept-Encoding", "identity");
  req.headers.add("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  req.total_timeout = std::chrono::seconds(timeout_secs);
  // A probe needs the headers only; a server that ignores the range would
  // otherwise stream the whole file here.
  req.max_body_bytes = last - first + 1;
  req.max_error_body_bytes = 64 * 1024;
  http::Response head;
  req.sink = http::CallbackSink{[&head](int status, const http::Headers& headers) -> Status {
                                  head.status = status;
                                  head.headers = headers;
                                  return status == 206 ? Status() : Status(Error("not a range answer"));
                                },
                                nullptr};
  auto res = client.send(req);
  if (res) return res;
  if (head.status != 0) return head;
  return res;
}

void prune_bad_copies(const fs::path& target, const fs::path& keep) {
  const std::string prefix = target.stem().string() + ".bad-";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    std::string name = p.filename().string();
    if (name.rfind(prefix, 0) != 0 || !util::is_uuid_text(name.substr(prefix.size()))) continue;
    if (p == keep || !is_plain_file(p)) continue;
    std::error_code rm;
    fs::remove(p, rm);
  }
}

Result<fs::path> segmented_download(const http::Client& client, const std::vector<std::string>& sources,
                                    const fs::path& target, const std::string& sha256,
                                    std::uint64_t expected_size, const DownloadSettings& settings,
                                    const CancelProbe& stop, const DownloadProgress& progress) {
  platform::FileLock lock;
  for (;;) {
    auto got = platform::try_lock_file(download_lock_file(target));
    if (got.ok()) {
      lock = std::move(got.lock);
      break;
    }
    if (got.outcome != platform::LockOutcome::held)
      return Error("无法锁定下载文件").because(got.cause);
    if (stop()) return Error(kTextPaused);
    std::this_thread::sleep_for(150ms);
  }

  if (is_plain_file(target)) {
    TX_ASSIGN_OR_RETURN(auto d, util::sha256_file(target));
    if (d.hex != sha256) return Error(kTextCachedFileBad);
    progress(d.size, d.size);
    return target;
  }
  auto urls = candidate_source_urls(sources);
  if (urls.empty()) return Error(kTextNoSource);
  const bool small_or_serial =
      !settings.parallel || (expected_size != 0 && expected_size < settings.min_parallel_mib * kMiB);
  std::optional<Error> last;
  for (const auto& url : urls) {
    Attempt a = try_url(client, url, target, sha256, expected_size, settings, stop, progress, small_or_serial);
    if (a.done) return *a.done;
    if (a.fatal) return *a.fatal;
    last = std::move(a.failed);
  }
  return *last;
}

}  // namespace tessarix::studio
