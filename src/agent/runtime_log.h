// The desktop runtime log: desktop-runtime-logs.json in the worker state
// directory, at most 100 entries, each valid for seven days.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "core/util/clock.h"

namespace tessarix::desktop_agent {

struct LocalLogEntry {
  std::string id;
  std::int64_t occurred_at = 0;
  std::string level;
  std::string event;
  std::string message;
  std::optional<std::string> task_id;
  std::string installation_id;
};

class RuntimeLog {
 public:
  RuntimeLog(std::filesystem::path state_dir, util::Clock& clock) : dir_(std::move(state_dir)), clock_(clock) {}

  // Best effort: never fails the caller.
  void append(std::string_view level, std::string_view event, std::string_view message);

 private:
  std::filesystem::path dir_;
  util::Clock& clock_;
  std::mutex mu_;
};

// None when the file is missing.
Result<std::optional<std::vector<LocalLogEntry>>> read_runtime_logs(const std::filesystem::path& path);
bool log_entry_is_valid(const LocalLogEntry& entry, std::int64_t now);
void sort_log_entries(std::vector<LocalLogEntry>& entries);
// The installation id of state.json; empty when it is missing.
Result<std::string> read_installation_id(const std::filesystem::path& state_dir);
// Both log files, this installation's valid entries, each id once, newest
// first, at most 300.
Result<std::vector<LocalLogEntry>> collect_runtime_logs(const std::filesystem::path& state_dir,
                                                        std::int64_t now);
// Without installation_id; task_id only when present.
json::OrderedValue to_json(const LocalLogEntry& entry);
// Full Unicode lower-casing (invalid UTF-8 becomes replacement characters).
std::string lower_text(std::string_view text);
// The assistant's keyword filter (the keyword already trimmed and lower-cased).
bool log_entry_matches_keyword(std::string_view keyword, const LocalLogEntry& entry);

}  // namespace tessarix::desktop_agent
