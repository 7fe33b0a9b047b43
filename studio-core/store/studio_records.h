// Record accessors that do more than one store step: the local chat history, the theme and the lip-sync profile;
// the download settings and the transfer records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

inline constexpr const char* kLipsyncProfile = "lipsync-8d54e0b7fcb65d766788e";

Result<std::optional<std::vector<ChatMessage>>> get_chat_messages(StudioStore& store);
Status save_chat_messages(StudioStore& store, const std::vector<ChatMessage>& messages);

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
