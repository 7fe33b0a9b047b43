// The few studio-store operations the one-time migration needs, on the
// store's one SQLite table `records` (kind, id, data). The studio library's
// own store takes these over when it lands.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.h"

struct sqlite3;

namespace tessarix::desktop {

struct Roots {
  std::filesystem::path models;
  std::filesystem::path runtimes;
  std::filesystem::path results;
};

class StudioStore {
 public:
  explicit StudioStore(sqlite3* db, std::filesystem::path dir) : db_(db), dir_(std::move(dir)) {}
  ~StudioStore();
  StudioStore(const StudioStore&) = delete;
  StudioStore& operator=(const StudioStore&) = delete;
  sqlite3* db() const { return db_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  sqlite3* db_;
  std::filesystem::path dir_;
};

Result<std::unique_ptr<StudioStore>> open_studio_store(const std::filesystem::path& studio_dir);
Roots roots_under(const std::filesystem::path& studio_dir);
Result<std::optional<Roots>> load_roots(StudioStore& store);
// Re-points roots and stored absolute paths from the old studio folder to
// the new one, in one transaction.
Status rewrite_record_paths(StudioStore& store, const std::filesystem::path& old_dir,
                            const std::filesystem::path& new_dir, const Roots& current);

}  // namespace tessarix::desktop
