// One model file a workflow needs, fetched from its trusted publisher at a
// pinned revision, verified against the digest the publisher's listing
// gives, and imported into the model library.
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
#include "studio-core/host/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTextNoVerifiableSource = "找不到可核验的下载来源";
inline constexpr const char* kTextBadModelFileName = "模型文件名无效";
inline constexpr const char* kTextQueueUnavailable = "工作流下载队列不可用";

// One place a model file can be fetched from.
struct ModelSource {
  SourceProvider provider = SourceProvider::hugging_face;
  std::string repository;  // "owner/name"
  std::string path;        // the file's path in the repository
  bool operator==(const ModelSource&) const = default;
};

struct WorkflowDownload {
  std::string name;  // the file name the workflow uses
  std::string kind;  // the model's role folder
  std::vector<ModelSource> sources;
};

// The file as the publisher lists it at a pinned revision.
struct PublisherFile {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string path;
};

// A stored `workflow-download` record: {"name", "kind", "sources":
// [{"provider": "hugging_face"|"model_scope", "repository", "path"}]}.
Result<WorkflowDownload> read_workflow_download(std::string_view text);

bool is_trusted_publisher(const ModelSource& source);

// The last part of the path when it is a plain file name (no separators,
// no "." or "..", at most 200 bytes); empty otherwise.
std::string plain_file_name(std::string_view path);

// Asks the publisher's listing for the revision it pins and the file's
// digest and size there.
Result<PublisherFile> resolve_publisher_file(const http::Client& client, const ModelSource& source);

// The connection count of a download that starts while `slots_in_use`
// downloads (this one included) hold a slot.
unsigned shared_connections(unsigned max_connections, unsigned slots_in_use);

// Waits for a download slot, then tries the trusted sources in the owner's
// preferred order. Only files whose digest the publisher lists are kept.
Result<Model> download_workflow_model_file(Studio& studio, const WorkflowDownload& need,
                                           const CancelProbe& stop, const DownloadProgress& progress);

}  // namespace tessarix::studio
