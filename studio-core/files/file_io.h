// File steps shared by the library, the migrations and the cleanup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/atomic_write.h"
#include "core/result.h"
#include "core/util/sha256.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

// An open file descriptor, closed with the object unless closed first.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // The close's own result, for writers that must know it.
  int close();

 private:
  int fd_;
};

// Copies `source` into a new file `temp` (created exclusively), hashing the
// bytes as they pass, flushes it to the disk and only then gives it the
// source's permissions, so a read-only source never leaves a copy that must
// be opened for writing again. One read pass. On failure `temp` is removed.
// An unflushed copy is left to a later flush of its whole file system
// (many files, one flush).
enum class CopyFlush { flushed, unflushed };
Result<util::FileDigest> copy_hashing(const fs::path& source, const fs::path& temp,
                                      CopyFlush flush = CopyFlush::flushed);
// Renames a flushed file onto `target` and flushes the folder holding it.
Status commit_file(const fs::path& temp, const fs::path& target);
// Writes `bytes` to `target` through "<uuid>.part" beside it, flushed as
// `flush` says (by default the file and its rename).
Status write_file_durably(const fs::path& target, std::string_view bytes,
                          tessarix::fs::AtomicWriteOptions::Flush flush =
                              tessarix::fs::AtomicWriteOptions::Flush::file_and_folder);
// Creates `dir` and its missing parents owner-only (0700); the folder
// holding each new one is flushed so the new entry survives a crash.
Status create_dirs(const fs::path& dir);
// Flushes a folder's entries to the disk.
Status sync_dir(const fs::path& dir);

// Folders whose entries changed, flushed together once the files in them
// are flushed and before anything names them. Each flush of a new file
// commits the file system's journal with every change made before it, so
// the folders' own flushes then find little left to do; flushed one by one
// between the steps, each would commit the journal again.
class FolderFlush {
 public:
  // create_dirs without the flushes: the folders holding new ones are kept.
  Status create_dirs(const fs::path& dir);
  // Renames a flushed file onto `target`; its folder is kept.
  Status rename(const fs::path& from, const fs::path& target);
  void add(const fs::path& dir);
  // Flushes each kept folder once; they are kept again after a failure.
  Status flush();
  bool empty() const { return dirs_.empty(); }

 private:
  std::vector<fs::path> dirs_;
};
// Space available to this user on the volume holding `dir`.
Result<std::uint64_t> free_space(const fs::path& dir);
Error system_error(const std::error_code& ec, const fs::path& path);
Error errno_error(const fs::path& path);
Error errno_error(const fs::path& path, int err);

// Removes a file on every way out unless released. While it lives, its
// path counts as in use for clear_interrupted_copies.
class TempFile {
 public:
  explicit TempFile(fs::path path);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }
  void release();

 private:
  fs::path path_;
};

// A fresh name for a copy in progress in `dir`: "." + UUID + ".part".
fs::path copy_temp_path(const fs::path& dir);
// Removes what killed copies left directly in `dir`: ".<uuid>.part" files
// and folders and ".segments-<uuid>" folders that no copy of this process
// is writing.
// Best effort: a folder that cannot be read is left alone.
void clear_interrupted_copies(const fs::path& dir);

}  // namespace tessarix::studio
