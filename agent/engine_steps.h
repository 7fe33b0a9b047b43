// What the engine's steps, spread over several files, share.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tessarix::agent {

inline constexpr auto kSecond = std::chrono::seconds(1);
inline constexpr const char* kWaitComfy = "等待 ComfyUI";

std::string join(const std::vector<std::string>& parts, const std::string& sep);
// Outside text as it may be stored or sent: signed links cut, length capped.
std::string reported(const std::string& text);

}  // namespace tessarix::agent
