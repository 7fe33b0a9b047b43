#include "src/shell/exit_flow.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "src/shell/config.h"
#include "src/shell/neighbours.h"
#include "src/shell/studio_command.h"

namespace tessarix::desktop {
namespace pd = platform::desktop;

CloseDecision decide_close(const CloseInputs& in) {
  bool keep = !in.operation_lock_free || !in.status_readable || in.running || in.configured;
  if (!keep) return CloseDecision::kClose;
  return in.tray_available ? CloseDecision::kHide : CloseDecision::kExitFlow;
}

namespace {

// Each final-exit step runs even when an earlier one failed.
template <class F>
void shutdown_step(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessarix: %s failed at exit: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "tessarix: %s failed at exit\n", what);
  }
}

}  // namespace

void on_run_event(pd::App& app, const pd::RunEvent& ev) {
  switch (ev.kind) {
    case pd::RunEventKind::kExit: {
      auto assistant = app.states().get<StudioAgent>();
      auto host = app.states().get<StudioHost>();
      auto agent = app.states().get<DesktopAgent>();
      TX_CHECK(assistant && host && agent, "start-up registers every state before the loop runs");
      shutdown_step("assistant shutdown", [&] { assistant->shutdown(); });
      shutdown_step("studio shutdown", [&] { host->shutdown(); });
      shutdown_step("worker stop", [&] { agent->stop_on_exit(); });
      break;
    }
    case pd::RunEventKind::kExitRequested:
      // Only the exit flow's own request carries a code.
      if (!ev.code) {
        if (ev.prevent) *ev.prevent = true;
        // Before set-up has registered the worker's supervisor (the data
        // folder's error or the migration is on screen), nothing runs that
        // an exit must stop: the request ends the program at once. A
        // migration cut short leaves only its staging folder, which the
        // next start removes.
        if (!app.states().get<DesktopAgent>()) {
          app.exit_immediately(0);
          break;
        }
        spawn_exit_flow(app);
      }
      break;
    default:
      break;
  }
}

void spawn_exit_flow(pd::App& app) {
  pd::App* a = &app;
  // The stop waits for the worker for up to its deadline: blocking work.
  app.runtime().spawn_blocking([a] { exit_flow(*a); });
}

void exit_flow(pd::App& app) {
  auto agent = app.states().get<DesktopAgent>();
  TX_CHECK(agent != nullptr, "DesktopAgent is registered before any exit");
  desktop_agent::OperationHold held(agent->operation_lock(), std::try_to_lock);
  if (!held) {
    // A studio action holds the worker's lock while it waits for an engine:
    // the exit ends that wait (the studio is closing anyway) and goes on.
    auto host = app.states().get<StudioHost>();
    auto studio = host ? host->opened() : nullptr;
    bool studio_holds = StudioRuntimeHold::any() && studio;
    if (studio_holds) {
      studio->stopping = true;
      studio->chat_stop = true;
    }
    if (!studio_holds || !held.try_lock_for(std::chrono::seconds(5))) {
      notify_agent_still_running(app, kBusyText);
      return;
    }
  }
  // The run marker stays, so the next launch brings the worker back.
  Status stopped = agent->stop(held, false);
  if (!stopped.ok()) {
    offer_forced_exit(app, stopped.error().text());
    return;
  }
  exit_app_with_code(app, 0);
}

void offer_forced_exit(pd::App& app, const std::string& text) {
  pd::App* a = &app;
  app.run_on_main_thread([a, text] {
    show_main_window(*a);
    if (!a->ask(kNoticeCaption, text + kForceExitQuestion, kKeepRunning, kExitNow, a->get_window(kMainWindowLabel)))
      return;
    // The worker writes each of its files by rename, so ending it at once
    // (the final exit does) leaves them whole; the run marker stays and
    // the next launch carries on from them.
    exit_app_with_code(*a, 0);
  });
}

void notify_agent_still_running(pd::App& app, const std::string& text) {
  pd::App* a = &app;
  app.run_on_main_thread([a, text] {
    show_main_window(*a);
    a->message_box(kNoticeCaption, text, pd::MessageKind::kInfo, a->get_window(kMainWindowLabel));
  });
}

void show_main_window(pd::App& app) {
  auto w = app.get_window(kMainWindowLabel);
  if (!w) return;
  w->unminimize();
  w->show();
  w->set_focus();
}

void exit_app_with_code(pd::App& app, int code) {
  if (app.request_exit(code)) return;
  app.exit_immediately(code);
}

void on_window_event(pd::App& app, const pd::WindowEvent& ev) {
  if (ev.kind != pd::WindowEventKind::kCloseRequested || ev.label != kMainWindowLabel) return;
  auto agent = app.states().get<DesktopAgent>();
  TX_CHECK(agent != nullptr, "DesktopAgent is registered before the window exists");
  CloseInputs in;
  in.tray_available = app.tray_available();
  auto& lock = agent->operation_lock();
  in.operation_lock_free = lock.try_lock();
  if (in.operation_lock_free) {
    auto st = agent->status();
    lock.unlock();
    in.status_readable = st.ok();
    if (st.ok()) {
      in.running = st->running;
      in.configured = st->configured;
    }
  }
  auto decision = decide_close(in);
  if (decision == CloseDecision::kClose) return;
  if (ev.prevent) *ev.prevent = true;
  if (decision == CloseDecision::kExitFlow) {
    spawn_exit_flow(app);
    return;
  }
  if (auto w = app.get_window(kMainWindowLabel)) w->hide();
}

void on_tray_menu_event(pd::App& app, const std::string& id) {
  if (id == "show-agent")
    show_main_window(app);
  else if (id == "exit-agent")
    spawn_exit_flow(app);
}

Status build_tray(pd::App& app) {
  pd::TrayConfig tray;
  tray.id = "desktop-agent";
  tray.tooltip = kProductName;
  tray.menu = {{"show-agent", "打开Tessarin"}, {"exit-agent", "退出Tessarin"}};
  tray.icon = app.context().default_window_icon;
  tray.on_menu = [](pd::App& a, const std::string& id) { on_tray_menu_event(a, id); };
  return app.build_tray(std::move(tray));
}

}  // namespace tessarix::desktop
