// Submitting a paid generation task to the cloud: the owner's reference
// files are uploaded and replaced by their links, the task is sent, and
// the new job goes first in the list and is followed to its results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

// A reference file bigger than this is refused before anything is sent.
inline constexpr std::uint64_t kMaxReferenceBytes = 512ull << 20;

// Whether the owner chose this file in a dialog.
using OwnerPicked = std::function<bool(const std::filesystem::path&)>;

struct SubmitRequest {
  std::string mode;
  std::string model_title;
  std::string model_code;
  std::string channel_code;
  json::Value params;
  std::string prompt;
};

// Replaces, in place, every text of `value` that names a file the owner
// picked by the link its upload returns; other texts stay as they are and
// no other file is read. The first failure ends the walk.
Status upload_reference_media(const http::Client& client, std::string_view origin, std::string_view key,
                              const OwnerPicked& picked, json::Value& value);

// The new job as the command replies with it.
Result<json::OrderedValue> cloud_studio_submit(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                               CloudFollowUps& followups, const EventSink& events,
                                               const OwnerPicked& picked, SubmitRequest request);

}  // namespace tessarix::cloud_studio
