// The environment the desktop's web view runs in. GTK and WebKit read these
// variables in this process, and the web processes WebKit starts inherit
// them; the programs the desktop starts (the worker, the owner's browser
// and file manager) must not, so none of them inherits the ones set here.
#pragma once

namespace tessarix::platform::desktop {

// Sets each variable the owner has not set. Call once, before the first GTK
// or WebKit call and while the program has one thread.
void tune_web_view_environment();

}  // namespace tessarix::platform::desktop
