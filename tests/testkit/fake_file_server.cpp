/*
 * Serves a made-up file of a chosen size over HTTP, with byte ranges and faults on request,
 * without storing the content. Blocks are computed from the seed, the version and the block
 * number, so replies, bytes() and sha256() agree. A request settles its version and faults under
 * the lock, then sends its body without it. Raising the version changes both the content and the
 * ETag. The handler reaches the shared state through a weak pointer, and the destructor raises the
 * stop flag before it stops the server.
 */
#include "tests/testkit/fake_file_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/util/sha256.h"

namespace tessarix::testkit {
namespace {

// Must stay a multiple of 8, because block() fills its buffer eight bytes at a time.
constexpr std::size_t kBlock = 64 * 1024;

// Scrambles a 64-bit value so that neighbouring inputs look unrelated. Its steps can be undone, so
// different inputs give different results; unsigned overflow simply wraps.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::optional<std::uint64_t> number(std::string_view t) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be one number: an empty text, "12x", "-1" and a value too large for 64
  // bits are all refused.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The mutex guards version, faults, digests, served and range_requests. The size and seed are set
// before the route exists and then stay fixed; stopping and sent are atomic because the sending
// loop uses them without the lock.
struct FakeFileServer::State {
  std::uint64_t size = 0;
  std::uint32_t seed = 1;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sent{0};
  mutable std::mutex mu;
  std::uint32_t version = 0;
  FileFaults faults;
  std::map<std::uint32_t, std::string> digests;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> served;
  int range_requests = 0;

  // The 64 KiB block `index` of a version.
  void block(std::uint32_t v, std::uint64_t index, char* out) const {
    // The seed fills the upper 32 bits and the version the lower ones, so seed 1 and version 2
    // give 0x100000002 and no two pairs collide.
    std::uint64_t key = mix((static_cast<std::uint64_t>(seed) << 32) ^ v) ^ mix(index);
    for (std::size_t i = 0; i < kBlock; i += 8) {
      key = mix(key + i);
      std::memcpy(out + i, &key, 8);
    }
  }

