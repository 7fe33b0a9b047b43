// The "tessarix" scheme (the embedded front end) and the "asset" scheme
// (local files inside the allowed scope).
#include "platform/desktop/gtk_app.h"

#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/util/random.h"
#include "platform/desktop/page_origin.h"

namespace tessarix::platform::desktop {

namespace {

// A page's scripts run only with this; it must not be guessable.
std::string random_nonce() { return util::random_alnum(32); }

std::string add_nonce_attributes(std::string html, const std::string& nonce) {
  for (const std::string tag : {"<script", "<style"}) {
    size_t pos = 0;
    while ((pos = html.find(tag, pos)) != std::string::npos) {
      size_t after = pos + tag.size();
      if (after < html.size() && (html[after] == ' ' || html[after] == '>')) {
        html.insert(after, " nonce=\"" + nonce + "\"");
      }
      pos = after;
    }
  }
  return html;
}

}  // namespace

void finish_stream(WebKitURISchemeRequest* req, int status, const std::string& mime, GInputStream* stream,
                   gssize length, const Headers& headers) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(resp, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void finish_gbytes(WebKitURISchemeRequest* req, int status, const std::string& mime, GBytes* bytes,
                   const Headers& headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_stream(req, status, mime, stream, gssize(g_bytes_get_size(bytes)), headers);
  g_object_unref(stream);
}

void finish_bytes(WebKitURISchemeRequest* req, int status, const std::string& mime, const std::string& body,
                  const Headers& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  finish_gbytes(req, status, mime, bytes, headers);
  g_bytes_unref(bytes);
}

void GtkApp::fail(WebKitURISchemeRequest* req, int status, const std::string& text) {
  finish_bytes(req, status, "text/plain", text, {});
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (!a->ctx_.assets) return fail(req, 404, "not found");
  std::string nonce = random_nonce();
  auto r = resolve_asset(*a->ctx_.assets, path ? path : "", a->ctx_.config.csp, nonce);
  if (!r) return fail(req, 404, "not found");
  Headers headers;
  if (r->csp) {
    headers.emplace_back("Content-Security-Policy", *r->csp);
    r->bytes = add_nonce_attributes(std::move(r->bytes), nonce);
  }
  finish_bytes(req, 200, r->mime, r->bytes, headers);
}

namespace {

// A file at most this large is read whole by the worker and handed over as
// bytes; a larger one (a video) is handed over as its open descriptor,
// which web content reads as a stream, never whole.
constexpr std::uint64_t kWholeAssetBytes = 8u << 20;

// One asset request's file as a worker found it: its bytes, its descriptor,
// or neither when the scope refused it or it could not be read.
struct AssetRead {
  const AssetScope* scope;
  std::string file;
  GBytes* bytes = nullptr;
  int fd = -1;
  gssize length = 0;
  ~AssetRead() {
    if (bytes) g_bytes_unref(bytes);
    if (fd >= 0) ::close(fd);
  }
};

GBytes* read_whole(int fd, std::uint64_t size) {
  auto* buffer = static_cast<char*>(g_malloc(size ? size : 1));
  std::uint64_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      g_free(buffer);
      return nullptr;
    }
    if (n == 0) break;  // shortened meanwhile: what is there
    got += std::uint64_t(n);
  }
  return g_bytes_new_take(buffer, got);
}

// On a worker: the scope's checks and the disk's wait stay off the main loop.
void read_asset(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* r = static_cast<AssetRead*>(data);
  if (auto opened = r->scope->open(r->file); opened.ok()) {
    r->length = gssize(opened->size());
    if (opened->size() <= kWholeAssetBytes) r->bytes = read_whole(opened->fd(), opened->size());
    else r->fd = opened->take_fd();
  }
  g_task_return_boolean(task, TRUE);
}

// Back on the main loop, which alone may finish the request.
void finish_asset(GObject*, GAsyncResult* result, gpointer request) {
  auto* req = static_cast<WebKitURISchemeRequest*>(request);
  auto* r = static_cast<AssetRead*>(g_task_get_task_data(G_TASK(result)));
  const Headers headers{{"Access-Control-Allow-Origin", kAppOrigin}};
  if (r->bytes) {
    finish_gbytes(req, 200, mime_for_path(r->file), r->bytes, headers);
  } else if (r->fd >= 0) {
    GInputStream* in = g_unix_input_stream_new(std::exchange(r->fd, -1), TRUE);
    finish_stream(req, 200, mime_for_path(r->file), in, r->length, headers);
    g_object_unref(in);
  } else {
    finish_bytes(req, 403, "text/plain", "forbidden", {});
  }
  g_object_unref(req);
}

}  // namespace

void GtkApp::on_asset_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  if (!is_local_page(req)) return fail(req, 403, "forbidden");
  const char* path = webkit_uri_scheme_request_get_path(req);
  // Opened and read on a worker, from the descriptor the scope opened and
  // checked: the name is never opened a second time. A page of pictures
  // asks for many at once; each would otherwise hold up the window.
  auto* r = new AssetRead{&a->scope_, percent_decode(path ? path : "")};
  GTask* task = g_task_new(nullptr, nullptr, finish_asset, g_object_ref(req));
  g_task_set_task_data(task, r, [](gpointer p) { delete static_cast<AssetRead*>(p); });
  g_task_run_in_thread(task, read_asset);
  g_object_unref(task);
}

// The request comes from one of the application's pages: the view shows
// one, and the request names no other origin.
bool GtkApp::is_local_page(WebKitURISchemeRequest* req) {
  WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req);
  const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
  if (!uri || !is_app_page(uri)) return false;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
  return !origin || is_app_origin(origin);
}

}  // namespace tessarix::platform::desktop
