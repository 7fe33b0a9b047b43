// The media a job brings with it: the one check every caller's input file
// passes before it is copied into the job's own folder, and the copy.
//
//   JobInputPolicy p;                        // the owner's page: anywhere
//   p.allowed_folders = {intake};            // other callers: their intake
//   auto copy = copy_job_input(job_folder, "/in/cat.png", p);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tessarix::studio {

inline constexpr std::uint64_t kMaxJobInputBytes = 2147483648ull;  // 2 GiB

inline constexpr const char* kInputTooLarge = "输入素材过大";
inline constexpr const char* kInputUnsupported = "不支持这个素材格式";
inline constexpr const char* kInputNotAFile = "输入素材不是普通文件";
inline constexpr const char* kInputOutsideIntake = "输入素材不在允许读取的目录中";

struct JobInputPolicy {
  std::uint64_t max_bytes = kMaxJobInputBytes;
  // Empty: any folder. Otherwise the file, links resolved, must lie inside
  // one of them.
  std::vector<std::filesystem::path> allowed_folders;
};

// <data dir>/state/jobs, which holds each job's folder (job_folder).
std::filesystem::path jobs_root(const std::filesystem::path& data_dir);

// The lower-case extension of the accepted media types, or empty.
std::string job_input_extension(const std::filesystem::path& name);

// Links resolved, a regular file (no folder, device or FIFO), inside the
// policy's folders, at most its size, of an accepted type; then copied to
// <folder>/<uuid>.<ext> through a flushed temporary file. Returns the
// copy's path as text. The source is opened once, so what was checked is
// what is copied.
Result<std::string> copy_job_input(const std::filesystem::path& folder, const std::string& source,
                                   const JobInputPolicy& policy = {});

}  // namespace tessarix::studio
