/*
 * Brings an input file into a job's own folder. The source path is resolved and opened once, and
 * that one descriptor serves both the check of kind and size and the copy itself. The bytes go to
 * a temporary file in the target's folder, which is flushed and closed before it is committed
 * under a fresh UUID name, so only the extension of the source's name survives. A refused source
 * returns its error before anything is written to the job's folder.
 */
#include "studio-core/jobs/job_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/fs/path_text.h"
#include "core/util/uuid.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {

namespace {

constexpr std::array<std::string_view, 11> kAcceptedExtensions{
    "png", "jpg", "jpeg", "webp", "mp4", "mov", "webm", "mp3", "wav", "flac", "ogg"};

// Copies the open source into `target` through a flushed temporary file.
Status copy_open_file(int source, const fs::path& source_path, const fs::path& target) {
  // Made in the target's own folder so both names lie on one filesystem. The guard covers the
  // early returns below until release() gives the file up after the commit.
  fs::path temp = copy_temp_path(target.parent_path());
  TempFile guard(temp);
  FileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno_error(temp);
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal cut the read short before it delivered bytes; the file offset has not moved, so
      // the read is simply repeated.
      if (errno == EINTR) continue;
      return errno_error(source_path);
    }
    if (n == 0) break;
    if (int err = tessarix::fs::write_fully(out.get(), {buffer.data(), static_cast<size_t>(n)}))
      return errno_error(temp, err);
  }
  if (::fsync(out.get()) != 0) return errno_error(temp);
  if (out.close() != 0) return errno_error(temp);
  TX_TRY(commit_file(temp, target));
  guard.release();
  return {};
}

}  // namespace

fs::path jobs_root(const fs::path& data_dir) { return data_dir / "state" / "jobs"; }


std::string job_input_extension(const fs::path& name) {
  std::string file = name.filename().string();
  size_t dot = file.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".png" gives empty, while "cat.PNG" gives
  // "png".
  if (dot == std::string::npos || dot == 0 || file == "..") return {};
  std::string ext = file.substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view ok : kAcceptedExtensions)
    if (ext == ok) return ext;
  return {};
}

Result<std::string> copy_job_input(const fs::path& folder, const std::string& source,
                                   const JobInputPolicy& policy) {
  std::error_code ec;
  // An empty path names no file, as any other missing one.
  if (source.empty()) return system_error(std::make_error_code(std::errc::no_such_file_or_directory), source);
  TX_TRY(tessarix::fs::check_path_text(source));
  fs::path real = fs::canonical(fs::path(source), ec);
  if (ec) return system_error(ec, source);
  // Opened without following a link (the canonical path has none left) and
  // without blocking, so a FIFO put in its place cannot hang the caller.
  FileDescriptor in(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return errno_error(real);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno_error(real);
  if (!S_ISREG(st.st_mode)) return Error(kInputNotAFile).because(real.string());
  if (!policy.allowed_folders.empty()) {
    bool inside = false;
    for (const auto& allowed : policy.allowed_folders) {
      // An allowed folder that cannot be resolved admits nothing, so a policy whose folders all
      // fail refuses each file.
      auto root = canonical_path(allowed);
      if (root && path_within(real, *root)) inside = true;
    }
    if (!inside) return Error(kInputOutsideIntake).because(real.string());
  }
  if (static_cast<std::uint64_t>(st.st_size) > policy.max_bytes) return Error(kInputTooLarge);
  // Taken from the resolved path: a link "a.png" that leads to "b.txt" is refused.
  std::string ext = job_input_extension(real);
  if (ext.empty()) return Error(kInputUnsupported);
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  fs::path target = folder / (util::uuid_v4() + "." + ext);
  TX_TRY(copy_open_file(in.get(), real, target));
  return decode_utf8_lossy(target.string());
}

}  // namespace tessarix::studio
