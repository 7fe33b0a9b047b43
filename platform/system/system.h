// The operating system and processor architecture the program was built
// for, in the names the compute platform expects ("windows"/"amd64" on a
// Windows x86-64 build, "linux"/"amd64" here, "arm64" on 64-bit ARM).
//
//   auto id = tessarix::platform::platform_identity();  // id.os, id.arch
#pragma once

#include <string_view>

namespace tessarix::platform {

struct PlatformIdentity {
  std::string_view os;
  std::string_view arch;
};

PlatformIdentity platform_identity();

}  // namespace tessarix::platform
