// Record accessors that do more than one store step: job outputs registered
// as assets, the local chat history, the theme and the lip-sync profile;
// the download settings and the transfer records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/host/studio.h"

namespace tessarix::studio {

inline constexpr const char* kLipsyncProfile = "lipsync-8d54e0b7fcb65d766788e";

// Writes `bytes` to results/assets/<job id>/<file name>, checks the format
// and stores an `asset` record.
Result<Asset> record_output_asset(Studio& studio, const std::string& job_id,
                                  const std::string& file_name, std::string_view bytes);

Result<std::optional<std::vector<ChatMessage>>> get_chat_messages(StudioStore& store);
Status save_chat_messages(StudioStore& store, const std::vector<ChatMessage>& messages);
// Refused while the engine lock is held.
Status clear_chat_history(Studio& studio);

// Only "light" and "dark".
Status save_theme(StudioStore& store, const std::string& theme);
Result<std::string> load_theme(StudioStore& store);

Result<std::optional<Profile>> get_lipsync_profile(StudioStore& store, const std::string& name);
// A weight's file and download names stay inside the bundle folder.
bool weight_paths_safe(const Weight& w);

Result<DownloadSettings> validate_download_settings(const DownloadSettings& s);
Result<DownloadSettings> load_download_settings(StudioStore& store);
Status save_download_settings(StudioStore& store, const DownloadSettings& s);

Result<std::optional<Transfer>> get_transfer(StudioStore& store, const std::string& id);
Status put_transfer(StudioStore& store, const Transfer& t);
Result<std::vector<Transfer>> list_transfers(StudioStore& store);
// At opening: items left queued or running become paused.
Status pause_unfinished_transfers(StudioStore& store);

}  // namespace tessarix::studio
