// What the real-window tests share: a data folder of their own, the program
// opened on it in automation mode, calls to its back end, page waits whose
// failures carry the page's notices, and the screenshots they keep.
//
//   class MyRoad : public road::RoadFixture {
//    protected:
//     MyRoad() : RoadFixture("my-road") {}
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program()); }
//   };
//
// Header only: the program and the artifacts folder are the including test
// target's TX_DESKTOP_BIN and TX_ARTIFACTS_DIR.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/desktop/webdriver_harness.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webdriver::eventually;

// A data folder as an earlier run of the program leaves it: the layout
// marker and the studio's state folder.
inline void lay_out_data_folder(const fs::path& data) {
  fs::create_directories(data / "studio" / "state");
  std::ofstream(data / ".tessarin-layout-v1");
}

// The deployment's download hosts in `data`: the loopback hub at `hub`
// (its files at `files`) stands in for Hugging Face, whose mirror is a
// closed port.
inline void write_download_hosts(const fs::path& data, const std::string& hub, const std::string& files) {
  json::Value endpoints = {{"hugging_face_origin", hub},
                           {"hugging_face_mirror", "http://127.0.0.1:1"},
                           {"extra_model_origins", {hub, files}}};
  std::ofstream(data / "studio" / "state" / "download-endpoints.json") << endpoints.dump();
}

// Where the screenshots of the tests in `folder` are kept.
inline fs::path artifacts_folder(const std::string& folder) { return fs::path(TX_ARTIFACTS_DIR) / folder; }

// The file dialogs are answered with xdotool; without it their tests skip.
inline bool has_xdotool() { return !webdriver::run_to_end({"sh", "-c", "command -v xdotool"}, {}, 1).empty(); }

class RoadFixture : public ::testing::Test {
 protected:
  explicit RoadFixture(const std::string& artifacts) : artifacts_(artifacts_folder(artifacts)) {}
  void TearDown() override { d_.end_program(30s); }

  // The arguments the driver starts the program with.
  std::vector<std::string> program_args() const { return {"--automation", "--data-dir", data_.string()}; }
  // Xvfb and the driver; `env` reaches the program too.
  void start_driver(std::vector<std::string> env = {}, const std::string& screen = "1920x1080x24") {
    ASSERT_TRUE(d_.start(std::move(env), screen));
  }
  // A session on the data folder, once the owner view shows.
  void open_program() {
    ASSERT_TRUE(d_.open(program_args()));
    ASSERT_TRUE(d_.find("[data-testid=status-card]", 60s)) << "the owner view never showed";
  }
  // The usual start: a laid-out data folder, the driver, the program.
  void start_program(std::vector<std::string> env = {}) {
    lay_out_data_folder(data_);
    ASSERT_NO_FATAL_FAILURE(start_driver(std::move(env)));
    ASSERT_NO_FATAL_FAILURE(open_program());
  }

  // A bridge command that must succeed; its value, or null.
  json::Value ok(const std::string& command, const json::Value& args = json::Value::object()) {
    json::Value r = d_.invoke(command, args);
    EXPECT_TRUE(r.contains("ok")) << command << " " << args.dump() << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json::Value();
  }
  json::Value studio(const std::string& action, const json::Value& args = json::Value::object()) {
    return ok("studio", {{"action", action}, {"args", args}});
  }
  json::Value agent(const std::string& action, const json::Value& args = json::Value::object()) {
    return ok("studio_agent", {{"action", action}, {"args", args}});
  }

  // Every notice the page shows, for failure messages.
  std::string notices() {
    return d_.text("[...document.querySelectorAll('[data-testid^=notice-]')].map(e => e.innerText).join(' | ')");
  }
  // Polls a page expression; a failure carries the page's notices.
  ::testing::AssertionResult page_shows(const std::string& expression) { return page_shows(expression, shows_within_); }
  ::testing::AssertionResult page_shows(const std::string& expression, std::chrono::milliseconds limit) {
    auto r = d_.wait_for(expression, limit);
    if (!r) r << "; notices: " << notices();
    return r;
  }

  // A studio page from the sidebar, once it shows.
  void open_page(const std::string& page) { ASSERT_TRUE(d_.open_studio_page(page)); }
  // A tab of the studio's settings.
  void open_tab(const std::string& tab) {
    ASSERT_NO_FATAL_FAILURE(open_page("settings"));
    ASSERT_TRUE(d_.click("#tab-" + tab)) << tab;
  }

  // The smallest window the owner gets, 960 × 640, once the page has it.
  ::testing::AssertionResult smallest_window() {
    d_.wd("POST", "/window/rect", {{"width", 960}, {"height", 640}});
    auto r = d_.wait_for("window.innerWidth <= 960", 10s);
    if (!r) r << "; the page is " << d_.text("window.innerWidth + 'x' + window.innerHeight");
    return r;
  }

  // Kept whether the step passed or not; a failed one says so in its name.
  void shot(const std::string& name) {
    (void)d_.screenshot(artifacts_ / (name + (::testing::Test::HasFailure() ? "-FAILED.png" : ".png")));
  }

  // How long page_shows waits when not told.
  std::chrono::milliseconds shows_within_ = 30s;
  fs::path artifacts_;
  testkit::TempDir tmp_;
  fs::path data_ = tmp_ / "install" / "data";
  webdriver::DesktopDriver d_{TX_DESKTOP_BIN, tmp_ / "driver"};
};

}  // namespace tessarix::road
