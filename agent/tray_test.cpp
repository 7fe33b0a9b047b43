/*
 * Tests the tray's menu, switch and status text against temporary folders, with no icon or display
 * needed. The switch is driven through tray_choose and read back, and status.json is rewritten for
 * each status text. Each test has its own TempDir, so a pause in one can't reach another.
 */
#include <gtest/gtest.h>

#include "agent/state.h"
#include "agent/tray.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::agent {
namespace {

using testkit::TempDir;
using testkit::write_file;

TEST(TrayMenu, PauseAndResumeFollowTheMarker) {
  TempDir dir;
  std::string root = dir.path().string();
  auto menu = tray_menu(root);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "查看状态");
  EXPECT_EQ(menu[3].label, "退出 Agent");
  // A fresh folder counts as sharing, so pausing is offered and resuming is greyed.
  EXPECT_TRUE(menu[1].enabled);
  EXPECT_FALSE(menu[2].enabled);

  EXPECT_FALSE(tray_choose(root, kTrayPause).message);
  EXPECT_FALSE(sharing_enabled(root));
  menu = tray_menu(root);
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_TRUE(menu[2].enabled);

  tray_choose(root, kTrayResume);
  EXPECT_TRUE(sharing_enabled(root));
  EXPECT_TRUE(tray_choose(root, kTrayExit).exit);
  EXPECT_TRUE(tray_choose(root, kTrayStatus).show_status);
  // 0 is no menu id; it reaches the default branch and leaves the choice empty.
  auto none = tray_choose(root, 0);
  EXPECT_FALSE(none.exit || none.show_status || none.message);
}

TEST(TrayMenu, FailedSwitchShowsTheError) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto c = tray_choose((dir / "file").string(), kTrayPause);  // a file where the directory should be
  ASSERT_TRUE(c.message);
  EXPECT_EQ(c.message->first, "无法更新接单状态");
}

TEST(TrayStatus, TextPerState) {
  TempDir dir;
  std::string root = dir.path().string();
  EXPECT_EQ(tray_status_text(root), "Agent 正在启动");
  write_file(dir / "status.json", "{not json");
  EXPECT_EQ(tray_status_text(root), "Agent 正在启动");
  // The cases cover an empty reason, a reason put on a second line, a state with no text of its
  // own, and a report that leaves reason out.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"state":"ready","reason":""})", "可接单"},
      {R"({"state":"checking","reason":"等待平台发布检测工作流"})", "正在检测 ComfyUI\n等待平台发布检测工作流"},
      {R"({"state":"disabled","reason":"r"})", "disabled\nr"},
      {R"({"state":"personal_queue_busy"})", "个人任务优先"},
  };
  for (const auto& [status, text] : cases) {
    write_file(dir / "status.json", status);
    EXPECT_EQ(tray_status_text(root), text);
  }
}

}  // namespace
}  // namespace tessarix::agent
