// The "ipc" scheme, the command endpoint the bridge posts to, and the
// framework's own event and window commands.
#include "platform/desktop/gtk_app.h"

#include <atomic>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "platform/desktop/command_args.h"
#include "platform/desktop/page_origin.h"

namespace tessarix::platform::desktop {

namespace {

// Commands carry small JSON records; anything larger is refused unread.
constexpr size_t kMaxIpcBody = 16u << 20;

std::string too_deep_text(const std::string& command, const Error& why) {
  return tessarix::json::too_deep_text() + "，命令 " + command + " 未执行: " + why.text();
}

class SchemeReply final : public Reply {
 public:
  SchemeReply(App& app, WebKitURISchemeRequest* req) : app_(app), req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
  ~SchemeReply() override {
    // A call nobody answered must still settle the page's promise.
    if (!done_.exchange(true)) send(500, json::OrderedValue("Command was not answered"));
    else if (req_) g_object_unref(req_);
  }
  void resolve(json::OrderedValue v) override {
    if (!done_.exchange(true)) send(200, std::move(v));
  }
  void reject(const json::OrderedValue& v) override {
    if (!done_.exchange(true)) send(400, v);
  }

 private:
  void send(int status, json::OrderedValue v) {
    GBytes* body = nullptr;
    if (tessarix::json::raw_json_text(v)) {
      // A reply written as text earlier (json::raw_json) is its own body.
      auto* bytes = new std::vector<std::uint8_t>(std::move(static_cast<std::vector<std::uint8_t>&>(v.get_binary())));
      body = g_bytes_new_with_free_func(
          bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
    } else {
      std::string text;
      try {
        // Our writer, not dump(): replies may hold texts written earlier
        // (json::raw_json), and a stray byte does not turn one into an error.
        text = tessarix::json::write(v);
      } catch (const std::exception& e) {
        status = 400;
        text = json::Value(e.what()).dump(-1, ' ', false, json::Value::error_handler_t::replace);
      }
      body = g_bytes_new(text.data(), text.size());
    }
    WebKitURISchemeRequest* req = req_;
    req_ = nullptr;
    auto deliver = [req, status, body]() {
      finish_gbytes(req, status, "application/json", body,
                    {{"Access-Control-Allow-Origin", kAppOrigin}, {"Cache-Control", "no-store"}});
      g_object_unref(req);
      g_bytes_unref(body);
    };
    if (!app_.run_on_main_thread(std::move(deliver))) {
      g_object_unref(req);
      g_bytes_unref(body);
    }
  }
  App& app_;
  WebKitURISchemeRequest* req_;
  std::atomic<bool> done_{false};
};

}  // namespace

std::string GtkApp::label_of(WebKitURISchemeRequest* req) {
  WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req);
  const char* l = v ? static_cast<const char*>(g_object_get_data(G_OBJECT(v), "tx-label")) : nullptr;
  return l ? l : "";
}

void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (!method || std::string(method) != "POST" || !path || path[0] != '/')
    return fail(req, 405, "method not allowed");
  Invoke call;
  call.command = percent_decode(path + 1);
  call.window_label = label_of(req);
  call.reply = std::make_shared<SchemeReply>(*a, req);
  // Who is calling is settled before a byte of the body is read.
  auto origin = is_local_page(req) ? ExecutionContext::kLocal : ExecutionContext::kRemote;
  if (Status st = a->ctx_.authority.check(call.command, call.window_label, origin); !st.ok())
    return call.reply->reject(st.error().text());
  std::string body;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
    char buf[65536];
    gssize n;
    while ((n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr)) > 0) {
      if (body.size() + size_t(n) > kMaxIpcBody) {
        g_object_unref(in);
        return call.reply->reject("请求内容超过 " + std::to_string(kMaxIpcBody >> 20) + " MiB，已拒绝：Command " +
                                  call.command + " refused: the request is larger than " +
                                  std::to_string(kMaxIpcBody >> 20) + " MiB");
      }
      body.append(buf, size_t(n));
    }
    g_object_unref(in);
  }
  // Read with the depth limit of every outside document: a deeper one is
  // refused here, before anything walks it recursively.
  auto parsed = body.empty() ? Result<json::Value>(json::Value::object())
                             : tessarix::json::parse(body, tessarix::json::Duplicates::keep_last);
  if (parsed.ok()) {
    call.args = std::move(*parsed);
  } else if (tessarix::json::nested_too_deep(parsed.error())) {
    return call.reply->reject(too_deep_text(call.command, parsed.error()));
  } else {
    call.args = nullptr;
    call.raw = std::move(body);
  }
  a->dispatch(call);
}

void GtkApp::dispatch(Invoke& call) {
  const std::string& c = call.command;
  bool handled = false;
  if (c.rfind("plugin:", 0) == 0) {
    auto bar = c.find('|');
    std::string plugin = bar == std::string::npos ? "" : c.substr(7, bar - 7);
    std::string cmd = bar == std::string::npos ? "" : c.substr(bar + 1);
    if (plugin == "event") {
      handled = handle_event_module(call, cmd);
    } else if (plugin == "window") {
      handled = handle_window_module(call, cmd);
    } else {
      for (auto& p : b_.plugins_)
        if (p.name == plugin) handled = p.handle(*this, call);
    }
  } else if (b_.invoke_) {
    handled = b_.invoke_(*this, call);
  }
  if (!handled) call.reply->reject("Command " + c + " not found");
}

bool GtkApp::handle_event_module(Invoke& call, const std::string& cmd) {
  if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string()) {
    if (cmd == "listen" || cmd == "unlisten") {
      call.reply->reject(invalid_args_text("event", cmd));
      return true;
    }
    return false;
  }
  std::string event = call.args["event"];
  if (cmd == "listen") {
    // The handler is the page's callback id; anything else is refused
    // here rather than thrown on the UI thread.
    auto handler = call.args.find("handler");
    if (handler == call.args.end() || !handler->is_number_integer()) {
      call.reply->reject(invalid_args_text("handler", "listen"));
      return true;
    }
    listeners_[call.window_label].insert(event);
    call.reply->resolve(*handler);
    return true;
  }
  if (cmd == "unlisten") {
    call.reply->resolve(nullptr);
    return true;
  }
  if (cmd == "emit") {
    emit(event, call.args.value("payload", json::Value()));
    call.reply->resolve(nullptr);
    return true;
  }
  return false;
}

bool GtkApp::handle_window_module(Invoke& call, const std::string& cmd) {
  if (cmd != "set_theme") return false;
  json::Value theme = call.args.is_object() ? call.args.value("theme", json::Value()) : json::Value();
  if (!theme.is_null() && theme != "light" && theme != "dark") {
    call.reply->reject(invalid_args_text("theme", "set_theme"));
    return true;
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE,
               nullptr);
  call.reply->resolve(nullptr);
  // Pages follow the window's theme through this event.
  emit("window://theme-changed", theme.is_null() ? json::Value("light") : theme);
  return true;
}

}  // namespace tessarix::platform::desktop
