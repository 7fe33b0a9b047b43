// The media API's five routes on the loopback server: the access check,
// the JSON replies and the streamed asset download. The work behind them
// lives in media/.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>  // before asio, which needs std::exchange

#include "core/http/web_url.h"
#include "src/local_api/exchange.h"
#include "src/local_api/media/catalogue.h"
#include "src/local_api/media/media_jobs.h"
#include "src/local_api/route_io.h"
#include "src/local_api/server.h"
#include "studio-core/jobs/result_files.h"

namespace tessarix::local_api {
namespace {

using net::awaitable;
// Routing starts with match, which turns the path into a route and its still encoded parameters,
// or declines it. serve_media then lets answer_before_body settle what it can: a reply from there
// ends the request, and no reply means an asset to stream or a job body still to read. The key is
// checked in that first stage, so no asset is opened and no submission body is read for a refused
// caller. Asset bytes go out in sendfile calls of at most kAssetChunk.
constexpr std::size_t kAssetChunk = 64 * 1024;

enum class MediaRoute { workflows, version, jobs, job, asset };

struct Matched {
  MediaRoute route;
  std::vector<std::string> params;
};

// Empty segments are kept, so "/v1/jobs/" gives "v1", "jobs" and "", and match can tell it from
// "/v1/jobs". A path without a leading slash gives none. The views point into `path` and are valid
// only as long as its text.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Matches on the number of segments and their literal words: "/v1/workflows/a/versions/2" has five
// and yields the parameters "a" and "2". Splitting comes before percent-decoding, so an encoded
// slash inside an id does not start a new segment. The parameters are copied because the coroutine
// that uses them must not depend on the request's text.
std::optional<Matched> match(std::string_view path) {
  auto s = segments(path);
  if (s.size() < 2 || s[0] != "v1") return std::nullopt;
  // An empty parameter matches no route, so "/v1/jobs/" is left to the router's 404 and is not
  // looked up as a job with an empty id.
  auto param = [](std::string_view v) { return !v.empty(); };
  if (s.size() == 2 && s[1] == "workflows") return Matched{MediaRoute::workflows, {}};
  if (s.size() == 2 && s[1] == "jobs") return Matched{MediaRoute::jobs, {}};
  if (s.size() == 3 && s[1] == "jobs" && param(s[2])) return Matched{MediaRoute::job, {std::string(s[2])}};
  if (s.size() == 3 && s[1] == "assets" && param(s[2])) return Matched{MediaRoute::asset, {std::string(s[2])}};
  if (s.size() == 5 && s[1] == "workflows" && s[3] == "versions" && param(s[2]) && param(s[4]))
    return Matched{MediaRoute::version, {std::string(s[2]), std::string(s[4])}};
  return std::nullopt;
}

http::response<http::string_body> media_reply(std::uint16_t status, const json::Value& value) {
  return json_reply(static_cast<http::status>(status), json::write(value));
}
http::response<http::string_body> media_reply(const MediaApiError& e) {
  return json_reply(static_cast<http::status>(e.status), error_body(e.issue));
}

// Copies the value, so it can be kept in a JobSubmission without pointing into the request.
std::optional<std::string> header(const http::request<http::empty_body>& req, auto name) {
  auto value = header_of(req, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The bearer key of the Authorization header only; the stop state first.
std::optional<MediaApiError> check_media_api_access(const KeyChannel& keys, const http::request<http::empty_body>& req) {
  // Kept in a local because the token is only a view and may point into this string while the keys
  // are compared.
  auto authorization = header(req, http::field::authorization);
  std::optional<std::string_view> token = authorization ? bearer_token(*authorization) : std::nullopt;
  // The callback gets a null pointer once the channel has stopped, which answers 503; a wrong key
  // answers 401.
  return keys.read([&](const std::string* key) -> std::optional<MediaApiError> {
    if (!key) return MediaApiError{503, job_issue("SERVICE_UNAVAILABLE", "本地 API 服务已停止", true)};
    // The empty-key test comes first: with no key set every caller is refused, even one that sends
    // an empty token.
    if (key->empty() || !token || !keys_equal(*token, *key))
      return MediaApiError{401, job_issue("UNAUTHENTICATED", "API Key 无效或缺失")};
    return std::nullopt;
  });
}

// Folds a result into one reply: an error brings its own status, and a value is written with
// `status`, 200 unless given.
template <class T>
http::response<http::string_body> reply_of(std::variant<T, MediaApiError> result, std::uint16_t status = 200) {
  if (auto* error = std::get_if<MediaApiError>(&result)) return media_reply(*error);
  return media_reply(status, std::get<T>(result));
}

std::string base_address(const ServerCore& core) { return "http://127.0.0.1:" + std::to_string(core.router->port); }

// Closes the descriptor however the coroutine ends, including when its frame is destroyed during a
// wait. Keep one per descriptor, since a copy would close the same number twice.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// What an asset download answers before its body: the opened file and its
// type, or the error reply.
struct AssetStart {
  // On success the caller owns this descriptor and must close it; with `error` set it is -1 and
  // there is nothing to close.
  int fd = -1;
  std::uint64_t size = 0;
  std::string content_type = {};
  std::optional<MediaApiError> error = std::nullopt;
};

// An asset id is the ticket's id, a colon and the rest. For "ab12:0" the ticket "ab12" is loaded,
// while resolve_job_asset gets the whole id. The ticket is needed for its model, which decides the
// types that may be served.
AssetStart open_asset(ServerCore& core, const std::string& id) {
  AssetStart a;
  auto colon = id.find(':');
  if (colon == std::string::npos) return {.fd = -1, .size = 0, .content_type = {}, .error = not_found()};
  auto ticket = load_ticket(core.router->studio->store(), id.substr(0, colon));
  // A store that fails is an internal error; a ticket that is simply absent, tested next, is a
  // 404.
  if (!ticket.ok()) return {.fd = -1, .size = 0, .content_type = {}, .error = internal_error()};
  if (!*ticket) return {.fd = -1, .size = 0, .content_type = {}, .error = not_found()};
  auto asset = studio::resolve_job_asset(*core.router->studio, id);
  if (!asset.ok()) return {.fd = -1, .size = 0, .content_type = {}, .error = not_found()};
  // This model's tickets serve only images and the others only audio. Any other pairing leaves
  // content_type empty, which the check below turns into a 404.
  if ((*ticket)->model == "ideogram-46-dev") {
    if (asset->kind == "image") a.content_type = "image/png";
  } else if (asset->kind == "audio") {
    if (auto audio = output_audio_description(*asset)) {
      a.content_type = audio->first == studio::AudioFormat::mp3   ? "audio/mpeg"
                       : audio->first == studio::AudioFormat::wav ? "audio/wav"
                                                                  : "audio/flac";
    }
  }
  if (a.content_type.empty()) return {.fd = -1, .size = 0, .content_type = {}, .error = not_found()};
  // O_NOFOLLOW makes the open fail if the last component is a symlink by now, and that answers as
  // an internal error. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  a.fd = ::open(asset->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // the path is canonical
  if (a.fd < 0) return {.fd = -1, .size = 0, .content_type = {}, .error = internal_error()};
  struct stat st {};
  // The size is taken from the open descriptor, not the path, so it belongs to the file being sent
  // even if the path is replaced.
  if (::fstat(a.fd, &st) != 0) {
    ::close(a.fd);
    return {.fd = -1, .size = 0, .content_type = {}, .error = internal_error()};
  }
  a.size = static_cast<std::uint64_t>(st.st_size);
  return a;
}

// The asset's file, streamed in pieces of at most 64 KiB: nothing is read
// ahead or held in memory.
// Replies are built before each co_await: GCC 12 may destroy temporaries
// of an awaited expression twice.
awaitable<bool> serve_asset(ServerCore& core, Connection& c, const http::request<http::empty_body>& req,
                            const std::string& id) {
  AssetStart start = co_await run_blocking(core, [&core, &id] { return open_asset(core, id); });
  if (start.error) {
    auto reply = media_reply(*start.error);
    co_return co_await write_reply(c, req, std::move(reply));
  }
  // Takes ownership before the next wait or return, so each exit below closes the file.
  FileCloser file{start.fd};
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, start.content_type);
  // This length is a promise: once the header is out, a body that falls short can only be ended by
  // closing the connection, hence the false returns in the loop.
  head.content_length(start.size);
  head.set(http::field::cache_control, "no-store");
  // A request body that was not read would be taken for the next request, so the connection is
  // kept only when body_read is set.
  head.keep_alive(req.keep_alive() && c.body_read);
  beast::error_code ec;
  if (c.slot.dropped()) co_return false;
  http::response_serializer<http::empty_body> sr(head);
  {
    auto writing = c.slot.writing();
    c.stream.expires_after(server_limits().caller_io);
    co_await http::async_write_header(c.stream, sr, on_error(ec));
  }
  if (ec) co_return false;
  // HEAD gets the same headers, length included, but no body.
  if (req.method() == http::verb::head) co_return head.keep_alive();
  // The kernel copies each piece from the page cache to the socket;
  // while the caller's window is full the wait is bounded like any write.
  tcp::socket& socket = c.stream.socket();
  // sendfile works on the raw descriptor, outside asio. Without this mode a full socket could
  // block the whole thread instead of returning EAGAIN.
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  // sendfile advances this offset itself, so a retry or a partial send resumes at the right byte.
  off_t offset = 0;
  std::uint64_t left = start.size;
  while (left > 0) {
    // Capping at `left` keeps a file that has grown since fstat from exceeding the announced
    // length. If each call is fully accepted, 150000 bytes go out as 65536, 65536 and 18928.
    ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset, std::min<std::uint64_t>(kAssetChunk, left));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank or failed mid-way cuts the reply short.
    if (n == 0 || errno != EAGAIN) co_return false;
    // Each wait is one the caller leaves unread; any progress ends it.
    auto writing = c.slot.writing();
    // The stream's own timeout does not cover a wait on the raw socket, so this timer does. When
    // it expires it cancels the wait, which then ends with an error and closes the connection.
    net::steady_timer guard(socket.get_executor());
    guard.expires_after(server_limits().caller_io);
    guard.async_wait([&socket](beast::error_code e) {
      beast::error_code ignored;
      if (!e) socket.cancel(ignored);
    });
    co_await socket.async_wait(tcp::socket::wait_write, on_error(ec));
    // The cancelled timer's handler runs with an error and leaves the socket alone.
    guard.cancel();
    if (ec) co_return false;
  }
  co_return head.keep_alive();
}

// Everything but the asset and the body of a submission.
std::optional<http::response<http::string_body>> answer_before_body(ServerCore& core,
                                                                    const http::request<http::empty_body>& req,
                                                                    Matched& m) {
  http::verb method = req.method();
  const bool post_route = m.route == MediaRoute::jobs;
  const bool allowed = post_route ? method == http::verb::post
                                  : method == http::verb::get || method == http::verb::head;
  if (!allowed) {
    auto reply = empty_reply(http::status::method_not_allowed);
    reply.set(http::field::allow, post_route ? "POST" : "GET, HEAD");
    return reply;
  }
  // Decodes in place, because serve_media later passes the same parameter to serve_asset:
  // "ab12%3A0" becomes "ab12:0", with the colon open_asset looks for. Bytes that are not UTF-8
  // answer 400.
  for (std::string& p : m.params) {
    p = ::tessarix::http::percent_decode(p);
    if (!json::is_utf8(p)) return empty_reply(http::status::bad_request);
  }
  // Method and parameter errors are answered before this check; everything that touches the studio
  // comes after it.
  if (auto refused = check_media_api_access(core.router->keys, req)) return media_reply(*refused);
  studio::Studio& studio = *core.router->studio;
  switch (m.route) {
    case MediaRoute::workflows: return reply_of(list_media_models(studio));
    case MediaRoute::version: return reply_of(workflow_version_detail(studio, m.params[0], m.params[1]));
    case MediaRoute::job: return reply_of(get_media_job(studio, base_address(core), m.params[0]));
    case MediaRoute::asset: return std::nullopt;
    case MediaRoute::jobs: break;
  }
  // Only a submission gets here. Checking the type now refuses it before its body is read.
  if (!is_json_content_type(header(req, http::field::content_type)))
    return media_reply(MediaApiError{415, job_issue("UNSUPPORTED_MEDIA_TYPE", "请求体须为 application/json")});
  return std::nullopt;
}

// Each outcome other than ok must return before `s` is submitted, since its body is filled only by
// a complete read.
http::response<http::string_body> answer_submission(ServerCore& core, BodyRead read, const JobSubmission& s) {
  if (read == BodyRead::stopped)
    return media_reply(MediaApiError{503, job_issue("SERVICE_UNAVAILABLE", "本地 API 服务已停止", true)});
  // Broken chunk framing is a bad request like any other, not a large one.
  if (read == BodyRead::malformed)
    return media_reply(MediaApiError{400, job_issue("INVALID_REQUEST", "请求体的分块格式无效")});
  // Covers both too_large and unreadable.
  if (read != BodyRead::ok)
    return media_reply(MediaApiError{413, job_issue("REQUEST_TOO_LARGE", "请求体超过 256 KiB 或无法读取")});
  auto result = submit_media_job(core.router->studio, base_address(core), s);
  if (auto* error = std::get_if<MediaApiError>(&result)) return media_reply(*error);
  auto& ok = std::get<SubmissionReply>(result);
  return media_reply(ok.status, ok.job);
}

awaitable<bool> serve_media(ServerCore& core, Connection& c, RequestHead& head, Matched m) {
  // A copy, because read_request_body moves `head` away while the headers are still needed for the
  // idempotency key and the reply.
  const http::request<http::empty_body> req = head.get();
  auto before = co_await run_blocking(core, [&core, &req, &m] { return answer_before_body(core, req, m); });
  if (before) co_return co_await write_reply(c, req, std::move(*before));
  if (m.route == MediaRoute::asset) co_return co_await serve_asset(core, c, req, m.params[0]);
  JobSubmission submission;
  submission.idempotency_key = header(req, "Idempotency-Key");
  BodyRead read = co_await read_request_body(core, c, head, kMaxJobBody, submission.body);
  auto reply = co_await run_blocking(core, [&core, read, &submission] { return answer_submission(core, read, submission); });
  co_return co_await write_reply(c, req, std::move(reply));
}

}  // namespace

// Calling serve_media only creates the coroutine; it runs when the router awaits it, so `core`,
// `c` and `head` must live until then. An empty result means the path is not a media route.
std::optional<awaitable<bool>> route_media_request(ServerCore& core, Connection& c, RequestHead& head,
                                                   std::string_view path) {
  auto m = match(path);
  if (!m) return std::nullopt;
  return serve_media(core, c, head, std::move(*m));
}

}  // namespace tessarix::local_api
