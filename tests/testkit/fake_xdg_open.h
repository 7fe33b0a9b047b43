// An xdg-open first on PATH that writes its environment and argument to a
// file, for as long as the object lives: what the program asked the desktop
// to open, without opening anything. Programs started after it (also by
// the window tests' driver) find it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::testkit {

class FakeXdgOpen {
 public:
  FakeXdgOpen() {
    write_file(dir_ / "xdg-open",
               "#!/bin/sh\n"
               "{ env; echo \"ARG=$1\"; } >\"$XDG_OPEN_OUT.part\" && mv \"$XDG_OPEN_OUT.part\" \"$XDG_OPEN_OUT\"\n");
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
  }
  std::filesystem::path out() const { return dir_ / "seen"; }
  // What the started xdg-open saw, once it has written it.
  std::string seen(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    while (!std::filesystem::exists(out(), ec) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(out(), ec) ? read_file(out()) : std::string();
  }
  // Forgets what it saw, for the next call.
  void reset() {
    std::error_code ec;
    std::filesystem::remove(out(), ec);
  }

 private:
  static std::string path_after(const std::filesystem::path& first) {
    const char* rest = std::getenv("PATH");
    return first.string() + ":" + (rest && *rest ? rest : "/usr/bin:/bin");
  }
  TempDir dir_;
  ScopedEnv path_{"PATH", path_after(dir_.path())};
  ScopedEnv out_{"XDG_OPEN_OUT", out().string()};
};

}  // namespace tessarix::testkit
