// The account view the front end gets of the cloud authorisation, with the
// developer key only ever masked.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

// Passed over when an authorisation still names it.
inline constexpr std::string_view kLegacyCloudApiOrigin = "https://cloud.norvell.cn";
// Used when nothing else names an origin.
inline constexpr std::string_view kDefaultCloudApiOrigin = "https://api.norvell.cn";

// "****" for short keys, else the first six bytes, "..." and the last four.
std::string mask_developer_key(std::string_view key);

struct CloudAuthView {
  bool authorized = false;
  std::string api_origin;
  double available_points = 0;
  CloudUserInfo user;
  std::string masked_key;
  std::string message;
};
nlohmann::ordered_json to_json(const CloudAuthView& view);

// The explicit origin when it names one, else the authorisation's (unless
// it is the legacy origin), else the built-in default. Takes the auth lock
// itself: the caller must not hold it.
std::string resolve_cloud_api_origin(CloudStudioState& state, std::optional<std::string_view> explicit_origin);

// From the stored authorisation alone; no request, nothing written.
CloudAuthView cloud_studio_status(CloudStudioState& state);
// Forgets the account token, the key, the user and the points; the saved
// connection files stay.
CloudAuthView cloud_studio_logout(CloudStudioState& state);

}  // namespace tessarix::cloud_studio
