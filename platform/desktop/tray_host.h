// Whether this desktop shows tray icons at all.
#pragma once

namespace tessarix::platform::desktop {
// A StatusNotifier host (most desktops) or an XEmbed system tray.
bool host_has_tray();
}
