/*
 * Downloads one address into a file, continuing after the bytes already on disk, and turns
 * progress into transfer records or occasional percentage messages. The HTTP client calls start
 * with the headers and then data with each chunk; start settles the sizes and opens the file and
 * writer that data needs, so it must run first. Both share have, target, written and own with the
 * surrounding function. Whatever the writer took in is flushed even when the request fails, so a
 * later call can resume from it.
 */
#include "studio-core/downloads/resumable_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/errors/system_error.h"
#include "studio-core/downloads/segment_cache.h"
#include "studio-core/files/file_io.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {
namespace {

using Clock = std::chrono::steady_clock;


// Closes the descriptor on every way out of the download. A copy would close it twice, so keep it
// as one local.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Hashes the first `length` bytes of an open file.
Status hash_prefix(int fd, std::uint64_t length, util::Sha256& hash, const fs::path& path) {
  std::string buf(kDownloadBuffer, '\0');
  std::uint64_t at = 0;
  while (at < length) {
    // Caps the last read so that bytes beyond `length` never enter the hash.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - at));
    // Reads by position, so the file offset of the shared descriptor does not move.
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno_error(path);
    hash.update(buf.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

// Borrows the descriptor and the hash, so both must outlive the writer. `offset` is where the next
// byte lands in the file.
BufferedFileWriter::BufferedFileWriter(int fd, std::uint64_t offset, util::Sha256* hash)
    : fd_(fd), offset_(offset), hash_(hash) {
  buf_.reserve(kDownloadBuffer);
}

Status BufferedFileWriter::put(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t room = kDownloadBuffer - buf_.size();
    std::size_t n = std::min(room, bytes.size());
    buf_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    // Flushing as soon as the buffer is full leaves room for the next round, so a chunk larger
    // than the buffer is written in several pieces.
    if (buf_.size() == kDownloadBuffer) TX_TRY(flush());
  }
  return {};
}

// The offset, the hash and the buffer change only once the whole buffer is written. After a
// failure, a second flush therefore writes the same bytes to the same place and hashes nothing
// twice.
Status BufferedFileWriter::flush() {
  std::size_t at = 0;
  while (at < buf_.size()) {
    ssize_t n = ::pwrite(fd_, buf_.data() + at, buf_.size() - at, static_cast<off_t>(offset_ + at));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk.
    if (n <= 0) return tessarix::system_error("写入下载文件失败", n < 0 ? errno : ENOSPC);
    at += static_cast<std::size_t>(n);
  }
  if (hash_ != nullptr) hash_->update(buf_.data(), buf_.size());
#ifdef __linux__
  // Starts the write-back now, so the flush at the end waits only for the tail.
  if (!buf_.empty()) (void)::sync_file_range(fd_, static_cast<off_t>(offset_), static_cast<off_t>(buf_.size()), SYNC_FILE_RANGE_WRITE);
#endif
  offset_ += buf_.size();
  buf_.clear();
  return {};
}

Status BufferedFileWriter::flush_to_disk() {
  TX_TRY(flush());
  // Has to follow the flush, since it covers only bytes already handed to the kernel.
  if (::fdatasync(fd_) != 0) return tessarix::system_error("写入下载文件失败", errno);
  return {};
}

// Returns the first byte and the total: "bytes 100-199/200" gives 100 and 200. The end of the
// range is not looked at.
Result<std::pair<std::uint64_t, std::uint64_t>> read_resume_range(const http::Headers& headers) {
  auto v = headers.get("Content-Range");
  if (!v) return Error("续传缺少 Content-Range");
  // Unsigned, so bytes above 127 fail the upper bound instead of comparing as negative numbers.
  for (unsigned char c : *v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return Error("续传缺少 Content-Range");
  const Error bad("续传范围无效");
  if (v->size() < 6 || v->rfind("bytes ", 0) != 0) return bad;
  std::string_view rest = std::string_view(*v).substr(6);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad;
  std::string_view range = rest.substr(0, slash);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return bad;
  auto first = parse_plus_decimal(range.substr(0, dash));
  auto total = parse_plus_decimal(rest.substr(slash + 1));
  if (!first || !total) return bad;
  return std::make_pair(*first, *total);
}

// An `expected_size` of 0 means the size is not known beforehand. A null `digest` skips all
// hashing.
Status resumable_download(const http::Client& client, const std::string& url, const fs::path& path,
                          std::uint64_t expected_size, const CancelProbe& stop,
                          const DownloadProgress& progress, util::FileDigest* digest) {
  if (stop()) return Error(kTextPaused);
  std::uint64_t have = 0;
  {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A missing or unreadable file leaves `have` at 0, which means a download from the start.
    if (!ec) have = size;
  }
  if (expected_size != 0) {
    // The size alone decides that the file is complete: no request is sent and progress is not
    // called. A caller that needs to know the content must ask for the digest.
    if (have == expected_size) {
      if (digest != nullptr) {
        TX_ASSIGN_OR_RETURN(*digest, util::sha256_file(path));
      }
      return {};
    }
    // A file longer than expected cannot be a prefix of the wanted one, so it is started again and
    // truncated on opening.
    if (have > expected_size) have = 0;
  }

  http::Request plain;
  plain.url = url;
  // Byte counts and ranges must refer to the file itself, not to a compressed form of it.
  plain.headers.add("Accept-Encoding", "identity");
  plain.stop = stop;
  plain.max_error_body_bytes = 64 * 1024;

  std::uint64_t target = 0;
  Fd file;
  util::Sha256 hash;
  std::optional<BufferedFileWriter> writer;
  std::uint64_t written = 0;
  // One second in the past, so the first chunk is reported without waiting for the 400 ms
  // interval.
  auto last_report = Clock::now() - std::chrono::seconds(1);
  std::optional<Error> own;  // an error of ours, raised inside a callback
  auto fail = [&own](Error e) -> Status {
    own = e;
    return e;
  };

  auto start = [&](int status, const http::Headers& headers) -> Status {
    if (status == 206) {
      auto range = read_resume_range(headers);
      if (!range) return fail(range.error());
      // Another start would leave a gap or write bytes at the wrong offset: with 100 bytes on
      // disk, only a range from 100 fits.
      if (range->first != have) return fail(Error("服务器返回的续传起点与本地不一致"));
      target = range->second != 0 ? range->second : expected_size;
    } else if (status == 200) {
      // A 200 answer carries the whole file even when a range was asked for, so the local bytes
      // are given up.
      have = 0;
      auto cl = headers.get("Content-Length");
      std::optional<std::uint64_t> length = cl ? parse_plus_decimal(*cl) : std::nullopt;
      target = length && *length != 0 ? *length : expected_size;
    } else {
      own = Error("不支持的下载响应 " + std::to_string(status) + " " +
                  std::string(http::reason_phrase(status)));
      return *own;
    }
    if (target > kMaxDownloadBytes) return fail(Error(kTextTooBig));
    // These checks come before the file is opened, so a refused answer leaves the earlier bytes
    // untouched.
    if (expected_size != 0 && expected_size != target) return fail(Error(kTextSizeMismatch));
    if (target != 0) {
      fs::path dir = path.parent_path();
      if (dir.empty()) return fail(Error(kTextBadCacheDir));
      auto free = free_space(dir);
      if (!free) return fail(free.error());
      // Only the missing part needs space: 1000 bytes with 400 present need 600. The comparison
      // keeps the unsigned subtraction from wrapping.
      if (*free < (target > have ? target - have : 0)) return fail(Error(kTextNoSpace));
    }
    // Truncates only when starting from zero. Reading is needed too, as hash_prefix uses the same
    // descriptor.
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (have > 0 ? 0 : O_TRUNC), 0644);
    if (file.fd < 0) return fail(errno_error(path));
    // No hash state is kept between calls, so the bytes on disk are hashed again before new ones
    // are added.
    if (digest != nullptr && have > 0) {
      if (auto s = hash_prefix(file.fd, have, hash, path); !s.ok()) return fail(s.error());
    }
    writer.emplace(file.fd, have, digest != nullptr ? &hash : nullptr);
    written = have;
    if (stop()) return fail(Error(kTextPaused));
    return {};
  };
  auto data = [&](std::string_view chunk) -> Status {
    const std::uint64_t limit = target != 0 ? target : kMaxDownloadBytes;
    // Checked before the write, so the file never grows past the announced size, or past the
    // general limit when no size is known.
    if (written + chunk.size() > limit) return fail(Error(kTextTooBig));
    if (auto s = writer->put(chunk); !s.ok()) return fail(s.error());
    written += chunk.size();
    auto now = Clock::now();
    if (now - last_report > std::chrono::milliseconds(400)) {
      progress(written, target);
      last_report = now;
    }
    // Comes after the chunk is stored, so a pause does not lose it.
    if (stop()) return fail(Error(kTextPaused));
    return {};
  };

  // Takes the request by value, so `plain` can be sent again. Both attempts use the same shared
  // state.
  auto send = [&](http::Request req) {
    req.sink = http::CallbackSink{start, data};
    return client.send(req);
  };
  Result<http::Response> res = Error("");
  if (have == 0) {
    res = send(plain);
  } else {
    http::Request ranged = plain;
    ranged.headers.add("Range", "bytes=" + std::to_string(have) + "-");
    res = send(ranged);
    // The server would not serve the range. Asking once more without it can bring a 200, which
    // restarts the file from zero.
    if (res && (res->status == 400 || res->status == 403 || res->status == 405 || res->status == 416))
      res = send(plain);
  }

  // Bytes already received are good bytes: they stay for the next attempt.
  Status flushed = writer ? writer->flush_to_disk() : Status();
  if (!res) {
    // An error from a callback also ends the request, so it is returned ahead of the client's own
    // error.
    if (own) return *own;
    if (http::kind_of(res.error()) == http::ErrorKind::kCancelled) return Error(kTextPaused);
    return res.error();
  }
  if (res->status >= 400 && res->status <= 599) return http_status_error(res->status, res->reason, url);
  if (res->status != 200 && res->status != 206) {
    return Error("不支持的下载响应 " + std::to_string(res->status) + " " +
                 std::string(http::reason_phrase(res->status)));
  }
  if (!flushed.ok()) return flushed;
  if (!writer) {
    // An empty body: the callbacks saw the headers only.
    TX_TRY(start(res->status, res->headers));
    TX_TRY(writer->flush_to_disk());
  }
  progress(written, target);
  // The short file stays on disk, and the next call resumes it.
  if (target != 0 && written != target) return Error(kTextIncomplete);
  // Must come after the flush, which feeds the last buffered bytes to the hash. `written` includes
  // the resumed bytes.
  if (digest != nullptr) *digest = {hash.finish_hex(), written};
  return {};
}

// The store is held by reference and must outlive the reporter. The record is a template that each
// report copies and fills in.
DownloadProgressReporter::DownloadProgressReporter(StudioStore& store, Transfer record,
                                                   std::function<Clock::time_point()> now)
    : store_(store), record_(std::move(record)), now_(std::move(now)) {}

void DownloadProgressReporter::operator()(std::uint64_t done, std::uint64_t size) {
  auto now = now_();
  // A count that goes down means the download started over. A new sample begins, because the
  // unsigned difference below would wrap.
  if (!at_ || done < sampled_) {
    at_ = now;
    sampled_ = done;
    speed_ = 0;
  } else if (now - *at_ >= std::chrono::seconds(1)) {
    // Speed is averaged over at least one second: 4,000,000 bytes more after 2 seconds give
    // 2,000,000 per second. Reports in between repeat the last value.
    double secs = std::chrono::duration<double>(now - *at_).count();
    double rate = static_cast<double>(done - sampled_) / secs;
    // Converting a double beyond the 64-bit range is undefined, so rates near 2^64, about 1.84e19,
    // are capped first.
    speed_ = rate >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rate);
    at_ = now;
    sampled_ = done;
  }
  Transfer t = record_;
  // With an unknown size of 0 this is never true, so the message stays on downloading.
  bool finishing = size != 0 && done == size;
  t.message = finishing ? "正在校验或安装" : "正在下载";
  t.bytes = done;
  t.total = size;
  t.bytes_per_second = finishing ? 0 : speed_;
  (void)put_transfer(store_, t);
}

void PercentReporter::operator()(std::uint64_t done, std::uint64_t size) {
  // Caps the product instead of letting it wrap for huge counts.
  std::uint64_t scaled = done > std::numeric_limits<std::uint64_t>::max() / 100
                             ? std::numeric_limits<std::uint64_t>::max()
                             : done * 100;
  std::uint64_t percent = scaled / (size == 0 ? 1 : size);
  // Reports only after a gain of 20 points: after 23 the next message comes at 43 or later. A
  // lower percentage counts as no gain, so a restarted download stays silent until it passes the
  // old mark by 20.
  if ((percent > last_ ? percent - last_ : 0) < 20) return;
  last_ = percent;
  (void)sink_(label_ + " 下载进度 " + std::to_string(percent) + "%");
}

}  // namespace tessarix::studio
