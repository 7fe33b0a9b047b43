// The application's fixed configuration, built once at start into the
// record the framework runs from.
#pragma once

#include "platform/desktop/app.h"

namespace tessarix::desktop {

inline constexpr const char* kProductName = "Tessarin";
inline constexpr const char* kMainWindowLabel = "main";

inline constexpr const char* kCsp =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data: asset: "
    "http://asset.localhost; media-src 'self' asset: http://asset.localhost; font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'";
inline constexpr const char* kDevCsp =
    "default-src 'self'; connect-src ipc: http://ipc.localhost ws://127.0.0.1:1428; img-src 'self' "
    "data: asset: http://asset.localhost; media-src 'self' asset: http://asset.localhost; font-src "
    "'self' data:; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'";

// Capability of the main window: the own commands and five framework
// commands, for local pages only.
platform::desktop::CommandAuthority command_authority();

// The window list: the one entry "main".
std::vector<platform::desktop::WindowConfig> window_entries();

platform::desktop::Context generated_context(const platform::desktop::EmbeddedAssetTable& assets);

}  // namespace tessarix::desktop
