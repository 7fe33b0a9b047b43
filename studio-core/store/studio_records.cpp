/*
 * Reads and writes the studio's typed records as text in a StudioStore, under a collection name
 * and a key. Getters pass a reader function to the store helpers, and a missing record comes back
 * as an empty optional or a default. The theme and the download settings are checked before they
 * are stored, and the settings are checked again after loading.
 */
#include "studio-core/store/studio_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/uuid.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {
namespace {

// Wraps a write function so that its result converts to Result<std::string>, the one form handed
// to put_record here.
template <class T, class W>
auto writer(W w) {
  return [w](const T& v) -> Result<std::string> { return w(v); };
}

}  // namespace

// Empty optional when no history was ever saved; a saved "[]" gives an empty list instead.
Result<std::optional<std::vector<ChatMessage>>> get_chat_messages(StudioStore& store) {
  return get_record<std::vector<ChatMessage>>(store, "chat", "active", read_chat_messages);
}

Status save_chat_messages(StudioStore& store, const std::vector<ChatMessage>& messages) {
  return store.put_text("chat", "active", write_chat_messages(messages));
}

Status save_theme(StudioStore& store, const std::string& theme) {
  if (theme != "light" && theme != "dark") return Error("未知主题");
  return store.put_text("config", "theme", write_text_record(theme));
}

Result<std::string> load_theme(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(auto theme, get_record<std::string>(store, "config", "theme", read_text_record));
  return theme.value_or("dark");
}

Result<std::optional<Profile>> get_lipsync_profile(StudioStore& store, const std::string& name) {
  return get_record<Profile>(store, "tessarin-h3-lipsync-v1", name, read_profile);
}

// The path may have subfolders, so "models/w.pth" passes, while name and sha256 must each be a
// single plain name: "a/b" as sha256 is refused.
bool weight_paths_safe(const Weight& w) {
  return plain_relative(w.path) && plain_name(w.name) && plain_name(w.sha256);
}

Result<DownloadSettings> validate_download_settings(const DownloadSettings& s) {
  struct Check {
    const char* label;
    unsigned value, low, high;
  };
  const Check checks[] = {
      {"最大并发数", s.max_connections, 1, 16},      {"并发起始大小", s.min_parallel_mib, 16, 1024},
      {"单段大小", s.segment_mib, 4, 64},             {"分段重试次数", s.segment_retries, 0, 5},
      {"连接超时", s.connect_timeout_secs, 3, 60},   {"分段超时", s.segment_timeout_secs, 15, 600},
      {"单路等待超时", s.single_timeout_minutes, 1, 120},
  };
  // Both bounds are allowed and the first failing row decides the message, so the order of the
  // table is part of the behaviour. With max_connections 20 and segment_mib 100, only the error
  // for 1–16 is returned.
  for (const auto& c : checks)
    if (c.value < c.low || c.value > c.high)
      return Error(std::string(c.label) + "必须在 " + std::to_string(c.low) + "–" +
                   std::to_string(c.high) + " 之间");
  return s;
}

Result<DownloadSettings> load_download_settings(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(auto stored, get_record<DownloadSettings>(store, "config", "download-settings",
                                                                [](std::string_view t) {
                                                                  return read_download_settings(t);
                                                                }));
  // Stored values go through the same ranges as saved ones, so a record written by other means
  // cannot bring in segment_retries 6.
  return validate_download_settings(stored.value_or(DownloadSettings{}));
}

Status save_download_settings(StudioStore& store, const DownloadSettings& s) {
  // Checked before the write, so refused settings leave the stored record as it was.
  TX_TRY(validate_download_settings(s));
  return put_record(store, "config", "download-settings", s,
                    writer<DownloadSettings>(write_download_settings));
}

Result<std::optional<Transfer>> get_transfer(StudioStore& store, const std::string& id) {
  return get_record<Transfer>(store, "download", id, read_transfer);
}

Status put_transfer(StudioStore& store, const Transfer& t) {
  return put_record(store, "download", t.id, t, writer<Transfer>(write_transfer));
}

Result<std::vector<Transfer>> list_transfers(StudioStore& store) {
  return list_records<Transfer>(store, "download", read_transfer);
}

// Works on a full list read beforehand, so one unreadable record stops it before any change. If a
// write fails midway, the earlier items stay paused, and a second run skips them by their status.
Status pause_unfinished_transfers(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(auto all, list_transfers(store));
  for (auto& t : all) {
    if (t.status != "queued" && t.status != "running") continue;
    t.status = "paused";
    t.message = "上次下载已中断，可以续传";
    // Only status, message and speed change; the byte counts stay as they were.
    t.bytes_per_second = 0;
    TX_TRY(put_transfer(store, t));
  }
  return {};
}

}  // namespace tessarix::studio
