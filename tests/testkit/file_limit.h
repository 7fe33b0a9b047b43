// This process's soft limit of open files, set for a scope; the hard limit
// stays as it is.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace tessarix::testkit {

inline std::size_t hard_file_limit() {
  rlimit l{};
  return ::getrlimit(RLIMIT_NOFILE, &l) == 0 ? static_cast<std::size_t>(l.rlim_max) : 0;
}

struct ScopedFileLimit {
  explicit ScopedFileLimit(std::size_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &was_) != 0) return;
    rlimit l = was_;
    l.rlim_cur = static_cast<rlim_t>(soft);
    set = ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~ScopedFileLimit() {
    if (set) (void)::setrlimit(RLIMIT_NOFILE, &was_);
  }
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;
  bool set = false;

 private:
  rlimit was_{};
};

}  // namespace tessarix::testkit
