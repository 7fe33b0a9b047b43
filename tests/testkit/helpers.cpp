/*
 * Gives tests scratch directories, whole-file reads and writes, the newest build of a program and
 * an unused loopback port. A failed mkdtemp, write or bind prints to stderr and aborts the test
 * process, while a failed read or search returns an empty value for the caller to check. The
 * functions share no state.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::testkit {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so afterwards this string holds the real directory name.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessarix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal leaves files behind instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may reach the disk only here; a failed open, or a parent directory that could
  // not be made, also shows up here.
  if (!out.flush()) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    std::abort();
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path built_program(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path root = TESSARIX_BINARY_DIR;
  // A program may also lie copied beside another (the worker beside the
  // desktop program), and a copy is refreshed only when that one is
  // rebuilt: the newest file is the one just built.
  std::filesystem::path found;
  std::filesystem::file_time_type newest{};
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && it->path().filename() == "CMakeFiles") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == name && it->is_regular_file() && ::access(it->path().c_str(), X_OK) == 0) {
      std::error_code tec;
      auto t = std::filesystem::last_write_time(it->path(), tec);
      // The clock's epoch may lie in the future (2174 in libstdc++), making today's times less
      // than `newest`'s initial value, so the first match is taken without comparing.
      if (!tec && (found.empty() || t > newest)) {
        found = it->path();
        newest = t;
      }
    }
  }
  return found;
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind picks a free port and getsockname reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("closed_port");
    std::abort();
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tessarix::testkit
