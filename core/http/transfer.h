// One libcurl transfer: the callbacks that read its reply, the handle set
// up for one hop, the error it ended with. Shared by the client and the
// async client; nothing outside this folder includes it.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/fs/atomic_write.h"
#include "core/http/client.h"
#include "core/util/numbers.h"

namespace tessarix::http {

using Clock = std::chrono::steady_clock;

void global_init();
bool valid_header_part(std::string_view s);
using util::parse_u64;
std::string_view trim(std::string_view s);

// A failure of the client itself, with its kind set from its fixed text.
Error client_error(std::string_view text);

// A file the body could not be written to: the system's error number is
// the kind when there is one, so a full disk reads as one to every caller.
Error write_failure(int err, const std::string& path = "");

// One transfer (one hop of a redirect chain) and everything its callbacks
// need. Lives on send()'s stack.
struct Transfer {
  const Request* req = nullptr;
  std::uint64_t cap = 0;
  bool final_hop = true;  // false: a redirect we will follow, body discarded
  bool follow = false;
  // Both, when set, must let an address through before it is connected to.
  const AddressFilter* filters[2] = {nullptr, nullptr};
  bool address_refused = false;

  int status = 0;
  std::string reason;
  Headers headers;
  bool headers_done = false;
  std::optional<std::uint64_t> content_length;

  std::string body;
  std::uint64_t body_bytes = 0;
  bool to_file = false;
  int fd = -1;
  // File bytes written so far, and up to where write-back was started.
  std::uint64_t file_at = 0, synced_to = 0;

  // Why a callback stopped the transfer.
  std::optional<Error> stopped;
  bool too_large = false;
  bool cancelled = false;
  bool stalled = false;
  bool truncated_error_body = false;
  // A redirect's body grew past what is worth reading: the hop ends there.
  std::uint64_t discarded = 0;
  bool redirect_body_cut = false;
  Clock::time_point last_activity = Clock::now();

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  bool is_cancelled() const {
    return (req->cancel != nullptr && req->cancel->load()) || (req->stop && req->stop());
  }

  bool success_status() const { return status >= 200 && status <= 299; }

  bool on_header_line(std::string_view line) {
    const bool status_line = line.rfind("HTTP/", 0) == 0;
    if (status_line) {
      // A new status line: an interim 1xx or a new response; start over.
      headers = Headers();
      headers_done = false;
      content_length.reset();
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) return true;
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      status = static_cast<int>(parse_u64(rest.substr(0, std::min(sp2, rest.size()))).value_or(0));
      reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
    }
    // Interim replies (102 Processing, 103 Early Hints) are no progress: a
    // server that sends only those has stalled all the same.
    if (status >= 200) last_activity = Clock::now();
    if (status_line) return true;
    if (trim(line).empty()) {
      if (status >= 200 && !headers_done) {
        headers_done = true;
        return on_headers_done();
      }
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (iequals(name, "Content-Length")) content_length = parse_u64(value);
    headers.add(std::move(name), std::move(value));
    return true;
  }

  bool on_headers_done() {
    final_hop = !(follow && status >= 300 && status <= 399 && headers.has("Location"));
    if (!final_hop) return true;
    if (!success_status()) return true;
    if (content_length && *content_length > cap && req->method != "HEAD") {
      too_large = true;
      return false;
    }
    if (const auto* cb = std::get_if<CallbackSink>(&req->sink)) {
      if (cb->on_start) {
        Status s = cb->on_start(status, headers);
        if (!s.ok()) {
          stopped = std::move(s).error();
          return false;
        }
      }
    } else if (const auto* fs = std::get_if<FileSink>(&req->sink)) {
      return open_file(*fs);
    }
    return true;
  }

  bool open_file(const FileSink& fs) {
    std::uint64_t at = 0;
    if (fs.resume && req->range && status == 206) {
      auto cr = headers.get("Content-Range");
      std::optional<std::uint64_t> start;
      if (cr && cr->rfind("bytes ", 0) == 0) {
        std::string_view v(*cr);
        v.remove_prefix(6);
        start = parse_u64(trim(v.substr(0, v.find('-'))));
      }
      if (!start || *start != req->range->start) {
        stopped = client_error(kTextBadRange)
                      .because("Content-Range " + cr.value_or("missing") + ", asked from " +
                               std::to_string(req->range->start));
        return false;
      }
      at = *start;
    }
    fd = ::open(fs.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(at)) != 0 ||
        ::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
      const int err = errno;
      stopped = write_failure(err, fs.path.string());
      return false;
    }
    to_file = true;
    file_at = synced_to = at;
    return true;
  }

  bool on_body(const char* data, std::size_t n) {
    last_activity = Clock::now();
    if (is_cancelled()) {
      cancelled = true;
      return false;
    }
    if (!final_hop) {
      discarded += n;
      if (discarded <= kMaxRedirectBodyBytes) return true;
      redirect_body_cut = true;
      return false;
    }
    if (!success_status()) {
      // An error reply's body is kept for the caller, cut at the cap.
      const std::uint64_t limit = std::min(cap, req->max_error_body_bytes.value_or(cap));
      std::size_t room = body.size() < limit ? static_cast<std::size_t>(std::min<std::uint64_t>(limit - body.size(), n)) : 0;
      body.append(data, room);
      body_bytes += room;
      if (room < n) {
        truncated_error_body = true;
        return false;
      }
      return true;
    }
    if (body_bytes + n > cap) {
      too_large = true;
      return false;
    }
    body_bytes += n;
    if (to_file) {
      if (int err = tessarix::fs::write_fully(fd, {data, n})) {
        stopped = write_failure(err);
        return false;
      }
      file_at += n;
      // Write-back starts while the body streams, so the final fsync waits
      // only for the last piece instead of the whole file.
      constexpr std::uint64_t kWriteBackStep = 8u << 20;
      if (file_at - synced_to >= kWriteBackStep) {
        (void)::sync_file_range(fd, static_cast<off_t>(synced_to), static_cast<off_t>(file_at - synced_to),
                                SYNC_FILE_RANGE_WRITE);
        synced_to = file_at;
      }
    } else if (const auto* cb = std::get_if<CallbackSink>(&req->sink)) {
      if (cb->on_data) {
        Status s = cb->on_data(std::string_view(data, n));
        if (!s.ok()) {
          stopped = std::move(s).error();
          return false;
        }
      }
    } else {
      body.append(data, n);
    }
    if (req->progress) req->progress(body_bytes, content_length);
    return true;
  }

  Status finish_file() {
    if (fd < 0) return {};
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    fd = -1;
    if (rc != 0) return write_failure(e);
    return {};
  }
};

struct CurlDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

Error with_context(Error e, const std::string& method, const std::string& url, std::string detail);

// What a configured easy handle points into; lives as long as its transfer.
struct HopSetup {
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, CurlDeleter> list, pins, redirects;
  std::unique_ptr<curl_mime, CurlDeleter> mime;
};

// Sets up one hop on `c`. `url` and `method`/`body` may differ from the
// request's after a redirect.
Status configure_hop(const ClientOptions& opt, const Request& req, Transfer& t, const std::string& method,
                     const std::string& url, bool send_body, const Headers& headers, std::chrono::milliseconds total,
                     CURL* c, HopSetup& s);

// The outcome of a hop that ended with `result`.
Result<Response> hop_result(const Request& req, Transfer& t, CURLcode result, const std::string& method,
                            const std::string& url, CURL* c, const char* errbuf);

}  // namespace tessarix::http
