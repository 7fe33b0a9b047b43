// ZIP archives built by the bundle tests, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testkit/temp_dir.h"

namespace tessarix::studio::testing {

// Builds small ZIP files on disk for tests and can then falsify one size in them. A list of
// entries goes through libarchive into a finished archive. The size patch works on the raw bytes
// of such a file afterwards, so it has to run once the archive is closed.
struct ZipEntry {
  std::string name;
  // File contents, or the target path for a link; a dir entry ignores it.
  std::string data;
  enum Type { file, dir, link } type = file;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& z : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, z.name.c_str());
    if (z.type == ZipEntry::dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (z.type == ZipEntry::link) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, z.data.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(z.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (z.type == ZipEntry::file && !z.data.empty()) {
      ASSERT_EQ(archive_write_data(a, z.data.data(), z.data.size()), static_cast<la_ssize_t>(z.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the central directory, which declare_size later needs to find.
  archive_write_close(a);
  archive_write_free(a);
}

// Rewrites the uncompressed size that the archive declares for `name`, in
// its central and its local header, so the archive lies about it.
inline void declare_size(const std::filesystem::path& path, const std::string& name, std::uint32_t size) {
  std::string bytes = testkit::read_file(path);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  auto patch = [&](const std::string& sig, std::size_t name_len_at, std::size_t name_at, std::size_t size_at) {
    for (std::size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) {
      // The signature can also turn up inside entry data, so the name's length and bytes must
      // match too; the length keeps "a" from matching "ab".
      if (u16(at + name_len_at) != name.size() || bytes.compare(at + name_at, name.size(), name) != 0) continue;
      // Little-endian, as ZIP stores it: 300 (0x12C) becomes 2C 01 00 00.
      for (int i = 0; i < 4; ++i) bytes[at + size_at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
      return true;
    }
    return false;
  };
  // Offsets count from the signature: name length, name, uncompressed size. The central entry must
  // exist, or the test fails before the file is rewritten.
  ASSERT_TRUE(patch(std::string("PK\x01\x02", 4), 28, 46, 24)) << name;
  patch(std::string("PK\x03\x04", 4), 26, 30, 22);
  testkit::write_file(path, bytes);
}

}  // namespace tessarix::studio::testing
