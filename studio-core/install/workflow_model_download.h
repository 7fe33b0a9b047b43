// One model file a workflow needs, fetched at the revision its publisher
// pins, verified against the digest and size the publisher gives, and
// imported into the model library.
//
//   auto model = download_workflow_model_file(studio, need, probe, progress);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/studio/studio.h"
#include "studio-core/install/workflow_download.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTextNoVerifiableSource = "找不到可核验的下载来源";
inline constexpr const char* kTextBadModelFileName = "模型文件名无效";
inline constexpr const char* kTextQueueUnavailable = "工作流下载队列不可用";

// The last part of the path when it is a plain file name (no separators,
// no "." or "..", at most 200 bytes); empty otherwise.
std::string plain_file_name(std::string_view path);

// The connection count of a download that starts while `slots_in_use`
// downloads (this one included) hold a slot.
unsigned shared_connections(unsigned max_connections, unsigned slots_in_use);

// Waits for a download slot, then tries the sources in the owner's preferred
// order, each pinned by its publisher first; `trusted_only` (unattended
// installs) keeps only the trusted publishers' sources.
Result<Model> download_workflow_model_file(Studio& studio, const WorkflowDownload& need,
                                           const CancelProbe& stop, const DownloadProgress& progress,
                                           bool trusted_only = false);

}  // namespace tessarix::studio
