// Our desktop web-view framework: an application with one or more web-view
// windows, a tray, native dialogs and the clipboard, named commands from
// pages and events back to them. This header is the whole surface the
// application uses; gtk_app.cpp and the gtk_*.cpp files beside it
// implement it on GTK 3 + WebKitGTK, and a Windows build would implement it
// on WebView2.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/desktop/acl.h"
#include "platform/desktop/asset_scope.h"
#include "platform/desktop/assets.h"
#include "platform/desktop/runtime.h"
#include "platform/desktop/state_registry.h"

namespace tessarix::platform::desktop {

struct Icon {
  std::vector<unsigned char> rgba;
  int width = 0;
  int height = 0;
};

struct WindowConfig {
  std::string label;
  bool create = true;  // created by the framework at start
  std::string url;     // a page of the embedded front end
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
};

struct Config {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_csp;
  std::string dev_url;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// The fixed record the program is built with.
struct Context {
  Config config;
  std::shared_ptr<const AssetSource> assets;
  std::optional<Icon> default_window_icon;
  PackageInfo package_info;
  CommandAuthority authority;
};

struct Monitor {
  double width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() const = 0;
  virtual Status set_size(double width, double height) = 0;  // logical pixels
  virtual Status center() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual std::pair<double, double> size() const = 0;  // logical pixels
};

// The answer to one page call; the first of resolve or reject wins, from
// any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // Ordered, so replies keep the key order their writer chose. Taken, so a
  // reply already written as text (a raw JSON binary) goes on as it is.
  virtual void resolve(json::OrderedValue value) = 0;
  virtual void reject(const json::OrderedValue& value) = 0;
};

// One call from a page to a command.
struct Invoke {
  std::string command;
  json::Value args;              // the JSON object sent; null for raw bytes
  std::optional<std::string> raw;   // raw bytes, when not JSON
  std::string window_label;
  std::shared_ptr<Reply> reply;
};

class App;

enum class RunEventKind { kReady, kExitRequested, kExit };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;  // of an exit request
  bool* prevent = nullptr;  // set true to refuse an exit request
};

enum class WindowEventKind { kCloseRequested, kDestroyed, kFocused };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  bool* prevent = nullptr;  // set true to refuse a close request
};

struct MenuItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  std::optional<Icon> icon;
  std::function<void(App&, const std::string& item_id)> on_menu;
};

enum class MessageKind { kInfo, kError };

// A small window that tells the owner a long step is running; closes when
// dropped.
class ProgressNotice {
 public:
  virtual ~ProgressNotice() = default;
  // Shows `text` and lets the window repaint.
  virtual void update(const std::string& text) = 0;
};

// A plugin adds commands named "plugin:<name>|<command>".
struct Plugin {
  std::string name;
  std::function<bool(App&, Invoke&)> handle;  // false: no such command
};

// The application handle. Window, tray and dialog calls run on the UI
// thread; run_on_main_thread is the way there from any other thread.
class App {
 public:
  virtual ~App() = default;
  virtual StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;
  virtual AssetScope& asset_scope() = 0;
  virtual const Context& context() const = 0;

  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& cfg,
                                                        const std::string& data_dir) = 0;
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;

  // Sends an event to every page that listens to it.
  virtual void emit(const std::string& event, const json::Value& payload) = 0;
  // The same, with the payload's keys in the order it holds them.
  virtual void emit_ordered(const std::string& event, const json::OrderedValue& payload) = 0;
  // False when the closure could not be scheduled.
  virtual bool run_on_main_thread(std::function<void()> fn) = 0;
  // Asks the event loop to end with `code`; false when it cannot be told.
  virtual bool request_exit(int code) = 0;
  // Removes the tray and hides every window before an immediate exit.
  virtual void cleanup_before_exit() = 0;
  // Cleans up as above and ends the process with `code` at once, without
  // the final exit event.
  virtual void exit_immediately(int code) = 0;

  virtual Status build_tray(TrayConfig tray) = 0;
  // False when no tray host shows icons on this desktop.
  virtual bool tray_available() const = 0;

  // A modal box; blocks the UI thread until dismissed.
  virtual void message_box(const std::string& title, const std::string& text, MessageKind kind,
                           const std::shared_ptr<Window>& parent) = 0;
  // A modal question with a button that declines (the default) and one
  // that accepts; true only for the accepting one. Blocks the UI thread.
  virtual bool ask(const std::string& title, const std::string& text, const std::string& decline,
                   const std::string& accept, const std::shared_ptr<Window>& parent) = 0;

  // Shown before any window exists, on the UI thread.
  virtual std::unique_ptr<ProgressNotice> show_progress(const std::string& title, const std::string& text) = 0;

  virtual Status clipboard_write_text(const std::string& text) = 0;
  virtual std::optional<std::string> clipboard_read_text() = 0;

  // Runs setup, then the event loop until an exit request is let through,
  // then the final exit event; returns the exit code. A setup error ends
  // the start before any window is shown and is returned.
  virtual Result<int> run(std::function<void(App&, const RunEvent&)> on_run_event) = 0;
};

using SetupFn = std::function<Status(App&)>;
using WindowEventFn = std::function<void(App&, const WindowEvent&)>;
using InvokeFn = std::function<bool(App&, Invoke&)>;
using RunEventFn = std::function<void(App&, const RunEvent&)>;

struct Options {
  bool automation = false;  // lets WebDriver drive the windows
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& invoke_handler(InvokeFn fn);
  Builder& options(Options o);

  // Builds the application on this thread (the UI thread from now on).
  Result<std::unique_ptr<App>> build(Context ctx);

  std::vector<Plugin> plugins_;
  SetupFn setup_;
  WindowEventFn window_event_;
  InvokeFn invoke_;
  Options options_;
};

// The framework's own plugins.
Plugin clipboard_plugin();
// Open and save dialogs. With `answers` (window tests only: WebDriver cannot
// reach the chooser) no dialog opens: each one takes the JSON answer waiting
// in that file (a path, a list of paths, or null) and removes it; no file
// answers as a cancelled dialog.
Plugin dialog_plugin(std::optional<std::filesystem::path> answers = std::nullopt);

// The bridge script every page gets: window.__TESSARIX__ with invoke,
// listen and unlisten.
const char* bridge_script();

}  // namespace tessarix::platform::desktop
