// Finding what end-to-end tests run and where they connect.
//
//   auto agent = tessarix::testkit::built_program("tessarix-agent");
//   std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessarix::testkit {

// The path of a program built in this build tree ("tessarix-agent"), found
// under the build directory; empty when it was not built.
std::filesystem::path built_program(std::string_view name);

// A local port with nothing listening (bound, then closed).
std::uint16_t closed_port();

}  // namespace tessarix::testkit
