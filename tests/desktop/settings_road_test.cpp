// 系统设置 in the real window on the real back end: the local API switched
// on at a chosen port and refused a busy one, the model folder moved and
// its old copy cleaned, and the monitor's figures in a 960 × 640 window.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/desktop/road_fixture.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::road {
namespace {

class SettingsRoad : public RoadFixture {
 protected:
  SettingsRoad() : RoadFixture("settings-road") {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program()); }
};

// Switched on at a free port, the service listens there; a port another
// program holds is refused with the reason in the owner's words.
TEST_F(SettingsRoad, TheLocalApiListensOnItsPortAndNamesABusyOne) {
  ASSERT_NO_FATAL_FAILURE(open_tab("api"));
  const std::string port_field = "[data-testid=local-api-port] input";
  const std::string status = "(document.querySelector('[data-testid=local-api-state]')?.innerText ?? '')";
  const std::string error = "(document.querySelector('[data-testid=local-api-error]')?.innerText ?? '')";
  ASSERT_TRUE(page_shows(status + " === '未运行'")) << d_.text(status);

  const int port = testkit::closed_port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(d_.click("[data-testid=local-api-enabled]"));
  ASSERT_TRUE(d_.type(port_field, std::to_string(port)));
  ASSERT_TRUE(d_.click("[data-testid=local-api-save]"));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('本地 API 服务设置已保存')"));
  EXPECT_TRUE(page_shows(status + " === " + json("运行中 · 端口 " + std::to_string(port)).dump())) << d_.text(status);
  json api = studio("snapshot")["local_api"];
  EXPECT_EQ(api.value("port", 0), port) << api.dump();
  EXPECT_TRUE(api.value("running", false)) << api.dump();
  shot("local-api-listening");

  webdriver::HeldPort busy;
  ASSERT_GT(busy.port(), 0);
  ASSERT_TRUE(d_.type(port_field, std::to_string(busy.port())));
  ASSERT_TRUE(d_.click("[data-testid=local-api-save]"));
  const std::string wanted = "无法监听本机端口 " + std::to_string(busy.port()) + "：端口已被其他程序占用：";
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=notice-error]')?.innerText.includes(" + json(wanted).dump() + ")"));
  // The status then says what the back end runs, not what ran before.
  json after = studio("snapshot")["local_api"];
  const std::string shown = after.value("running", false) ? "运行中 · 端口 " + std::to_string(after.value("port", 0)) : "未运行";
  EXPECT_TRUE(page_shows(status + " === " + json(shown).dump())) << d_.text(status) << " / " << after.dump();
  if (after["error"].is_string()) {
    EXPECT_TRUE(page_shows(error + ".startsWith(" + json(wanted).dump() + ")")) << d_.text(error);
  }
  shot("local-api-busy-port");
}

// The model folder moved with its old copy left behind: 模型清理 lists the
// old copy, and cleaning it removes it from the old folder.
TEST_F(SettingsRoad, AMovedModelFoldersOldCopyIsListedAndCleaned) {
  if (!has_xdotool()) GTEST_SKIP() << "no xdotool";
  fs::path file = tmp_ / "picked" / "base.safetensors";
  fs::create_directories(file.parent_path());
  testkit::write_file(file, testkit::tiny_safetensors(4000, 'w'));
  json model = studio("import_model", {{"path", file.string()}, {"role", "checkpoints"}});
  ASSERT_TRUE(model.is_object()) << model.dump();
  const fs::path old_root = studio("snapshot")["roots"].value("models", "");
  ASSERT_FALSE(old_root.empty());
  const fs::path target = tmp_ / "new-models";
  fs::create_directories(target);

  ASSERT_NO_FATAL_FAILURE(open_tab("storage"));
  ASSERT_TRUE(d_.click("[data-root=models] [data-testid=migrate-root]"));
  ASSERT_TRUE(d_.answer_file_dialog("更换目录", target.string()));
  ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('目录已更换')", 60s));
  EXPECT_TRUE(page_shows("document.querySelector('[data-root=models]')?.innerText.includes(" + json(target.string()).dump() + ")"))
      << d_.text("document.querySelector('[data-root=models]')?.innerText");

  // What the old folder holds of the library, before the clean-up.
  auto files_below = [](const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) ++n;
    return n;
  };
  ASSERT_GT(files_below(old_root), 0u) << "the move left no old copy behind";

  ASSERT_TRUE(d_.click("[data-testid=cleanup-preview]"));
  const std::string entry = "document.querySelector('[data-testid=cleanup-entry]')";
  ASSERT_TRUE(page_shows(entry + "?.innerText.includes('base.safetensors')")) << d_.text(entry + "?.innerText ?? ''");
  EXPECT_TRUE(d_.eval(entry + ".innerText.includes(" + json(old_root.string()).dump() + ")").get<bool>())
      << d_.text(entry + ".innerText");
  shot("cleanup-listed");
  ASSERT_TRUE(d_.click("[data-testid=cleanup-entry] .el-checkbox"));
  ASSERT_TRUE(d_.click("[data-testid=cleanup-clean]"));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('已清理 1 个旧模型副本')"));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=cleanup-none]')")) << d_.text(entry + "?.innerText ?? ''");
  EXPECT_TRUE(eventually([&] { return files_below(old_root) == 0; }, 10s)) << files_below(old_root) << " files left in " << old_root;
  // The library still has its model, in the new folder.
  json models = studio("snapshot")["models"];
  ASSERT_EQ(models.size(), 1u) << models.dump();
  shot("cleanup-done");
}

