// The GTK application and its windows, whose parts live in the gtk_*.cpp
// files beside this one; nothing outside this folder includes it.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/app.h"
#include "platform/desktop/external.h"

namespace tessarix::platform::desktop {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers a scheme request: its status, type, headers and body.
void finish_stream(WebKitURISchemeRequest* req, int status, const std::string& mime, GInputStream* stream,
                   gssize length, const Headers& headers);
// The caller keeps its own reference to the bytes: SchemeReply drops that reference right after
// this returns, so a response that reads them later must hold another.
void finish_gbytes(WebKitURISchemeRequest* req, int status, const std::string& mime, GBytes* bytes,
                   const Headers& headers);
void finish_bytes(WebKitURISchemeRequest* req, int status, const std::string& mime, const std::string& body,
                  const Headers& headers);

// gtk_window.cpp
class GtkWindowImpl final : public Window {
 public:
  // Stores the two pointers without adding references, so they are good only for as long as
  // something else keeps the widgets alive.
  GtkWindowImpl(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}
  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void set_focus() override;
  // The null test comes first, so a window whose widgets were forgotten reports itself hidden and
  // GTK is not asked about a null widget.
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  Status set_size(double w, double h) override;
  Status center() override;
  Result<std::optional<Monitor>> current_monitor() const override;
  std::pair<double, double> size() const override;

  WebKitWebView* view() const { return view_; }
  // Null after forget(). The dialogs test for that before they cast it to a parent window.
  GtkWidget* widget() const { return window_; }
  // Clears the pointers and destroys nothing. Callers hold windows through shared_ptr, so this
  // object can outlive its widgets; its label stays readable afterwards.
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

// Holds the state that the windows, pages, tray and dialogs share. The static members have plain C
// signatures for GTK and WebKit; those that need the app cast their self pointer back to it, so
// the object must stay at one address for as long as they are connected.
class GtkApp final : public App {
 public:
  GtkApp(Context ctx, Builder b) : ctx_(std::move(ctx)), b_(std::move(b)) {}

  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return Runtime::global(); }
  AssetScope& asset_scope() override { return scope_; }
  const Context& context() const override { return ctx_; }

  // gtk_app.cpp: the web context, the windows, events to pages, the run
  void init_context(const std::string& data_dir);
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& cfg, const std::string& data_dir) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const json::Value& payload) override;
  void emit_ordered(const std::string& event, const json::OrderedValue& payload) override;
  void emit_text(const std::string& event, const std::string& payload);
  // False must mean that fn has not run and will not run. SchemeReply::send then releases the
  // request and body itself, and a late run of fn would release them a second time.
  bool run_on_main_thread(std::function<void()> fn) override;
  bool request_exit(int code) override;
  void cleanup_before_exit() override;
  void exit_immediately(int code) override;
  Result<int> run(std::function<void(App&, const RunEvent&)> on_run_event) override;

  // gtk_tray.cpp
  Status build_tray(TrayConfig tray) override;
  bool tray_available() const override { return tray_ok_; }

  // gtk_dialogs.cpp
  void message_box(const std::string& title, const std::string& text, MessageKind kind,
                   const std::shared_ptr<Window>& parent) override;
  bool ask(const std::string& title, const std::string& text, const std::string& decline, const std::string& accept,
           const std::shared_ptr<Window>& parent) override;
  // The caller owns the notice, and destroying it takes the window down.
  std::unique_ptr<ProgressNotice> show_progress(const std::string& title, const std::string& text) override;

  // gtk_clipboard.cpp
  Status clipboard_write_text(const std::string& text) override;
  std::optional<std::string> clipboard_read_text() override;

 private:
  // gtk_app.cpp
  void fire(const RunEvent& ev);
  void exit_requested(std::optional<int> code);
  bool close_requested(const std::string& label);
  static gboolean on_delete_event(GtkWidget* win, GdkEvent*, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);
  static void on_destroy(GtkWidget* win, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  // gtk_dialogs.cpp
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);

  // gtk_tray.cpp
  static void on_tray_item(GtkMenuItem* item, gpointer self);

  // gtk_pages.cpp: the "tessarix" and "asset" schemes
  static void fail(WebKitURISchemeRequest* req, int status, const std::string& text);
  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* req, gpointer self);
  // The answer picks the context in which the authority check judges a command: kLocal for true,
  // kRemote for false.
  static bool is_local_page(WebKitURISchemeRequest* req);

  // gtk_commands.cpp: the "ipc" scheme and the framework's own commands
  static std::string label_of(WebKitURISchemeRequest* req);
  // Takes the command from the decoded path and checks it against the authority before reading the
  // body. An empty body becomes an empty object. A body that does not parse is handed on in
  // call.raw with null args, except that one nested too deeply is rejected.
  static void on_ipc_scheme(WebKitURISchemeRequest* req, gpointer self);
  // Splits "plugin:clipboard-manager|read_text" at the bar, here at index 24, and takes 17
  // characters from index 7 to get "clipboard-manager". The plugin still receives the whole
  // command. Names without the prefix go to the builder's invoke handler.
  void dispatch(Invoke& call);
  // True means the call was answered, and a rejection counts as an answer. False makes dispatch
  // reject the command as not found.
  bool handle_event_module(Invoke& call, const std::string& cmd);
  // Handles set_theme alone. A null or absent theme turns the dark preference off and is announced
  // to pages as "light".
  bool handle_window_module(Invoke& call, const std::string& cmd);

  Context ctx_;
  Builder b_;
  StateRegistry states_;
  AssetScope scope_;
  std::unique_ptr<ExternalOpener> browser_ = system_browser();
  WebKitWebContext* web_ctx_ = nullptr;
  // Keyed by window label.
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  // Maps a window label to the event names its page has asked for. The inner set keeps one entry
  // however often a page listens to the same event.
  std::map<std::string, std::set<std::string>> listeners_;
  TrayConfig tray_;
  AppIndicator* indicator_ = nullptr;
  bool tray_ok_ = false;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  std::optional<Error> setup_error_;
  std::function<void(App&, const RunEvent&)> on_run_event_;
};

}  // namespace tessarix::platform::desktop
