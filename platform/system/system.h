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

// Gives the memory the allocator holds free back to the system, after a
// burst of short-lived allocations (glibc keeps what it freed, in every
// thread's arena, for the life of the process). Takes a few milliseconds;
// does nothing where the allocator has no such call.
void release_free_memory();

}  // namespace tessarix::platform