  std::string bytes(std::uint32_t v, std::uint64_t offset, std::uint64_t length) const {
    std::string out;
    out.reserve(length);
    std::string b(kBlock, '\0');
    while (length > 0) {
      std::uint64_t index = offset / kBlock;
      std::size_t within = offset % kBlock;
      block(v, index, b.data());
      // Takes what is left of the current block or of the request, whichever is less: 10 bytes
      // from offset 65,530 are 6 from block 0 and then 4 from block 1.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock - within, length));
      out.append(b, within, n);
      offset += n;
      length -= n;
    }
    return out;
  }
};

FakeFileServer::FakeFileServer(std::uint64_t size, std::uint32_t seed)
    : size_(size), state_(std::make_shared<State>()) {
  state_->size = size;
  state_->seed = seed;
  // The handler does not keep the state alive by itself; it locks the pointer for one request and
  // returns without a reply if the state is gone.
  std::weak_ptr<State> weak = state_;
  http_.route_raw("*", Match::prefix("/files/"), [weak](const RecordedRequest& req, RawConnection& conn) {
    auto s = weak.lock();
    if (!s) return;
    const std::uint64_t size = s->size;
    std::uint32_t version;
    FileFaults f;
    bool stall = false, reset = false, wrong = false, fail = false, whole = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    if (auto h = req.header("Range"); h && h->rfind("bytes=", 0) == 0) {
      std::string_view spec = std::string_view(*h).substr(6);
      auto dash = spec.find('-');
      if (dash != std::string_view::npos) {
        auto first = number(spec.substr(0, dash));
        // With a size of 1000, "900-" and "900-5000" both become 900 to 999. A start at 1000, a
        // suffix such as "-500" or a list of ranges leaves range empty, which leads to the 416
        // reply below.
        auto last = dash + 1 < spec.size() ? number(spec.substr(dash + 1)) : std::optional<std::uint64_t>(size - 1);
        if (first && last && *first <= *last && *first < size) range = {{*first, std::min(*last, size - 1)}};
      }
    }
    {
      std::lock_guard lock(s->mu);
      // Copied before the counters go down, so f shows the settings as this request found them.
      f = s->faults;
      version = s->version;
      // Holds the counted faults back: with after_requests 2 and fail_5xx 1, two GETs pass and the
      // third gets the 503.
      if (req.method == "GET" && s->faults.after_requests > 0) {
        --s->faults.after_requests;
      } else if (req.method == "GET") {
        // A GET takes at most one of these faults, in this order, and uses up only that counter:
        // one failure and one stall hit two GETs in turn.
        if (s->faults.fail_5xx > 0) fail = s->faults.fail_5xx-- > 0;
        if (!fail && s->faults.stall_mid_body > 0) stall = s->faults.stall_mid_body-- > 0;
        if (!fail && !stall && s->faults.reset_mid_body > 0) reset = s->faults.reset_mid_body-- > 0;
        if (!fail && !stall && !reset && s->faults.wrong_length > 0) wrong = s->faults.wrong_length-- > 0;
      }
      if (req.method == "GET") {
        if (range) {
          ++s->range_requests;
          // With honour_ranges_first 2, the third range request gets the whole file with status
          // 200; a negative value turns this off.
          whole = f.ignore_ranges || (f.honour_ranges_first >= 0 && s->range_requests > f.honour_ranges_first);
        }
        // This reply keeps the version copied above, so the new content first shows in the next
        // request.
        if (s->faults.change_after > 0 && --s->faults.change_after == 0) ++s->version;
        // Logged before sending, so a body that is cut short still appears with its full range;
        // the sent counter tells how much got out.
        if (!fail && !f.redirect_to) s->served.push_back(range && !whole ? *range : std::pair<std::uint64_t, std::uint64_t>(0, size - 1));
      }
    }
    std::string etag = "\"v" + std::to_string(version) + "-" + std::to_string(size) + "\"";
    if (f.redirect_to) {
      conn.write("HTTP/1.1 302 Found\r\nLocation: " + *f.redirect_to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (fail) {
      conn.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
      return;
    }
    if (req.header("Range") && !range && !whole) {
      conn.write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::uint64_t first = 0, last = size - 1;
    std::string head;
    if (range && !whole) {
      first = range->first;
      last = range->second;
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
             std::to_string(last) + "/" + std::to_string(size) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    const std::uint64_t length = last - first + 1;
    head += "Accept-Ranges: bytes\r\nETag: " + etag + "\r\nContent-Type: application/octet-stream\r\n";
    // The wrong length promises one byte more than is sent, so the client sees the connection
    // close too early.
    head += "Content-Length: " + std::to_string(length + (wrong ? 1 : 0)) + "\r\nConnection: close\r\n\r\n";
    if (!conn.write(head) || req.method == "HEAD") return;

    // A stall or reset comes after half the body, rounded down: 101 bytes are cut at 50.
    const std::uint64_t cut = (stall || reset) ? length / 2 : length;
    const auto started = std::chrono::steady_clock::now();
    std::string chunk(kBlock, '\0');
    std::uint64_t at = first, sent = 0;
    while (sent < cut && !s->stopping.load()) {
      std::uint64_t index = at / kBlock;
      std::size_t within = at % kBlock;
      s->block(version, index, chunk.data());
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock - within, cut - sent));
      if (!conn.write(std::string_view(chunk).substr(within, n))) return;
      s->sent.fetch_add(n);
      at += n;
      sent += n;
      if (f.rate_per_connection > 0) {
        // The due time is counted from the start, so delays do not add up: at 65,536 bytes a
        // second, two blocks are due after 2 s.
        auto due = started + std::chrono::microseconds(sent * 1'000'000 / f.rate_per_connection);
        std::this_thread::sleep_until(due);
      }
    }
    if (stall) {
      while (!s->stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (reset) {
      // Takes the socket over from the connection, because it is closed by hand here.
      int fd = conn.release_fd();
      // Lingering for zero seconds makes close() send a reset instead of an orderly end, so the
      // client gets a connection error.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
    }
  });
}

FakeFileServer::~FakeFileServer() {
  // Must come before stop(): a stalled handler loops until it sees this flag.
  state_->stopping.store(true);
  http_.stop();
}

// The name does not affect the content; any path under /files/ gives the same file.
std::string FakeFileServer::url(const std::string& name) const { return http_.base_url() + "/files/" + name; }

// Hashes outside the lock so that requests can go on meanwhile. Two callers may both do the work,
// but they store the same digest for the same version.
std::string FakeFileServer::sha256() {
  std::uint32_t v;
  {
    std::lock_guard lock(state_->mu);
    v = state_->version;
    if (auto it = state_->digests.find(v); it != state_->digests.end()) return it->second;
  }
  util::Sha256 h;
  std::string b(kBlock, '\0');
  for (std::uint64_t at = 0; at < size_; at += kBlock) {
    state_->block(v, at / kBlock, b.data());
    // The last block is cut to the file's end: 100,000 bytes are hashed as 65,536 and then 34,464.
    h.update(b.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - at)));
  }
  std::string hex = h.finish_hex();
  std::lock_guard lock(state_->mu);
  state_->digests[v] = hex;
  return hex;
}

std::string FakeFileServer::bytes(std::uint64_t offset, std::uint64_t length) const {
  std::lock_guard lock(state_->mu);
  return state_->bytes(state_->version, offset, length);
}

void FakeFileServer::change_content() {
  std::lock_guard lock(state_->mu);
  // Replies already being sent keep the version they began with.
  ++state_->version;
}

void FakeFileServer::set_faults(FileFaults faults) {
  std::lock_guard lock(state_->mu);
  state_->faults = std::move(faults);
  // Starts the count again, so honour_ranges_first applies to the range requests that follow this
  // call.
  state_->range_requests = 0;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FakeFileServer::ranges_served() const {
  std::lock_guard lock(state_->mu);
  return state_->served;
}

std::uint64_t FakeFileServer::body_bytes_sent() const { return state_->sent.load(); }

// Clears only what was recorded; the version, the faults and the count of range requests stay.
void FakeFileServer::clear_log() {
  std::lock_guard lock(state_->mu);
  state_->served.clear();
  state_->sent.store(0);
}

}  // namespace tessarix::testkit
