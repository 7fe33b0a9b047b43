/*
 * Turns requests to the desktop into records that a test reads afterwards, and answers them from
 * fields the test set beforehand. Closures meant for the UI thread wait in a queue until
 * drain_main_thread runs them, called by the test itself or over and over by a MainThreadPump's
 * thread. One mutex guards that queue and the event, box and exit records, because commands may
 * call in from other threads.
 */
#include "tests/desktop_doubles/fake_app.h"

#include "core/json/value.h"
#include "src/shell/config.h"

namespace tessarix::desktop {
namespace pd = platform::desktop;

namespace {
class NullProgress final : public pd::ProgressNotice {
 public:
  void update(const std::string&) override {}
};
}  // namespace

FakeApp::FakeApp() { ctx_.config.windows = window_entries(); }

Result<std::shared_ptr<pd::Window>> FakeApp::create_window(const pd::WindowConfig& cfg, const std::string&) {
  if (window_error) return *window_error;
  auto w = std::make_shared<FakeWindow>(cfg.label);
  w->width = cfg.width;
  w->height = cfg.height;
  // A second window with the same label takes over the entry; whoever holds the first keeps that
  // older object.
  windows[cfg.label] = w;
  return std::shared_ptr<pd::Window>(w);
}

std::shared_ptr<pd::Window> FakeApp::get_window(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

void FakeApp::emit(const std::string& event, const json::Value& payload) {
  std::lock_guard lock(mu);
  events.emplace_back(event, payload);
  written_events.emplace_back(event, tessarix::json::write(payload));
}

void FakeApp::emit_ordered(const std::string& event, const json::OrderedValue& payload) {
  std::lock_guard lock(mu);
  events.emplace_back(event, json::Value(payload));
  written_events.emplace_back(event, tessarix::json::write(payload));
}

bool FakeApp::run_on_main_thread(std::function<void()> fn) {
  std::lock_guard lock(mu);
  main_queue_.push_back(std::move(fn));
  return true;
}

bool FakeApp::request_exit(int code) {
  std::lock_guard lock(mu);
  exit_requests.push_back(code);
  return true;
}

Status FakeApp::build_tray(pd::TrayConfig t) {
  tray = std::move(t);
  return tray_result;
}

void FakeApp::message_box(const std::string& title, const std::string& text, pd::MessageKind,
                          const std::shared_ptr<pd::Window>& parent) {
  std::lock_guard lock(mu);
  boxes.push_back({title, text, parent != nullptr});
}

bool FakeApp::ask(const std::string& title, const std::string& text, const std::string&, const std::string&,
                  const std::shared_ptr<pd::Window>& parent) {
  std::lock_guard lock(mu);
  questions.push_back({title, text, parent != nullptr});
  return answer;
}

std::unique_ptr<pd::ProgressNotice> FakeApp::show_progress(const std::string&, const std::string&) {
  ++progress_shown;
  return std::make_unique<NullProgress>();
}

void FakeApp::drain_main_thread() {
  for (;;) {
    std::function<void()> fn;
    {
      // The lock ends before fn runs: fn may call emit or run_on_main_thread, which take mu again
      // and would deadlock if this thread still held it. Closures that fn queues run in this same
      // drain.
      std::lock_guard lock(mu);
      if (main_queue_.empty()) return;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    fn();
  }
}

// Finished tasks may have queued UI closures, which still need drain_main_thread; a task that
// waits for such a closure needs a pump running meanwhile.
void FakeApp::wait_tasks() { runtime_.wait_blocking_idle(); }

// Meant for one start per pump: stop_ is never reset. The thread holds a reference to app, so app
// must outlive it.
void MainThreadPump::start(FakeApp& app, std::chrono::milliseconds pause) {
  thread_ = std::thread([this, &app, pause] {
    while (!stop_) {
      app.drain_main_thread();
      std::this_thread::sleep_for(pause);
    }
  });
}

void MainThreadPump::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessarix::desktop
