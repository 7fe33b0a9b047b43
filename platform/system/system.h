// The operating system and processor architecture the program was built
// for, in the names the compute platform expects ("windows"/"amd64" on a
// Windows x86-64 build, "linux"/"amd64" here, "arm64" on 64-bit ARM).
//
//   auto id = tessarix::platform::platform_identity();  // id.os, id.arch
#pragma once

#include <cstddef>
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

// Lifts the soft limit of open files to the hard one, as servers do at
// start, so that many callers cannot take the files the program itself
// needs. Returns the soft limit in force afterwards.
std::size_t raise_open_file_limit();
// The soft limit of open files now.
std::size_t open_file_limit();

}  // namespace tessarix::platform
