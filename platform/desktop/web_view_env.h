// The environment the desktop's web view runs in. GTK and WebKit read these
// variables in this process, and the web processes WebKit starts inherit
// them; the programs the owner opens from the desktop (browser, file
// manager) must not, so those are started without the ones set here.
#pragma once

#include <string>
#include <vector>

namespace tessarix::platform::desktop {

// Sets each variable the owner has not set. Call once, before the first GTK
// or WebKit call and while the program has one thread.
void tune_web_view_environment();

// The names tune_web_view_environment() set, not those the owner had set.
const std::vector<std::string>& web_view_variables_set();

}  // namespace tessarix::platform::desktop
