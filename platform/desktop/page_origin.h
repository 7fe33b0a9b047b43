// Which pages are the application's own, and where the main view may go.
// Only the application's own pages get the bridge, the command endpoint and
// local files; everything else stays out of the window.
#pragma once

#include <string>
#include <string_view>

namespace tessarix::platform::desktop {

inline constexpr const char* kAppScheme = "tessarix";
inline constexpr const char* kAppOrigin = "tessarix://localhost";

// True for an address of the embedded front end: scheme and host exactly
// the application's (case aside), no port, no user part.
bool is_app_page(std::string_view uri);

// The origin a request header names is the application's.
bool is_app_origin(std::string_view origin);

enum class Navigation { kAllow, kOpenExternally, kRefuse };

// The main view loads only the application's own pages. A web address the
// owner clicked opens in the system browser instead; anything else (a
// script moving the page, another scheme, a file) is refused.
Navigation decide_navigation(std::string_view uri, bool user_gesture);

// The pattern the bridge script is limited to.
std::string app_page_pattern();

}  // namespace tessarix::platform::desktop
