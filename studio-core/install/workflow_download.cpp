/*
 * Derives the id of a workflow's model download and turns its record into stored JSON text and
 * back. Reading and writing share one field table, which the header's codec points to.
 */
#include "studio-core/install/workflow_download.h"

#include "core/json/value.h"
#include "core/util/sha256.h"

namespace tessarix::studio {

const json::Record<WorkflowDownload>& workflow_download_record() {
  // Each field is required, so a text without `sources` is a read error, not a record with no
  // links.
  static const auto r = json::Record<WorkflowDownload>("WorkflowDownload")
                            .required("name", &WorkflowDownload::name)
                            .required("kind", &WorkflowDownload::kind)
                            .required("sources", &WorkflowDownload::sources);
  return r;
}

std::string workflow_download_id(const WorkflowDownload& download) {
  json::Value links = json::Value::array();
  for (const auto& s : download.sources) links.push_back(source_download_url(s).url);
  // JSON arrays are ordered, so the same links in another order hash to another id.
  const json::Value key = json::Value::array({download.kind, download.name, links});
  return std::string(kWorkflowDownloadPrefix) + util::sha256_hex(json::write(key));
}

Result<WorkflowDownload> read_workflow_download(std::string_view text) {
  return json::read_text<WorkflowDownload>(text);
}

Status put_workflow_download(StudioStore& store, const std::string& id, const WorkflowDownload& download) {
  return store.put_text(kWorkflowDownloadKind, id, json::write_text(download));
}

}  // namespace tessarix::studio
