// The baseline windows of the desktop idle benchmark, each one WebKitGTK
// window of the desktop's size:
//
//   webkit_window                     a blank page: the least a window costs
//   webkit_window --poll              the blank page making two small requests
//                                     a second to the program, as the desktop's
//                                     page asks for the worker status and the
//                                     ComfyUI queue
//   webkit_window --poll --tick       the same, and each second it shows a new
//                                     text after the reads: the least a page
//                                     costs that shows an uptime to the second
//   webkit_window --app DIST --bridge BRIDGE_JS --answers ANSWERS_JSON
//                                     the built front end from DIST with the
//                                     desktop's page bridge, each command
//                                     answered from ANSWERS_JSON: the same page
//                                     in the same state, without the desktop
//   --no-compositing                  with any of them: the web view draws as
//                                     the desktop's does, without compositing
//
// ANSWERS_JSON is an object from command name to its result; `studio` calls
// are looked up as "studio:<action>". Commands not listed answer null.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json/value.h"

namespace {

struct Options {
  bool poll = false;
  bool tick = false;
  bool no_compositing = false;
  std::string app_dir;
  std::string bridge;
  tessarix::json::Value answers = tessarix::json::Value::object();
};
Options g_options;

void finish(WebKitURISchemeRequest* request, int status, const char* mime, std::string body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gssize(body.size()));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// bench://page/<status|queue> for --poll, bench://app/<file> for --app.
void on_bench(WebKitURISchemeRequest* request, gpointer) {
  std::string host = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (host.rfind("bench://page/", 0) == 0) {
    return finish(request, 200, "application/json", R"({"running":false,"state":"stopped","reachable":false})");
  }
  if (path.empty() || path == "/") path = "/index.html";
  std::string body;
  if (g_options.app_dir.empty() || path.find("..") != std::string::npos ||
      !read_file(g_options.app_dir + path, body)) {
    return finish(request, 404, "text/plain", "not found");
  }
  finish(request, 200, mime_of(path), std::move(body));
}

// ipc://localhost/<command>, as the desktop's bridge sends its commands.
void on_ipc(WebKitURISchemeRequest* request, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  gchar* decoded = g_uri_unescape_string(raw ? raw + 1 : "", nullptr);
  std::string command = decoded ? decoded : "";
  g_free(decoded);
  if (command == "studio") {
    std::string body;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char buf[4096];
      gssize n;
      while ((n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr)) > 0) body.append(buf, size_t(n));
      g_object_unref(in);
    }
    auto args = tessarix::json::Value::parse(body, nullptr, false);
    if (args.is_object() && args.contains("action") && args["action"].is_string()) {
      command += ":" + args["action"].get<std::string>();
    }
  }
  auto it = g_options.answers.find(command);
  finish(request, 200, "application/json", it == g_options.answers.end() ? "null" : it->dump());
}

const char kStatic[] = "<!doctype html><html><body><h1>Idle</h1><p>A static page.</p></body></html>";
const char kPolling[] =
    "<!doctype html><html><body><h1>Idle</h1><p>A static page.</p><script>"
    "setInterval(async () => {"
    "  const [a, b] = await Promise.all([fetch('bench://page/status'), fetch('bench://page/queue')]);"
    "  await a.json(); await b.json();"
    "}, 1000)</script></body></html>";

const char kPollingTick[] =
    "<!doctype html><html><body><h1>Idle</h1><p>A static page.</p><p>Up <span id=up>0</span> s</p><script>"
    "let up = 0;"
    "setInterval(async () => {"
    "  const [a, b] = await Promise.all([fetch('bench://page/status'), fetch('bench://page/queue')]);"
    "  await a.json(); await b.json();"
    "  document.getElementById('up').textContent = String(++up);"
    "}, 1000)</script></body></html>";

bool parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--poll") {
      g_options.poll = true;
    } else if (arg == "--tick") {
      g_options.tick = true;
    } else if (arg == "--no-compositing") {
      g_options.no_compositing = true;
    } else if (arg == "--app" || arg == "--bridge" || arg == "--answers") {
      const char* v = value();
      if (!v) return false;
      if (arg == "--app") g_options.app_dir = v;
      if (arg == "--bridge" && !read_file(v, g_options.bridge)) return false;
      if (arg == "--answers") {
        std::string text;
        if (!read_file(v, text)) return false;
        g_options.answers = tessarix::json::Value::parse(text, nullptr, false);
        if (!g_options.answers.is_object()) return false;
      }
    } else {
      return false;
    }
  }
  if (g_options.tick && !g_options.poll) return false;
  return g_options.app_dir.empty() == g_options.bridge.empty();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: webkit_window [--no-compositing] [--poll [--tick] | --app DIST --bridge BRIDGE_JS [--answers ANSWERS_JSON]]\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"bench", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "bench", on_bench, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!g_options.bridge.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(g_options.bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 860);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (g_options.no_compositing) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  if (!g_options.app_dir.empty()) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
  } else {
    const char* page = g_options.tick ? kPollingTick : g_options.poll ? kPolling : kStatic;
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "bench://page/");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