// In the smallest window the monitor names each disk, shows each network's
// rates once it has two samples, and every figure keeps to one line, whole.
TEST_F(SettingsRoad, TheMonitorsFiguresFitOneLineAt960) {
  ASSERT_TRUE(smallest_window());
  ASSERT_NO_FATAL_FAILURE(open_tab("monitor"));
  const std::string monitor = "document.querySelector('[data-testid=performance-monitor]')";
  // Rates need two samples; a network's rate reads as figures once they are in.
  ASSERT_TRUE(page_shows("[...document.querySelectorAll('[data-testid=disk] .stat-label')].length > 0 && "
                         "[...document.querySelectorAll('[data-testid=disk] .stat-label')].every(e => /^磁盘 \\S/.test(e.innerText))"))
      << d_.text(monitor + "?.innerText");
  json sample = d_.invoke("system_monitor", json::object())["ok"];
  if (sample["networks"].is_array() && !sample["networks"].empty()) {
    EXPECT_TRUE(page_shows("[...document.querySelectorAll('[data-testid=network] .stat-value')].length > 0 && "
                           "[...document.querySelectorAll('[data-testid=network] .stat-value')]"
                           ".every(e => /接收 \\d.*\\/s · 发送 \\d.*\\/s/.test(e.innerText))",
                           15s))
        << d_.text(monitor + "?.innerText");
  }
  ASSERT_TRUE(page_shows("[...document.querySelectorAll('[data-testid=performance-monitor] [data-testid=spark] polyline')]"
                         ".some(p => p.getAttribute('points').split(' ').length >= 2)", 15s));

  // One line: an element no taller than one line box; a figure also shown
  // whole (a label may end in an ellipsis, its full text in its title).
  const std::string broken =
      "[...document.querySelectorAll('[data-testid=performance-monitor] .stat-label, "
      "[data-testid=performance-monitor] .stat-value')].filter(e => e.offsetParent).map(e => {"
      "  const s = getComputedStyle(e);"
      "  const line = parseFloat(s.lineHeight) || parseFloat(s.fontSize) * 1.6;"
      "  const tall = e.getBoundingClientRect().height > line * 1.5;"
      "  const cut = e.classList.contains('stat-value') && e.scrollWidth > e.clientWidth + 1;"
      "  return tall || cut ? `${e.innerText} (${Math.round(e.getBoundingClientRect().height)}px / ${line}px${cut ? ', cut' : ''})` : '';"
      "}).filter(Boolean)";
  json wrapped = d_.eval(broken);
  EXPECT_TRUE(wrapped.is_array() && wrapped.empty()) << "figures off one line at 960: " << wrapped.dump();
  EXPECT_GT(d_.eval("document.querySelectorAll('[data-testid=performance-monitor] .stat-value').length").get<int>(), 2);
  shot("monitor-960");
}

}  // namespace
}  // namespace tessarix::road
