/*
 * Answers questions about the build target and manages two process resources, allocator memory and
 * the limit of open files. The target is settled by preprocessor branches, while the limits are
 * asked of the system on each call and nothing is cached.
 */
#include "platform/system/system.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif

#include <limits>

namespace tessarix::platform {

// Fixed at build time: a program reports what it was compiled for, which is
// what decides the binaries the platform may send it.
PlatformIdentity platform_identity() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#else
  constexpr std::string_view os = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr std::string_view arch = "386";
#elif defined(__arm__) || defined(_M_ARM)
  constexpr std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr std::string_view arch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  constexpr std::string_view arch = "ppc64le";
#elif defined(__s390x__)
  constexpr std::string_view arch = "s390x";
#else
  constexpr std::string_view arch = "unknown";
#endif
  // The views point at string literals, which last as long as the program, so callers may keep
  // them.
  return {os, arch};
}

void release_free_memory() {
#if defined(__GLIBC__)
  // The 0 asks glibc to keep no extra slack at the top of the heap.
  malloc_trim(0);
#endif
}

std::size_t open_file_limit() {
#if defined(__unix__) || defined(__APPLE__)
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
  // "No limit" is mapped to the largest size_t, so callers can compare it like any other number.
  if (l.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(l.rlim_cur);
#else
  return 8192;
#endif
}

std::size_t raise_open_file_limit() {
#if defined(__unix__) || defined(__APPLE__)
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    // Some systems refuse more than their own ceiling below the hard limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised.rlim_cur = 10240;
      // Tried only if it is a gain: a soft limit of 256 goes for 10240, while one of 20000 stays.
      // The result is ignored because the limit is read back below.
      if (raised.rlim_cur > l.rlim_cur) (void)::setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
#endif
  return open_file_limit();
}

}  // namespace tessarix::platform
