// The desktop framework on GTK 3 + WebKitGTK 4.1 + ayatana-appindicator:
// the web context, the windows, events to pages and the run. Pages are
// served from three URI schemes: "tessarix" (the embedded front end),
// "asset" (local files inside the allowed scope) and "ipc" (the command
// endpoint the bridge posts to).
#include "platform/desktop/gtk_app.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/json/value.h"
#include "platform/desktop/bridge_script.h"
#include "platform/desktop/page_origin.h"
#include "platform/desktop/web_view_env.h"

namespace tessarix::platform::desktop {

// One web context for the application; its data folder is the first
// window's.
void GtkApp::init_context(const std::string& data_dir) {
  WebKitWebsiteDataManager* dm = nullptr;
  // Automation runs, and runs without a data folder, keep the pages' data in memory. Otherwise it
  // goes to data_dir with the cache beneath it: "/d" gives "/d/cache".
  if (b_.options_.automation || data_dir.empty()) {
    dm = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string cache = data_dir + "/cache";
    dm = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                         cache.c_str(), nullptr);
  }
  web_ctx_ = webkit_web_context_new_with_website_data_manager(dm);
  // The context holds its own reference to the data manager.
  g_object_unref(dm);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_ctx_);
  // The three schemes are separate origins to WebKit. CORS lets a page on one send requests to the
  // others, and the secure mark keeps them from being treated as insecure content.
  for (const char* s : {kAppScheme, "asset", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s);
  }
  // The handlers get a bare pointer to this app with no destroy notify, so the app must stay alive
  // as long as the context serves requests.
  webkit_web_context_register_uri_scheme(web_ctx_, kAppScheme, &GtkApp::on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_ctx_, "asset", &GtkApp::on_asset_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_ctx_, "ipc", &GtkApp::on_ipc_scheme, this, nullptr);
  if (b_.options_.automation) {
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
  }
}

Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& cfg, const std::string& data_dir) {
  // Checked before anything is created, so a refused label leaves no widget behind and does not
  // replace the window that has it.
  if (windows_.count(cfg.label)) return Error("窗口标签已存在：" + cfg.label);
  if (!web_ctx_) init_context(data_dir);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge is for the application's own pages only.
  std::string pattern = app_page_pattern();
  const gchar* own_pages[] = {pattern.c_str(), nullptr};
  // Runs at document start, before the page's own scripts, and only in the top frame, so an
  // embedded frame does not get the bridge.
  WebKitUserScript* script = webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // These properties can only be set at construction, hence g_object_new with all of them at once.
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
  // One limit alone is enough to set the hint, and the other becomes 0: a min_width of 800 by
  // itself asks for at least 800 by 0.
  if (cfg.min_width || cfg.min_height) {
    GdkGeometry g{};
    g.min_width = int(cfg.min_width.value_or(0));
    g.min_height = int(cfg.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), view);
  auto w = std::make_shared<GtkWindowImpl>(cfg.label, win, WEBKIT_WEB_VIEW(view));
  // Entered before the signals are connected and the page is loaded, because the handlers find the
  // window through this map.
  windows_[cfg.label] = w;
  // Signal handlers receive the widget but not the label, so both widgets carry a copy, which
  // g_free releases together with the widget.
  g_object_set_data_full(G_OBJECT(view), "tx-label", g_strdup(cfg.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(win), "tx-label", g_strdup(cfg.label.c_str()), g_free);
  g_signal_connect(win, "delete-event", G_CALLBACK(&GtkApp::on_delete_event), this);
  g_signal_connect(win, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
  g_signal_connect(view, "close", G_CALLBACK(&GtkApp::on_view_close), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkApp::on_script_dialog), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
  // The slash is added here, so cfg.url is given without one: "a.html" becomes kAppOrigin +
  // "/a.html", and an empty one becomes index.html.
  std::string url = std::string(kAppOrigin) + "/" + (cfg.url.empty() ? "index.html" : cfg.url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label) {
  auto it = windows_.find(label);
  // A destroyed window gives null too, since on_destroy takes it out of the map.
  return it == windows_.end() ? nullptr : it->second;
}

// The non-throwing writer: a payload from outside text never aborts.
void GtkApp::emit(const std::string& event, const json::Value& payload) { emit_text(event, json::write(payload)); }

void GtkApp::emit_ordered(const std::string& event, const json::OrderedValue& payload) {
  emit_text(event, json::write(payload));
}

void GtkApp::emit_text(const std::string& event, const std::string& payload) {
  // The event name is written as JSON to become a quoted script string, while payload is JSON text
  // already: "tick" with {"n":1} ends in _emit("tick",{"n":1}). The guard in front makes the
  // script do nothing on a page without the bridge.
  std::string js = "window.__TESSARIX__&&window.__TESSARIX__._emit(" + json::write(json::Value(event)) + "," +
                   payload + ")";
  // The two maps are read inside the callback and not here, so emitting from a worker thread does
  // not touch them while the main thread changes them.
  run_on_main_thread([this, event, js] {
    for (auto& [label, w] : windows_) {
      auto it = listeners_.find(label);
      if (it == listeners_.end() || !it->second.count(event) || !w->view()) continue;
      webkit_web_view_evaluate_javascript(w->view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  });
}

bool GtkApp::run_on_main_thread(std::function<void()> fn) {
  // The callable lives on the heap because it may run after this method has returned; the notify
  // at the end deletes it once the source is gone. When the calling thread owns the main context,
  // fn runs before this returns, so the caller must not hold a lock that fn takes. The result says
  // nothing about whether fn has run yet.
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

bool GtkApp::request_exit(int code) {
  // True means that the request was handed over, not that the app will end: a handler may still
  // prevent it in exit_requested.
  return run_on_main_thread([this, code] { exit_requested(code); });
}

void GtkApp::cleanup_before_exit() {
  if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  for (auto& [label, w] : windows_) w->hide();
}

void GtkApp::exit_immediately(int code) {
  cleanup_before_exit();
  // _exit skips exit handlers, static destructors and the flushing of stdio, so buffered output is
  // written out here first. No kExit event is fired on this path.
  std::fflush(nullptr);
  _exit(code);
}

// Runs the main loop until an exit request goes through or setup fails. kReady follows a
// successful setup, and kExit comes after the loop has ended; a setup error is returned in place
// of the exit code, with neither event fired.
Result<int> GtkApp::run(std::function<void(App&, const RunEvent&)> on_run_event) {
  on_run_event_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  // GLib calls these from the main loop and not from inside the signal handler, so ordinary code
  // may run in them. They stay installed because a request can be prevented and a later signal
  // must still be heard.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer self) -> gboolean {
      // The session asks us to end: that is an exit request without a code.
      static_cast<GtkApp*>(self)->exit_requested(std::nullopt);
      return G_SOURCE_CONTINUE;
    }, this);
  // Setup is put off until the loop runs, because g_main_loop_quit has no effect on a loop that
  // has not started, and a failed setup relies on it.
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

void GtkApp::fire(const RunEvent& ev) {
  if (on_run_event_) on_run_event_(*this, ev);
}

// Requests from request_exit, from signals and from the last window closing meet here. The handler
// may set the flag it is given, but only during the call, as the flag lives on this stack frame. A
// request without a code ends with 0.
void GtkApp::exit_requested(std::optional<int> code) {
  bool prevent = false;
  fire(RunEvent{RunEventKind::kExitRequested, code, &prevent});
  if (prevent) return;
  exit_code_ = code.value_or(0);
  if (loop_) g_main_loop_quit(loop_);
}

// A close request from the title bar or from the page itself.
bool GtkApp::close_requested(const std::string& label) {
  bool prevent = false;
  // Without a handler the flag stays false and the close goes ahead.
  if (b_.window_event_) b_.window_event_(*this, WindowEvent{WindowEventKind::kCloseRequested, label, &prevent});
  return prevent;
}

gboolean GtkApp::on_delete_event(GtkWidget* win, GdkEvent*, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  // TRUE tells GTK that the event is dealt with and the window stays; FALSE lets GTK destroy it,
  // which leads to on_destroy.
  return a->close_requested(static_cast<const char*>(g_object_get_data(G_OBJECT(win), "tx-label"))) ? TRUE : FALSE;
}

void GtkApp::on_view_close(WebKitWebView* view, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  // Copied into a string because the stored text belongs to the widget and goes with it, and the
  // handler called next may destroy that widget.
  std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "tx-label"));
  if (a->close_requested(label)) return;
  // WebKit leaves closing to the application, so the window is destroyed by hand. It is looked up
  // only after the handler has run, since the handler may have removed it.
  auto w = a->windows_.find(label);
  if (w != a->windows_.end() && w->second->widget()) gtk_widget_destroy(w->second->widget());
}

void GtkApp::on_destroy(GtkWidget* win, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(win), "tx-label"));
  auto it = a->windows_.find(label);
  if (it == a->windows_.end()) return;
  // get_window hands out shared pointers, so the object can outlive its map entry; it is told to
  // forget before the entry goes.
  it->second->forget();
  a->windows_.erase(it);
  a->listeners_.erase(label);
  // The entry is already gone, so a handler that asks for this label gets null. The check for the
  // last window comes after the handler, so a window it opens keeps the app running.
  if (a->b_.window_event_) a->b_.window_event_(*a, WindowEvent{WindowEventKind::kDestroyed, label, nullptr});
  // The last window gone: the framework itself asks to exit, without a code.
  if (a->windows_.empty()) a->exit_requested(std::nullopt);
}

// The view never leaves the application's pages and never opens a window
// of its own; a web link the owner clicked goes to the system browser.
gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  // Other decisions, such as those on a response, are left to WebKit's default by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* a = static_cast<GtkApp*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  auto verdict = decide_navigation(target, webkit_navigation_action_is_user_gesture(action));
  // An allowed address is used only for navigation in the same view; a request for a new window is
  // ignored even when its address is one of the app's own.
  if (verdict == Navigation::kAllow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == Navigation::kOpenExternally) {
    // The page is not told when the browser cannot be started; the failure only goes to the log.
    if (Status st = a->browser_->open(target); !st.ok())
      g_warning("opening %s in the browser failed: %s", target.c_str(), st.error().chain().c_str());
  }
  return TRUE;
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tessarix");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its view through this signal, so it is connected as soon as the session
  // starts.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_view), self);
}

WebKitWebView* GtkApp::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  // Automation drives a window that already exists: the first in the map that has a view, or none.
  for (auto& [label, w] : a->windows_)
    if (w->view()) return w->view();
  return nullptr;
}

Builder& Builder::plugin(Plugin p) {
  // Plugins add up in the order of the calls, while the setters below replace what an earlier call
  // gave.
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
  // Comes before GTK is initialised, so that the libraries find the variables already set when
  // they start.
  tune_web_view_environment();
  // Unlike gtk_init, this check returns false when there is no display and does not end the
  // process, so the caller gets an error it can report.
  if (!gtk_init_check(nullptr, nullptr)) return Error("无法连接图形显示");
  auto app = std::make_unique<GtkApp>(std::move(ctx), *this);
  return std::unique_ptr<App>(std::move(app));
}

const char* bridge_script() { return kBridgeScript; }

}  // namespace tessarix::platform::desktop
