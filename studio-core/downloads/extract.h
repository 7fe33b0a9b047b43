// Unpacking installed packages (7z, ZIP, gzip-compressed tar) and the small
// file routines of the install steps.
//
// Every archive is unpacked into a fresh folder beside the destination and
// moved into place only when whole, so a failure or a pause leaves the
// previous install as it was. Every method refuses links, hard links,
// device entries and names that leave the destination, and counts the
// bytes actually written (not the sizes the archive declares) against the
// caps. The output of an outside 7-Zip run is checked the same way.
//
//   ExtractionObserver o{"ComfyUI", &cancel, [&](auto msg, auto done, auto total) { ... }};
//   TX_TRY(extract_package(archive, "ComfyUI.7z", runtimes / "comfy-0.3", &o));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

class StudioStore;
namespace fs = std::filesystem;

inline constexpr const char* kTextEscapingPath = "安装包包含越界路径";
inline constexpr const char* kTextZipSymlink = "ZIP 中包含不受支持的符号链接";
inline constexpr const char* kTextLinkEntry = "安装包包含不受支持的链接";
inline constexpr const char* kTextSpecialEntry = "安装包包含不受支持的特殊文件";
inline constexpr const char* kTextCaseClash = "安装包包含仅大小写不同的同名条目";
inline constexpr const char* kTextEntryOversize = "安装包条目的实际大小超过声明";
inline constexpr const char* kTextArchiveTooLarge = "安装包解压后超过大小限制";
inline constexpr const char* kTextBadInstallPath = "安装路径无效";
inline constexpr const char* kTextExtractPaused = "已暂停";

Status report_install_progress(StudioStore& store, const Transfer& item, const std::string& message,
                               std::uint64_t bytes, std::uint64_t total, std::uint64_t rate);

// Progress and pause of one engine install's extraction.
struct ExtractionObserver {
  std::string label;  // "ComfyUI", "llama.cpp", "Tela"
  const std::atomic<bool>* cancel = nullptr;
  // (message, bytes, total) for the item's download record.
  std::function<void(const std::string&, std::uint64_t, std::uint64_t)> report;

  bool cancelled() const { return cancel != nullptr && cancel->load(); }
};
// An observer that writes the item's download record.
ExtractionObserver install_observer(StudioStore& store, Transfer item, std::string label,
                                    const std::atomic<bool>* cancel);

struct ExtractLimits {
  std::uint64_t max_bytes = 256ull << 30;  // written in total
  std::uint64_t max_entries = 2'000'000;
};

// Tests only: the program find_7zip answers (an empty path: none; nullopt:
// search PATH again).
void set_7zip_override(std::optional<fs::path> program);
std::optional<fs::path> find_7zip();

Status extract_package(const fs::path& archive, const std::string& file_name, const fs::path& destination,
                       const ExtractionObserver* observer = nullptr, const ExtractLimits& limits = {});

Status copy_dir_recursive(const fs::path& from, const fs::path& to, const std::atomic<bool>& cancel,
                          const std::atomic<bool>& studio_stop);

Error map_disk_full_error(const fs::path& folder, const Error& error);

// Leaves only the newest `keep` entries of `dir` whose names start with
// `prefix` (stale staging folders and files of earlier attempts).
void prune_stale_entries(const fs::path& dir, const std::string& prefix, std::size_t keep);

}  // namespace tessarix::studio
