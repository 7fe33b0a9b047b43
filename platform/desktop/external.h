// Opening a web address outside the application, in the owner's browser.
// The Linux build hands it to xdg-open; a Windows build would ask the shell.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace tessarix::platform::desktop {

class ExternalOpener {
 public:
  virtual ~ExternalOpener() = default;
  // Starts the system's handler for `url` and returns without waiting.
  virtual Status open(const std::string& url) = 0;
};

// The desktop's default browser, through xdg-open found on PATH.
std::unique_ptr<ExternalOpener> system_browser();

}  // namespace tessarix::platform::desktop
