// A scratch directory per test, and small file helpers.
//
//   tessarix::testkit::TempDir dir;
//   write_file(dir / "state.json", "{}");
//   EXPECT_EQ(read_file(dir / "state.json"), "{}");
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessarix::testkit {

// A fresh unique directory under the system's temp directory, removed with
// everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file (parents created); aborts the test program on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace tessarix::testkit
