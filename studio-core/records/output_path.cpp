/*
 * Builds the paths under which a job's outputs are archived, purely from text and without touching
 * the disk.
 */
#include "studio-core/records/output_path.h"

#include <string>

namespace tessarix::studio {

std::filesystem::path job_outputs_folder(const std::filesystem::path& results_root) {
  return results_root / "assets";
}

std::filesystem::path job_output_dir(const std::filesystem::path& folder, std::string_view job_id) {
  std::string dir = folder.string();
  dir += '/';
  dir += job_id;
  return dir;
}

std::filesystem::path archived_output_path(const std::filesystem::path& folder, std::string_view job_id,
                                           std::size_t place, std::string_view name) {
  std::string path = job_output_dir(folder, job_id).string();
  path += '/';
  path += std::to_string(place);
  path += '-';
  path += name;
  return path;
}

}  // namespace tessarix::studio
