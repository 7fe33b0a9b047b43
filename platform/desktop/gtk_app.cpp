// The desktop framework on GTK 3 + WebKitGTK 4.1 + ayatana-appindicator.
// Pages are served from three URI schemes: "tessarix" (the embedded front
// end), "asset" (local files inside the allowed scope) and "ipc" (the
// command endpoint the bridge posts to).
#include <gtk/gtk.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/util/random.h"
#include "platform/desktop/app.h"
#include "platform/desktop/picked_files.h"
#include "platform/desktop/bridge_script.h"
#include "platform/desktop/external.h"
#include "platform/desktop/page_origin.h"
#include "platform/desktop/tray_host.h"
#include "platform/desktop/web_view_env.h"

namespace tessarix::platform::desktop {
namespace {

// Commands carry small JSON records; anything larger is refused unread.
constexpr size_t kMaxIpcBody = 16u << 20;

std::string too_deep_text(const std::string& command, const Error& why) {
  return tessarix::json::too_deep_text() + "，命令 " + command + " 未执行: " + why.text();
}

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

using Headers = std::vector<std::pair<std::string, std::string>>;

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

class GtkApp;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}
  const std::string& label() const override { return label_; }
  void show() override {
    if (window_) gtk_widget_show_all(window_);
  }
  void hide() override {
    if (window_) gtk_widget_hide(window_);
  }
  void minimize() override {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
  }
  void unminimize() override {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void set_focus() override {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  Status set_size(double w, double h) override {
    if (!window_) return Error("窗口已关闭");
    pending_ = {int(w + 0.5), int(h + 0.5)};
    gtk_window_resize(GTK_WINDOW(window_), pending_->first, pending_->second);
    return ok_status();
  }
  Status center() override {
    if (!window_) return Error("窗口已关闭");
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return Error("没有显示器");
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    // A resize takes effect only when the window system answers it: centre
    // with the size asked for, not the one the window still has.
    int w = 0, h = 0;
    if (pending_)
      std::tie(w, h) = *pending_;
    else
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // Larger than the monitor: keep the title bar on it.
    int x = std::max(geo.x, geo.x + (geo.width - w) / 2), y = std::max(geo.y, geo.y + (geo.height - h) / 2);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    return ok_status();
  }
  Result<std::optional<Monitor>> current_monitor() const override {
    if (!window_) return Error("窗口已关闭");
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::optional<Monitor>();
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    double scale = gdk_monitor_get_scale_factor(m);
    return std::optional<Monitor>(Monitor{geo.width * scale, geo.height * scale, scale});
  }
  std::pair<double, double> size() const override {
    int w = 0, h = 0;
    if (window_) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return {double(w), double(h)};
  }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  void forget() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::optional<std::pair<int, int>> pending_;  // the size last asked for
};

class SchemeReply final : public Reply {
 public:
  SchemeReply(App& app, WebKitURISchemeRequest* req) : app_(app), req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
  ~SchemeReply() override {
    // A call nobody answered must still settle the page's promise.
    if (!done_.exchange(true)) send(500, nlohmann::ordered_json("Command was not answered"));
    else if (req_) g_object_unref(req_);
  }
  void resolve(nlohmann::ordered_json v) override {
    if (!done_.exchange(true)) send(200, std::move(v));
  }
  void reject(const nlohmann::ordered_json& v) override {
    if (!done_.exchange(true)) send(400, v);
  }

 private:
  void send(int status, nlohmann::ordered_json v) {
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
        text = nlohmann::json(e.what()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

class GtkProgress final : public ProgressNotice {
 public:
  GtkProgress(const std::string& title, const std::string& text) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 420, 120);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
    label_ = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(window_), 24);
    gtk_container_add(GTK_CONTAINER(window_), label_);
    gtk_widget_show_all(window_);
    pump();
  }
  ~GtkProgress() override { gtk_widget_destroy(window_); }
  void update(const std::string& text) override {
    auto now = g_get_monotonic_time();
    if (now - last_ < 100000) return;  // repaint at most ten times a second
    last_ = now;
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
    pump();
  }

 private:
  static void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  GtkWidget* window_;
  GtkWidget* label_;
  gint64 last_ = 0;
};

class GtkApp final : public App {
 public:
  GtkApp(Context ctx, Builder b) : ctx_(std::move(ctx)), b_(std::move(b)) {}

  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return Runtime::global(); }
  AssetScope& asset_scope() override { return scope_; }
  const Context& context() const override { return ctx_; }

  // One web context for the application; its data folder is the first
  // window's.
  void init_context(const std::string& data_dir) {
    WebKitWebsiteDataManager* dm = nullptr;
    if (b_.options_.automation || data_dir.empty()) {
      dm = webkit_website_data_manager_new_ephemeral();
    } else {
      std::string cache = data_dir + "/cache";
      dm = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    }
    web_ctx_ = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_ctx_);
    for (const char* s : {kAppScheme, "asset", "ipc"}) {
      webkit_security_manager_register_uri_scheme_as_secure(sec, s);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s);
    }
    webkit_web_context_register_uri_scheme(web_ctx_, kAppScheme, &GtkApp::on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(web_ctx_, "asset", &GtkApp::on_asset_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(web_ctx_, "ipc", &GtkApp::on_ipc_scheme, this, nullptr);
    if (b_.options_.automation) {
      webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
      g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
  }

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& cfg, const std::string& data_dir) override {
    if (windows_.count(cfg.label)) return Error("窗口标签已存在：" + cfg.label);
    if (!web_ctx_) init_context(data_dir);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The bridge is for the application's own pages only.
    std::string pattern = app_page_pattern();
    const gchar* own_pages[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_,
                                              "user-content-manager", ucm, "is-controlled-by-automation",
                                              b_.options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // The page draws without compositing. Where there is no GPU, every
    // composited frame is drawn by software GL, tens of milliseconds of CPU
    // each, and the owner page changes every second; where there is one, it
    // is rented out, and the window should not take from the job.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), int(cfg.width), int(cfg.height));
    if (cfg.min_width || cfg.min_height) {
      GdkGeometry g{};
      g.min_width = int(cfg.min_width.value_or(0));
      g.min_height = int(cfg.min_height.value_or(0));
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), view);
    auto w = std::make_shared<GtkWindowImpl>(cfg.label, win, WEBKIT_WEB_VIEW(view));
    windows_[cfg.label] = w;
    g_object_set_data_full(G_OBJECT(view), "tx-label", g_strdup(cfg.label.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(win), "tx-label", g_strdup(cfg.label.c_str()), g_free);
    g_signal_connect(win, "delete-event", G_CALLBACK(&GtkApp::on_delete_event), this);
    g_signal_connect(win, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
    g_signal_connect(view, "close", G_CALLBACK(&GtkApp::on_view_close), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkApp::on_script_dialog), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
    std::string url = std::string(kAppOrigin) + "/" + (cfg.url.empty() ? "index.html" : cfg.url);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(win);
    return std::shared_ptr<Window>(w);
  }

  std::shared_ptr<Window> get_window(const std::string& label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  // The non-throwing writer: a payload from outside text never aborts.
  void emit(const std::string& event, const nlohmann::json& payload) override { emit_text(event, json::write(payload)); }
  void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
    emit_text(event, json::write(payload));
  }

  void emit_text(const std::string& event, const std::string& payload) {
    std::string js = "window.__TESSARIX__&&window.__TESSARIX__._emit(" + json::write(json::Value(event)) + "," +
                     payload + ")";
    run_on_main_thread([this, event, js] {
      for (auto& [label, w] : windows_) {
        auto it = listeners_.find(label);
        if (it == listeners_.end() || !it->second.count(event) || !w->view()) continue;
        webkit_web_view_evaluate_javascript(w->view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    });
  }

  bool run_on_main_thread(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }

  bool request_exit(int code) override {
    return run_on_main_thread([this, code] { exit_requested(code); });
  }

  void cleanup_before_exit() override {
    if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    for (auto& [label, w] : windows_) w->hide();
  }

  void exit_immediately(int code) override {
    cleanup_before_exit();
    std::fflush(nullptr);
    _exit(code);
  }

  Status build_tray(TrayConfig tray) override {
    tray_ = std::move(tray);
    if (!host_has_tray()) {
      tray_ok_ = false;
      return ok_status();
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray_.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      if (!mi) return Error("无法创建托盘菜单项");
      g_object_set_data_full(G_OBJECT(mi), "tx-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(&GtkApp::on_tray_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    indicator_ = app_indicator_new(tray_.id.c_str(), "application-x-executable",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return Error("无法创建托盘图标");
    app_indicator_set_title(indicator_, tray_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    tray_ok_ = true;
    return ok_status();
  }

  bool tray_available() const override { return tray_ok_; }

  void message_box(const std::string& title, const std::string& text, MessageKind kind,
                   const std::shared_ptr<Window>& parent) override {
    GtkWindow* p = nullptr;
    if (auto* w = dynamic_cast<GtkWindowImpl*>(parent.get()); w && w->widget()) p = GTK_WINDOW(w->widget());
    GtkWidget* d = gtk_message_dialog_new(p, GTK_DIALOG_MODAL,
                                          kind == MessageKind::kError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  }

  bool ask(const std::string& title, const std::string& text, const std::string& decline, const std::string& accept,
           const std::shared_ptr<Window>& parent) override {
    GtkWindow* p = nullptr;
    if (auto* w = dynamic_cast<GtkWindowImpl*>(parent.get()); w && w->widget()) p = GTK_WINDOW(w->widget());
    GtkWidget* d =
        gtk_message_dialog_new(p, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(d), decline.c_str(), GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    bool accepted = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(d);
    return accepted;
  }

  std::unique_ptr<ProgressNotice> show_progress(const std::string& title, const std::string& text) override {
    return std::make_unique<GtkProgress>(title, text);
  }

  Status clipboard_write_text(const std::string& text) override {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(c, text.c_str(), int(text.size()));
    gtk_clipboard_store(c);
    return ok_status();
  }
  std::optional<std::string> clipboard_read_text() override {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!t) return std::nullopt;
    std::string s(t);
    g_free(t);
    return s;
  }

  Result<int> run(std::function<void(App&, const RunEvent&)> on_run_event) override {
    on_run_event_ = std::move(on_run_event);
    loop_ = g_main_loop_new(nullptr, FALSE);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      g_unix_signal_add(sig, [](gpointer self) -> gboolean {
        // The session asks us to end: that is an exit request without a code.
        static_cast<GtkApp*>(self)->exit_requested(std::nullopt);
        return G_SOURCE_CONTINUE;
      }, this);
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* a = static_cast<GtkApp*>(self);
          if (a->b_.setup_) {
            Status st = a->b_.setup_(*a);
            if (!st.ok()) {
              a->setup_error_ = st.error();
              g_main_loop_quit(a->loop_);
              return G_SOURCE_REMOVE;
            }
          }
          a->fire(RunEvent{RunEventKind::kReady, std::nullopt, nullptr});
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
    if (setup_error_) return *setup_error_;
    fire(RunEvent{RunEventKind::kExit, exit_code_, nullptr});
    return exit_code_;
  }

 private:
  void fire(const RunEvent& ev) {
    if (on_run_event_) on_run_event_(*this, ev);
  }

  void exit_requested(std::optional<int> code) {
    bool prevent = false;
    fire(RunEvent{RunEventKind::kExitRequested, code, &prevent});
    if (prevent) return;
    exit_code_ = code.value_or(0);
    if (loop_) g_main_loop_quit(loop_);
  }

  // A close request from the title bar or from the page itself.
  bool close_requested(const std::string& label) {
    bool prevent = false;
    if (b_.window_event_) b_.window_event_(*this, WindowEvent{WindowEventKind::kCloseRequested, label, &prevent});
    return prevent;
  }

  static gboolean on_delete_event(GtkWidget* win, GdkEvent*, gpointer self) {
    auto* a = static_cast<GtkApp*>(self);
    return a->close_requested(static_cast<const char*>(g_object_get_data(G_OBJECT(win), "tx-label"))) ? TRUE : FALSE;
  }

  static void on_view_close(WebKitWebView* view, gpointer self) {
    auto* a = static_cast<GtkApp*>(self);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "tx-label"));
    if (a->close_requested(label)) return;
    auto w = a->windows_.find(label);
    if (w != a->windows_.end() && w->second->widget()) gtk_widget_destroy(w->second->widget());
  }

  static void on_destroy(GtkWidget* win, gpointer self) {
    auto* a = static_cast<GtkApp*>(self);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(win), "tx-label"));
    auto it = a->windows_.find(label);
    if (it == a->windows_.end()) return;
    it->second->forget();
    a->windows_.erase(it);
    a->listeners_.erase(label);
    if (a->b_.window_event_) a->b_.window_event_(*a, WindowEvent{WindowEventKind::kDestroyed, label, nullptr});
    // The last window gone: the framework itself asks to exit, without a code.
    if (a->windows_.empty()) a->exit_requested(std::nullopt);
  }

  // The view never leaves the application's pages and never opens a window
  // of its own; a web link the owner clicked goes to the system browser.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* a = static_cast<GtkApp*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    auto verdict = decide_navigation(target, webkit_navigation_action_is_user_gesture(action));
    if (verdict == Navigation::kAllow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == Navigation::kOpenExternally) {
      if (Status st = a->browser_->open(target); !st.ok())
        g_warning("opening %s in the browser failed: %s", target.c_str(), st.error().chain().c_str());
    }
    return TRUE;
  }

  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* d = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
                                          GTK_MESSAGE_INFO,
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                                          "%s", webkit_script_dialog_get_message(dialog));
    int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, r == GTK_RESPONSE_OK);
    return TRUE;
  }

  static void on_tray_item(GtkMenuItem* item, gpointer self) {
    auto* a = static_cast<GtkApp*>(self);
    std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tx-id"));
    if (a->tray_.on_menu) a->tray_.on_menu(*a, id);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tessarix");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_view), self);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    auto* a = static_cast<GtkApp*>(self);
    for (auto& [label, w] : a->windows_)
      if (w->view()) return w->view();
    return nullptr;
  }

  static std::string label_of(WebKitURISchemeRequest* req) {
    WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req);
    const char* l = v ? static_cast<const char*>(g_object_get_data(G_OBJECT(v), "tx-label")) : nullptr;
    return l ? l : "";
  }

