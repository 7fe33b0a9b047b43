/*
 * Turns the worker's files under a root folder into menu entries and status text, and turns a
 * chosen menu id into an action. Nothing is cached between calls: tray_menu asks for the switch
 * again each time, and tray_status_text rereads status.json. tray_choose changes the switch
 * itself, but only sets flags for the status box and for exiting, which its caller must act on.
 */
#include "agent/tray.h"

#include <optional>

#include "agent/state.h"
#include "core/fs/read_file.h"

namespace tessarix::agent {

std::vector<TrayMenuEntry> tray_menu(const std::string& root) {
  return {
      {kTrayStatus, "查看状态", true},
      {kTrayPause, "暂停接单", sharing_enabled(root)},
      {kTrayResume, "恢复接单", !sharing_enabled(root)},
      {kTrayExit, "退出 Agent", true},
  };
}

std::string tray_status_text(const std::string& root) {
  std::optional<std::string> bytes = fs::read_whole_file(join_path(root, "status.json"));
  if (!bytes) return "Agent 正在启动";
  auto report = json::read_text<AgentReport>(*bytes);
  if (!report.ok()) return "Agent 正在启动";
  const std::string& state = report->state;
  const std::string& reason = report->reason;
  static const std::pair<const char*, const char*> kTexts[] = {
      {"paused", "已暂停接单"},         {"busy", "执行中"},           {"personal_queue_busy", "个人任务优先"},
      {"ready", "可接单"},              {"checking", "正在检测 ComfyUI"}, {"waiting", "等待重试"},
      {"waiting_comfyui", "等待 ComfyUI"}, {"registering", "设备注册中"},
  };
  // A state missing from the table is shown as it stands, so "disabled" with reason "r" gives two
  // lines, "disabled" and "r".
  std::string text = state;
  for (const auto& [k, v] : kTexts)
    if (state == k) text = v;
  if (!reason.empty()) text += "\n" + reason;
  return text;
}

TrayChoice tray_choose(const std::string& root, int id) {
  TrayChoice c;
  switch (id) {
    case kTrayStatus:
      c.show_status = true;
      break;
    case kTrayPause:
    case kTrayResume:
      // One call serves both entries: pause passes false, resume passes true.
      if (auto st = set_sharing(root, id == kTrayResume); !st.ok())
        c.message = std::make_pair(std::string("无法更新接单状态"), st.error().text());
      break;
    case kTrayExit:
      c.exit = true;
      break;
    default:
      break;
  }
  return c;
}

}  // namespace tessarix::agent
