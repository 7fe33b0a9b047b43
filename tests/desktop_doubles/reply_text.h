// The reply inside a command's answer as the desktop doubles write it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace tessarix::desktop::testing {

// The reply of a "ok: <reply>" answer; null, and a failure, for an error.
inline nlohmann::json reply_of(const std::string& answer) {
  EXPECT_EQ(answer.rfind("ok: ", 0), 0u) << answer;
  return answer.rfind("ok: ", 0) == 0 ? nlohmann::json::parse(answer.substr(4)) : nlohmann::json();
}

}  // namespace tessarix::desktop::testing
