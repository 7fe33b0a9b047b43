// Whole-file replacement that a reader sees as either the old or the new
// content: bytes go to a fresh temporary file in the target's directory,
// are synced, and the file is renamed over the target.
//
//   TX_TRY(tessarix::fs::write_file_atomic(dir / "paused", ""));          // desktop
//   TX_TRY(tessarix::fs::write_file_atomic_agent(dir / "state.json", s)); // worker
//   auto made = tessarix::fs::create_file_atomic(key_path, bytes, opts);  // no replace
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessarix::fs {

// The one text every failure of the desktop's write shows.
inline constexpr std::string_view kDesktopWriteFailedText = "无法保存本地接单服务 配置。";

struct AtomicWriteOptions {
  // Temporary name: prefix + suffix(). The suffix is drawn again while the
  // name is taken, at most `max_name_attempts` times.
  std::string temp_prefix = ".tmp";
  std::function<std::string()> temp_suffix;  // empty: 6 random letters or digits
  int max_name_attempts = 1024;
  mode_t mode = 0600;
  // What reaches the disk before the write returns: the file and its rename
  // (the default); the file only, for a caller that flushes the folder once
  // after several renames; or neither, for a file no reader relies on after
  // a power cut. A killed process loses nothing in any of them.
  enum class Flush { file_and_folder, file, none };
  Flush flush = Flush::file_and_folder;
  // Test hook: runs when the temporary file is complete and synced, just
  // before the rename. A crash here leaves the old target whole.
  std::function<void()> before_rename;
};

// The desktop's options: ".tmp" + 6 random letters or digits.
AtomicWriteOptions desktop_write_options();
// The worker's options: ".agent-" + a random decimal number, mode 0600.
AtomicWriteOptions agent_write_options();

// Creates or replaces `target`. The parent directory must exist. Errors
// carry the file system's own text ("open /d/.tmpAb12Cd: Permission denied").
// A failure leaves the target as it was and removes the temporary file.
// A path with no parent (empty, or "/") is a programming error.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    const AtomicWriteOptions& options);

// The desktop's write: every failure is kDesktopWriteFailedText (the file
// system's text stays below it as a cause, for logs).
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options);

// The worker's write: returns the file system's error.
Status write_file_atomic_agent(const std::filesystem::path& target, std::string_view bytes);

// Like write_atomic, but never replaces: true when the file was created with
// these bytes, false when `target` already existed (left untouched).
Result<bool> create_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                const AtomicWriteOptions& options);

// Writes all of `bytes` to `fd`, going on after short and interrupted
// writes: 0, or the error number of the write that failed (ENOSPC for one
// that wrote nothing, which only a full disk does to a regular file).
int write_fully(int fd, std::string_view bytes);

// "<op> <path>: <strerror(err)>", the form of every file-system error here.
std::string system_error_text(std::string_view op, const std::filesystem::path& path, int err);
// That text as an error marked with the error number (core/errors/kinds.h),
// so callers and the owner's description go by the number, not the text.
Error system_failure(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace tessarix::fs
