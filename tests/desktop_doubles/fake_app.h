// A test double of the desktop framework: windows and the tray are plain
// records, closures scheduled for the UI thread run when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop/app.h"

namespace tessarix::desktop {

// Calls change public fields that a test reads or presets; nothing reaches a screen. focused stays
// true after set_focus until the test clears it.
class FakeWindow final : public platform::desktop::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  void minimize() override { minimized = true; }
  void unminimize() override { minimized = false; }
  void set_focus() override { focused = true; }
  bool is_visible() const override { return visible; }
  Status set_size(double w, double h) override {
    width = w;
    height = h;
    return ok_status();
  }
  Status center() override {
    centered = true;
    return ok_status();
  }
  // Succeeds with an empty optional until the test sets monitor, which is the case of a window on
  // no known monitor rather than an error.
  Result<std::optional<platform::desktop::Monitor>> current_monitor() const override { return monitor; }
  std::pair<double, double> size() const override { return {width, height}; }

  // A new window counts as visible whatever its configuration says, since create_window copies
  // only the label, width and height.
  bool visible = true, minimized = false, focused = false, centered = false;
  double width = 0, height = 0;
  std::optional<platform::desktop::Monitor> monitor;

 private:
  std::string label_;
};

// The test steers calls by setting answer, tray_ok, tray_result or window_error before they
// happen, and reads the recorded fields afterwards.
class FakeApp final : public platform::desktop::App {
 public:
  FakeApp();
  platform::desktop::StateRegistry& states() override { return states_; }
  platform::desktop::Runtime& runtime() override { return runtime_; }
  platform::desktop::AssetScope& asset_scope() override { return scope_; }
  const platform::desktop::Context& context() const override { return ctx_; }
  Result<std::shared_ptr<platform::desktop::Window>> create_window(const platform::desktop::WindowConfig& cfg,
                                                                   const std::string& data_dir) override;
  std::shared_ptr<platform::desktop::Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const json::Value& payload) override;
  void emit_ordered(const std::string& event, const json::OrderedValue& payload) override;
  bool run_on_main_thread(std::function<void()> fn) override;
  bool request_exit(int code) override;
  void cleanup_before_exit() override {}
  // Unlike a real exit this returns, so the caller's code after it goes on running in the test.
  void exit_immediately(int code) override {
    std::lock_guard lock(mu);
    immediate_exits.push_back(code);
  }
  Status build_tray(platform::desktop::TrayConfig tray) override;
  // Independent of build_tray: a tray can be built with success and still be reported as
  // unavailable, or the other way round.
  bool tray_available() const override { return tray_ok; }
  void message_box(const std::string& title, const std::string& text, platform::desktop::MessageKind kind,
                   const std::shared_ptr<platform::desktop::Window>& parent) override;
  bool ask(const std::string& title, const std::string& text, const std::string& decline, const std::string& accept,
           const std::shared_ptr<platform::desktop::Window>& parent) override;
  std::unique_ptr<platform::desktop::ProgressNotice> show_progress(const std::string&,
                                                                   const std::string&) override;
  Status clipboard_write_text(const std::string& text) override {
    clipboard.push_back(text);
    return ok_status();
  }
  // Reads find nothing even after a write; what was written is in clipboard, oldest first.
  std::optional<std::string> clipboard_read_text() override { return std::nullopt; }
  // Returns at once without calling the handler, so no run events arrive from here.
  Result<int> run(std::function<void(App&, const platform::desktop::RunEvent&)>) override { return 0; }

  // Runs what was scheduled for the UI thread.
  void drain_main_thread();
  // Waits until the blocking pool has run everything handed to it.
  void wait_tasks();

  struct Box {
    std::string title, text;
    // Keeps only whether a parent was passed, not which window it was.
    bool has_parent;
  };
  platform::desktop::Context ctx_;
  // Guards boxes, questions, both exit lists, both event lists and main_queue_. Hold it to read
  // them while a pump or a pool task may still run, but release it before calling a method that
  // locks it.
  std::mutex mu;
  std::vector<Box> boxes;
  std::vector<Box> questions;
  bool answer = false;  // what the owner answers every question
  std::vector<int> exit_requests;
  std::vector<int> immediate_exits;
  // Entry i here and entry i of written_events are the same event, as both are appended under one
  // lock.
  std::vector<std::pair<std::string, json::Value>> events;
  // Each payload as a page receives it, keys in the order sent.
  std::vector<std::pair<std::string, std::string>> written_events;
  std::vector<std::string> clipboard;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::optional<platform::desktop::TrayConfig> tray;
  bool tray_ok = true;
  // What build_tray returns; the configuration is stored in tray even when this is an error.
  Status tray_result = ok_status();
  int progress_shown = 0;
  // While set, each create_window call fails with this error and adds nothing to windows.
  std::optional<Error> window_error;

 private:
  platform::desktop::StateRegistry states_;
  platform::desktop::Runtime runtime_{1, 16};
  platform::desktop::AssetScope scope_;
  // Taken from the front, so closures run in the order they were scheduled.
  std::deque<std::function<void()>> main_queue_;
};

// The window's thread for a test that calls commands from its own: runs
// what they hand it every `pause` from start() until stop().
class MainThreadPump {
 public:
  MainThreadPump() = default;
  // Joins the thread, since destroying a std::thread that is still joinable ends the process.
  // Declare the pump after its FakeApp, so that it is destroyed first.
  ~MainThreadPump() { stop(); }
  MainThreadPump(const MainThreadPump&) = delete;
  MainThreadPump& operator=(const MainThreadPump&) = delete;

  void start(FakeApp& app, std::chrono::milliseconds pause);
  // May be called twice or without start. It can wait for a running closure and one pause;
  // closures queued after the last drain stay in the queue.
  void stop();

 private:
  // Atomic because the pump's thread reads it while stop() writes it from another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessarix::desktop
