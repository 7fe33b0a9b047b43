// Output collection: the files a finished prompt's result nodes wrote are
// copied (or fetched over /view) into results/assets/<job id>/ as
// "<index>-<name>", checked against their names, hashed and stored as the
// job's outputs with the status `succeeded`.
//
// Crash safety: every file is written under a temporary name (in a staging
// folder when audio is converted), flushed, and renamed into place, so an
// archived name always holds a whole file; a later collection reuses the
// files already in place (unless audio is converted) and sweeps what a
// killed one left. The folders that
// gained entries are flushed once, after the files and before the record
// names them.
#pragma once

#include <set>
#include <string>

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/files/file_io.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// Ids of the nodes whose class saves a result, ascending.
std::set<std::string> find_result_nodes(const std::map<std::string, Node>& graph);

// What the write that settles a job carries beside its outcome.
struct Settling {
  std::optional<double> inference_time;  // stored with the outcome when known
  FolderFlush folders;                   // flushed before the record is written
};

// Fails without touching the job; the caller decides what the failure means.
// `settling`'s folders are flushed (and its time stored) only on success.
Status collect_job_outputs(Studio& studio, const Job& job, const json::Value& entry, Settling& settling);
Status collect_job_outputs(Studio& studio, const Job& job, const json::Value& entry);

// Converts a FLAC to "mp3" or "wav" with the ComfyUI runtime's Python.
Result<AudioInfo> export_audio(Studio& studio, const std::filesystem::path& source,
                               const std::filesystem::path& target, std::string_view container);

}  // namespace tessarix::studio
