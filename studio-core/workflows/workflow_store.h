// Stored user workflows: their folder under "workflows/user", the import of
// one workflow document (Tela engine record, canvas or API graph), the
// canvas file reader and the model files a stored workflow uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// Largest workflow document read or imported.
inline constexpr std::uint64_t kMaxWorkflowFile = 16 * 1024 * 1024;

// <data dir>/workflows/user/<id>/<leaf>
std::filesystem::path user_workflow_path(const std::filesystem::path& data_dir,
                                         std::string_view id, std::string_view leaf);

// Writes dir/name unless a regular file already stands there: through a
// synced temporary file moved into place without replacing.
Status write_file_once(const std::filesystem::path& dir, std::string_view name,
                       std::string_view bytes);

inline constexpr const char* kTextNotARegularFile = "所选路径不是普通文件";

// At most `cap` bytes of a regular file (a file system error otherwise;
// a FIFO, device or folder is refused without waiting on it).
Result<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t cap);

// The canonical path of a stored workflow's "workflow.canvas.json", proven to
// be a plain file inside the user-workflow folder.
Result<std::filesystem::path> read_workflow_canvas(StudioStore& store, std::string_view id);

// The owner's choices for one import.
struct WorkflowImportOptions {
  // A bundle may replace model digests that other workflows rely on.
  bool replace_model_pins = false;
};

// A chosen file: a ZIP bundle goes to the bundle import, anything else is
// read (16 MiB at most) as one workflow document.
Result<Workflow> import_workflow_file(Studio& studio, const std::filesystem::path& path,
                                      const WorkflowImportOptions& options = {});

// The core of every import: classify, convert or validate, write the
// revision folder, store the source folder and the workflow.
Result<Workflow> import_workflow_graph(Studio& studio, std::string_view bytes,
                                       const std::string& name, const std::string& revision,
                                       const std::filesystem::path& source_folder);

// One model file a stored workflow loads, with the digest its own bundle
// gives (empty when none: the `workflow-model-sha` record then pins it).
struct WorkflowModelFile {
  std::string kind;
  std::string name;
  std::string sha256;
};
std::vector<WorkflowModelFile> workflow_model_files(StudioStore& store, const Workflow& workflow);

// Ids of the library models a stored workflow uses, ascending, each once.
std::vector<std::string> collect_workflow_model_refs(StudioStore& store, const Workflow& workflow,
                                                     const std::vector<Model>& models);

}  // namespace tessarix::studio