  static void fail(WebKitURISchemeRequest* req, int status, const std::string& text) {
    finish_bytes(req, status, "text/plain", text, {});
  }

  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self) {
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

  static void on_asset_scheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* a = static_cast<GtkApp*>(self);
    if (!is_local_page(req)) return fail(req, 403, "forbidden");
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::string file = percent_decode(path ? path : "");
    // Served from the descriptor the scope opened and checked: the name is
    // never opened a second time.
    auto opened = a->scope_.open(file);
    if (!opened.ok()) return fail(req, 403, "forbidden");
    gssize length = gssize(opened->size());
    // Web content reads the file stream asynchronously, so a large result
    // (a video) never holds up the event loop and is never loaded whole.
    GInputStream* in = g_unix_input_stream_new(opened->take_fd(), TRUE);
    finish_stream(req, 200, mime_for_path(file), in, length, {{"Access-Control-Allow-Origin", kAppOrigin}});
    g_object_unref(in);
  }

  // The request comes from one of the application's pages: the view shows
  // one, and the request names no other origin.
  static bool is_local_page(WebKitURISchemeRequest* req) {
    WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req);
    const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
    if (!uri || !is_app_page(uri)) return false;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    const char* origin = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
    return !origin || is_app_origin(origin);
  }

  static void on_ipc_scheme(WebKitURISchemeRequest* req, gpointer self) {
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
          return call.reply->reject("Command " + call.command + " refused: the request is larger than " +
                                    std::to_string(kMaxIpcBody >> 20) + " MiB");
        }
        body.append(buf, size_t(n));
      }
      g_object_unref(in);
    }
    // Read with the depth limit of every outside document: a deeper one is
    // refused here, before anything walks it recursively.
    auto parsed = body.empty() ? Result<nlohmann::json>(nlohmann::json::object())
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

  void dispatch(Invoke& call) {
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

  bool handle_event_module(Invoke& call, const std::string& cmd) {
    if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string()) {
      if (cmd == "listen" || cmd == "unlisten") {
        call.reply->reject("invalid args `event` for command `" + cmd + "`");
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
        call.reply->reject("invalid args `handler` for command `listen`");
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
      emit(event, call.args.value("payload", nlohmann::json()));
      call.reply->resolve(nullptr);
      return true;
    }
    return false;
  }

  bool handle_window_module(Invoke& call, const std::string& cmd) {
    if (cmd != "set_theme") return false;
    nlohmann::json theme = call.args.is_object() ? call.args.value("theme", nlohmann::json()) : nlohmann::json();
    if (!theme.is_null() && theme != "light" && theme != "dark") {
      call.reply->reject("invalid args `theme` for command `set_theme`");
      return true;
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE,
                 nullptr);
    call.reply->resolve(nullptr);
    // Pages follow the window's theme through this event.
    emit("window://theme-changed", theme.is_null() ? nlohmann::json("light") : theme);
    return true;
  }

  Context ctx_;
  Builder b_;
  StateRegistry states_;
  AssetScope scope_;
  std::unique_ptr<ExternalOpener> browser_ = system_browser();
  WebKitWebContext* web_ctx_ = nullptr;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  std::map<std::string, std::set<std::string>> listeners_;
  TrayConfig tray_;
  AppIndicator* indicator_ = nullptr;
  bool tray_ok_ = false;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  std::optional<Error> setup_error_;
  std::function<void(App&, const RunEvent&)> on_run_event_;
};

}  // namespace

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  window_event_ = std::move(fn);
  return *this;
}
Builder& Builder::invoke_handler(InvokeFn fn) {
  invoke_ = std::move(fn);
  return *this;
}
Builder& Builder::options(Options o) {
  options_ = o;
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context ctx) {
  tune_web_view_environment();
  if (!gtk_init_check(nullptr, nullptr)) return Error("无法连接图形显示");
  auto app = std::make_unique<GtkApp>(std::move(ctx), *this);
  return std::unique_ptr<App>(std::move(app));
}

