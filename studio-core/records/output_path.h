// Where a job's outputs are archived: "<results>/assets/<job id>/<place>-<name>".
// Built as plain text joined by "/", so the page builds the same path from
// the same parts (the job list leaves it out when it is this one).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tessarix::studio {

// The folder every job's archived outputs sit under.
std::filesystem::path job_outputs_folder(const std::filesystem::path& results_root);
// One job's folder in it, and an output's file by its place and name.
std::filesystem::path job_output_dir(const std::filesystem::path& folder, std::string_view job_id);
std::filesystem::path archived_output_path(const std::filesystem::path& folder, std::string_view job_id,
                                           std::size_t place, std::string_view name);

}  // namespace tessarix::studio
