#include "platform/desktop/external.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/desktop/web_view_env.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::platform::desktop {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

// An xdg-open on PATH that writes its environment and argument to a file.
class FakeXdgOpen {
 public:
  FakeXdgOpen() {
    testkit::write_file(dir_ / "xdg-open",
                        "#!/bin/sh\n"
                        "{ env; echo \"ARG=$1\"; } >\"$XDG_OPEN_OUT.part\" && mv \"$XDG_OPEN_OUT.part\" \"$XDG_OPEN_OUT\"\n");
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
  }
  fs::path out() const { return dir_ / "seen"; }
  // What the started xdg-open saw, once it has written it.
  std::string seen() const {
    for (int i = 0; i < 500 && !fs::exists(out()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(out()) ? testkit::read_file(out()) : std::string();
  }

 private:
  TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
  ScopedEnv out_{"XDG_OPEN_OUT", out().string()};
};

const char* const kOwnerSet = "JSC_useDFGJIT";

TEST(WebViewEnvironment, SetsWhatTheOwnerLeftAndTheProgramsItStartsDoNotInheritIt) {
  ScopedEnv owner(kOwnerSet, "true");
  ScopedEnv gl("GDK_GL", nullptr);
  ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", nullptr);
  tune_web_view_environment();
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_STREQ(std::getenv(kOwnerSet), "true");

  TempDir files;
  struct Case {
    const char* name;
    std::function<Status()> open;
    std::string arg;
  };
  const Case cases[] = {
      {"browser", [] { return system_browser()->open("https://example.invalid/a"); }, "https://example.invalid/a"},
      {"file shell", [&] { return system_file_shell()->open(files / "-a.png"); }, (files / "-a.png").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXdgOpen xdg;
    ASSERT_TRUE(c.open().ok());
    std::string seen = xdg.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.find("ARG=" + c.arg + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string(kOwnerSet) + "=true\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("GDK_GL="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("WEBKIT_DISABLE_DMABUF_RENDERER="), std::string::npos) << seen;
  }
}

TEST(WebViewEnvironment, OpeningWithoutXdgOpenIsAnError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(system_browser()->open("https://example.invalid/").ok());
  EXPECT_FALSE(system_file_shell()->open(empty / "a.png").ok());
}

}  // namespace
}  // namespace tessarix::platform::desktop