const char* bridge_script() { return kBridgeScript; }

Plugin clipboard_plugin() {
  return Plugin{"clipboard-manager", [](App& app, Invoke& call) {
                  auto cmd = call.command.substr(call.command.find('|') + 1);
                  if (cmd == "write_text") {
                    auto text = call.args.is_object() ? call.args.value("text", std::string()) : std::string();
                    auto st = app.clipboard_write_text(text);
                    st.ok() ? call.reply->resolve(nullptr) : call.reply->reject(st.error().text());
                    return true;
                  }
                  if (cmd == "read_text") {
                    auto t = app.clipboard_read_text();
                    t ? call.reply->resolve(*t) : call.reply->resolve(nullptr);
                    return true;
                  }
                  return false;
                }};
}

namespace {

nlohmann::json run_file_dialog(App& app, const nlohmann::json& args, bool save) {
  auto opt_str = [&](const char* k) {
    return args.is_object() && args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : std::string();
  };
  bool directory = args.is_object() && args.value("directory", false);
  bool multiple = args.is_object() && args.value("multiple", false);
  auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkWindow* parent = nullptr;
  auto main = app.get_window("main");
  if (auto* w = dynamic_cast<GtkWindowImpl*>(main.get()); w && w->widget()) parent = GTK_WINDOW(w->widget());
  std::string title = opt_str("title");
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                        nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(fc, multiple && !save);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  std::string def = opt_str("defaultPath");
  if (!def.empty()) {
    if (save) {
      gchar* dir = g_path_get_dirname(def.c_str());
      gchar* base = g_path_get_basename(def.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(dir);
      g_free(base);
    } else if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, def.c_str());
    }
  }
  if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
    for (const auto& f : args["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  nlohmann::json result = nullptr;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(fc);
    std::vector<std::string> paths;
    for (GSList* l = files; l; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    if (multiple && !save)
      result = paths;
    else if (!paths.empty())
      result = paths.front();
  }
  g_object_unref(d);
  return result;
}

// What the owner chose counts as picked for the rest of the run.
void remember_picks(App& app, const nlohmann::json& chosen) {
  auto picks = app.states().get<PickedFiles>();
  if (!picks) return;
  if (chosen.is_string()) picks->remember(chosen.get<std::string>());
  if (chosen.is_array())
    for (const auto& p : chosen)
      if (p.is_string()) picks->remember(p.get<std::string>());
}

// The answer waiting in `file`, taken once; anything but a path or a list of
// paths counts as a cancelled dialog.
nlohmann::json take_scripted_answer(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  std::filesystem::remove(file, ec);
  auto parsed = tessarix::json::parse(text, tessarix::json::Duplicates::keep_last);
  if (!parsed.ok()) return nullptr;
  nlohmann::json answer = std::move(*parsed);
  if (answer.is_string()) return answer;
  if (!answer.is_array()) return nullptr;
  for (const auto& p : answer)
    if (!p.is_string()) return nullptr;
  return answer;
}

}  // namespace

Plugin dialog_plugin(std::optional<std::filesystem::path> answers) {
  return Plugin{"dialog", [answers](App& app, Invoke& call) {
                  auto cmd = call.command.substr(call.command.find('|') + 1);
                  if (cmd == "open" || cmd == "save") {
                    auto chosen = answers ? take_scripted_answer(*answers)
                                          : run_file_dialog(app, call.args, cmd == "save");
                    if (cmd == "open") remember_picks(app, chosen);
                    call.reply->resolve(chosen);
                    return true;
                  }
                  if (cmd == "message") {
                    std::string text = call.args.is_object() ? call.args.value("message", std::string()) : "";
                    std::string title = call.args.is_object() ? call.args.value("title", std::string()) : "";
                    app.message_box(title, text, MessageKind::kInfo, app.get_window(call.window_label));
                    call.reply->resolve(nullptr);
                    return true;
                  }
                  return false;
                }};
}

}  // namespace tessarix::platform::desktop
