// The reply inside a command's answer as the desktop doubles write it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/json/value.h"

namespace tessarix::desktop::testing {

// The reply of a "ok: <reply>" answer; null, and a failure, for an error.
inline json::Value reply_of(const std::string& answer) {
  EXPECT_EQ(answer.rfind("ok: ", 0), 0u) << answer;
  return answer.rfind("ok: ", 0) == 0 ? json::Value::parse(answer.substr(4)) : json::Value();
}

}  // namespace tessarix::desktop::testing
