// A small tmpfs of the test's own, for cases that need a full disk. Mounting
// needs root; a test skips when it cannot (run the case again unprivileged
// inside it with run_also_unprivileged: the mount lets every user write).
//
//   testkit::SmallDisk disk;
//   if (!disk.mounted) GTEST_SKIP() << disk.why;
//   ... make the data folder below disk.point ...
//   testkit::fill_disk(disk.point / "filler");
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/testkit/temp_dir.h"

namespace tessarix::testkit {

struct SmallDisk {
  TempDir point;
  bool mounted = false;
  std::string why;
  explicit SmallDisk(const std::string& size = "4m") {
    // A mount of our own where the kernel allows one, so a crash leaves
    // nothing mounted behind.
    if (::unshare(CLONE_NEWNS) == 0) (void)::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    mounted = ::mount("tmpfs", point.path().c_str(), "tmpfs", 0, ("size=" + size + ",mode=1777").c_str()) == 0;
    if (!mounted) why = std::string("cannot mount a small tmpfs here (it needs root): ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted) ::umount2(point.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

// Writes `filler` until the disk refuses another byte (a short write takes
// what room is left, the next one fails); removing it frees the room again.
inline void fill_disk(const std::filesystem::path& filler) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string block(64 * 1024, 'x');
  while (true) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace tessarix::testkit
