// Closing, hiding and exiting: the exit flow every request to quit goes
// through, the main window's close handler, and the tray.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop/app.h"

namespace tessarix::desktop {

enum class CloseDecision { kClose, kHide, kExitFlow };

struct CloseInputs {
  bool tray_available = false;
  bool operation_lock_free = true;
  bool status_readable = true;
  bool running = false;
  bool configured = false;
};

// The main window stays, hidden to the tray, while the worker runs, the
// device is configured, another operation is in progress, or the status
// cannot be read. With no tray to hide to, the window is the only way to
// quit: the close then runs the exit flow, whose notices and questions keep
// the window when the owner or the worker says so.
CloseDecision decide_close(const CloseInputs& in);

inline constexpr const char* kNoticeCaption = "接单服务仍在运行";
inline constexpr const char* kBusyText = "接单服务正在处理另一项操作，请稍后再退出。";

void spawn_exit_flow(platform::desktop::App& app);
// The exit decision itself, run as a task.
void exit_flow(platform::desktop::App& app);
void notify_agent_still_running(platform::desktop::App& app, const std::string& text);

// A refused stop must not trap the owner: the notice asks whether to exit
// anyway, ending the worker at once.
inline constexpr const char* kForceExitQuestion = "\n\n仍要立即退出吗？接单服务会随之结束，下次启动时从当前进度继续。";
inline constexpr const char* kKeepRunning = "继续运行";
inline constexpr const char* kExitNow = "立即退出";
void offer_forced_exit(platform::desktop::App& app, const std::string& text);
void show_main_window(platform::desktop::App& app);
void exit_app_with_code(platform::desktop::App& app, int code);

// Application-level events of the event loop: an exit request without a
// code becomes the exit flow; the final exit shuts the states down.
void on_run_event(platform::desktop::App& app, const platform::desktop::RunEvent& ev);

void on_window_event(platform::desktop::App& app, const platform::desktop::WindowEvent& ev);
void on_tray_menu_event(platform::desktop::App& app, const std::string& id);
Status build_tray(platform::desktop::App& app);

}  // namespace tessarix::desktop
