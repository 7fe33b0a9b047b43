// The optional tray of a worker run by hand: the status, pausing and
// resuming new jobs, and stopping the worker. It keeps no state of its own:
// the switch is the `paused` marker and the status is status.json.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessarix::agent {

inline constexpr const char* kTrayTitle = "Norvell 闲置算力";

enum TrayItem { kTrayStatus = 1, kTrayPause = 2, kTrayResume = 3, kTrayExit = 4 };

struct TrayMenuEntry {
  int id;
  std::string label;
  bool enabled;
};

// The four entries, with the switch read afresh.
std::vector<TrayMenuEntry> tray_menu(const std::string& root);

// The text of the status box.
std::string tray_status_text(const std::string& root);

struct TrayChoice {
  bool show_status = false;
  bool exit = false;
  // A message box to show: caption and text.
  std::optional<std::pair<std::string, std::string>> message;
};
// What choosing a menu entry does; pausing and resuming happen here.
TrayChoice tray_choose(const std::string& root, int id);

class Tray {
 public:
  virtual ~Tray() = default;
};

// Shows the tray on a thread of its own where a tray host exists; returns
// null (and the worker runs on) where none does.
std::unique_ptr<Tray> start_tray(const std::string& root, std::function<void()> stop);

}  // namespace tessarix::agent
