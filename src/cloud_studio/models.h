// The cloud's generation models of one kind, with the account's points
// refreshed on the way. The models reach the front end as the cloud sent
// them; nothing here reads their members.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

// "image"/"images" → "image", "video"/"videos" → "video", anything else
// trimmed and lowered.
std::string cloud_model_kind(std::string_view model_type);
// The kinds that name a model list, each also accepted in the plural.
inline constexpr std::array<std::string_view, 2> kCloudModelKinds{"image", "video"};

// {"available_points","count","items","type"}
Result<json::OrderedValue> cloud_studio_models(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                               std::string_view model_type);

}  // namespace tessarix::cloud_studio
