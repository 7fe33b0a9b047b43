// The start-up sequence: everything the application does once, on the UI
// thread, before its event loop serves the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/desktop/app.h"
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/job_commands.h"
#include "src/shell/neighbours.h"

namespace tessarix::desktop {

// Command-line switches:
//   --automation      lets WebDriver drive the window (tests only)
//   --data-dir DIR    keep the data directory at DIR instead of beside the
//                     program (also TESSARIX_DATA_DIR): a data directory, an
//                     empty folder, or a path to make
struct LaunchOptions {
  bool automation = false;
  std::optional<std::filesystem::path> data_dir;
  // Under automation only: the file the window tests leave dialog answers in.
  std::optional<std::filesystem::path> dialog_answers;
};
LaunchOptions parse_launch(int argc, char** argv);

Status setup_app(platform::desktop::App& app, const LaunchOptions& opts);

struct WindowSize {
  double width;
  double height;
};
// The main window's size for a monitor, in logical pixels.
WindowSize fit_to_monitor(const platform::desktop::Monitor& m);
void fit_main_window(platform::desktop::Window& w);

// The deployment's download hosts from `file` when it exists; an unusable
// file is an error and the built-in hosts stay.
Status apply_download_endpoints_file(const std::filesystem::path& file);

// Removes every file of the updater's folder except the restore flag.
void clean_updates_dir(const std::filesystem::path& updates_dir);

// Starts the worker again when the run marker says it should be running;
// a failure is logged, kept where the status shows it, and returned.
Status autostart_worker(DesktopAgent& agent);
// Switches sharing back on after an update paused it.
void restore_sharing_after_update(DesktopAgent& agent, const std::filesystem::path& updates_dir);

using cloud_studio::cloud_jobs_to_resume;

// Loads the cloud studio from the data directory's cloud-studio folder,
// resumes its unfinished jobs and registers its states (the state, the
// follow-ups, the owner's picked files, the file shell).
std::shared_ptr<CloudStudioState> start_cloud_studio(platform::desktop::App& app,
                                                     const std::filesystem::path& data_dir,
                                                     cloud_studio::FollowUpOptions options);

}  // namespace tessarix::desktop
