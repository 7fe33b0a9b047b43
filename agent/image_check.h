// Checks a result image before it is cached and uploaded.
#pragma once

#include <string>

namespace tessarix::agent {

inline constexpr unsigned long long kMaxResultPixels = 16777216;

// PNG and JPEG bytes must describe 1..16777216 pixels and decode completely;
// bytes of any other kind are not checked.
bool image_acceptable(const std::string& bytes);

}  // namespace tessarix::agent
