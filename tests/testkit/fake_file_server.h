// A loopback file server for download tests: large generated files served
// with Range/206, HEAD and ETag, and faults switched on per test.
//
//   tessarix::testkit::FakeFileServer files(64 << 20);          // 64 MiB
//   files.set_faults({.rate_per_connection = 25'000'000});
//   download(files.url(), files.sha256());
//   EXPECT_EQ(files.ranges_served().size(), 5u);
//
// The bytes are a pure function of (seed, version, offset), so a file of
// any size costs no memory; change_content() makes a new version with new
// bytes and a new ETag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/testkit/fake_http_server.h"

namespace tessarix::testkit {

struct FileFaults {
  std::uint64_t rate_per_connection = 0;  // bytes per second; 0: as fast as possible
  int after_requests = 0;                 // the counted faults below start after N GETs
  int fail_5xx = 0;                       // the next N GETs answer 503
  int stall_mid_body = 0;                 // the next N bodies hang halfway
  int reset_mid_body = 0;                 // the next N bodies end halfway with a TCP reset
  int wrong_length = 0;                   // the next N announce one byte more than they send
  bool ignore_ranges = false;             // every range request gets 200 and the whole file
  int honour_ranges_first = -1;           // with >= 0: range requests after the first N get 200
  std::optional<std::string> redirect_to = std::nullopt;  // GET and HEAD answer 302 to this URL
  int change_after = 0;                   // the content changes after N more GETs
};

class FakeFileServer {
 public:
  explicit FakeFileServer(std::uint64_t size, std::uint32_t seed = 1);
  ~FakeFileServer();
  FakeFileServer(const FakeFileServer&) = delete;
  FakeFileServer& operator=(const FakeFileServer&) = delete;

  // base_url() + "/files/" + name; every name serves the same file.
  std::string url(const std::string& name = "file.bin") const;
  std::string base_url() const { return http_.base_url(); }
  std::uint64_t size() const { return size_; }
  // Of the current version (computed once per version).
  std::string sha256();
  std::string bytes(std::uint64_t offset, std::uint64_t length) const;
  void change_content();

  void set_faults(FileFaults faults);
  // Ranges of the GETs answered so far, as (first, last) of the bytes asked
  // for (the whole file for a request without a range).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_served() const;
  std::uint64_t body_bytes_sent() const;
  void clear_log();
  FakeHttpServer& http() { return http_; }

 private:
  struct State;
  std::uint64_t size_;
  std::shared_ptr<State> state_;
  FakeHttpServer http_;
};

}  // namespace tessarix::testkit
