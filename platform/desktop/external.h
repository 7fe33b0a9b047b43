// Opening a web address outside the application, in the owner's browser,
// and local files in their default programs.
// The Linux build hands it to xdg-open; a Windows build would ask the shell.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/desktop/state_registry.h"

namespace tessarix::platform::desktop {

class ExternalOpener {
 public:
  virtual ~ExternalOpener() = default;
  // Starts the system's handler for `url` and returns without waiting.
  virtual Status open(const std::string& url) = 0;
};

// The desktop's default browser, through xdg-open found on PATH.
std::unique_ptr<ExternalOpener> system_browser();

// Opening local files and folders the way the file manager would.
class FileShell {
 public:
  virtual ~FileShell() = default;
  // The default program for the file, or the folder in the file manager.
  virtual Status open(const std::filesystem::path& path) = 0;
  // The file manager on the folder that holds `file`, the file shown.
  virtual Status reveal(const std::filesystem::path& file) = 0;
};

// xdg-open, and the file manager's ShowItems over the session bus to show a
// file selected; a Windows build would use the shell's open and Explorer's
// "/select,". The path goes over as one argument, never through a shell.
std::unique_ptr<FileShell> system_file_shell();

// The file shell the app registered among its states (a test's recorder, or
// the system's at start-up), else the system's.
std::shared_ptr<FileShell> file_shell_of(const StateRegistry& states);

}  // namespace tessarix::platform::desktop
