#include "src/shell/neighbours.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;

StudioHost::StudioHost(fs::path studio_dir, fs::path settings_path, LocalApiSettings settings,
                       std::optional<std::string> settings_load_error, WorkerActivityProbe probe)
    : studio_dir_(std::move(studio_dir)),
      settings_path_(std::move(settings_path)),
      settings_(std::move(settings)),
      settings_error_(std::move(settings_load_error)),
      probe_(std::move(probe)) {}

void StudioHost::shutdown() {}

LocalApiSettings StudioHost::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void StudioAgent::shutdown() {}

}  // namespace tessarix::desktop
