// A small tmpfs of the test's own, to fill up: what a full disk does to a
// write is seen only on one. Mounting needs root; a test skips without it
// and runs its body again as an unprivileged user (unprivileged.h).
//
//   testkit::SmallDisk disk;
//   if (!disk.mounted) GTEST_SKIP() << disk.why;
//   ... testkit::fill_file(disk.point / "filler") ...
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/testkit/temp_dir.h"

namespace tessarix::testkit {

struct SmallDisk {
  TempDir point;
  bool mounted = false;
  std::string why;
  explicit SmallDisk(const char* size = "4m") {
    // A mount of our own where the kernel allows one, so a crash leaves
    // nothing mounted behind.
    if (::unshare(CLONE_NEWNS) == 0) (void)::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const std::string options = std::string("size=") + size + ",mode=1777";
    mounted = ::mount("tmpfs", point.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted) why = std::string("cannot mount a small tmpfs here (it needs root): ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted) ::umount2(point.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

// Writes `filler` until the disk refuses more.
inline void fill_file(const std::filesystem::path& filler) {
  std::ofstream out(filler, std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

}  // namespace tessarix::testkit
