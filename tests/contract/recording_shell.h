// A file shell that only keeps what it was asked to open or show, for the
// recordings of actions that reach the owner's file manager.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/external.h"

namespace tessarix::contract {

struct RecordingShell : platform::desktop::FileShell {
  Status open(const std::filesystem::path& path) override { return keep("open", path); }
  Status reveal(const std::filesystem::path& file) override { return keep("reveal", file); }
  Status keep(const char* how, const std::filesystem::path& path) {
    std::lock_guard l(mu);
    seen.push_back(std::string(how) + " " + path.string());
    return ok_status();
  }
  std::string last() {
    std::lock_guard l(mu);
    return seen.empty() ? "" : seen.back();
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

}  // namespace tessarix::contract
