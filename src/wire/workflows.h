// The platform's catalogue of workflows that devices may run for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "src/wire/history.h"
#include "src/wire/id.h"

namespace tessarix::wire {

struct CloudModelSource {
  std::string provider;
  std::string url;
  bool operator==(const CloudModelSource&) const = default;
};

struct CloudWorkflowModel {
  std::uint64_t model_id = 0;
  std::string slot_key, kind, canonical_name, expected_name;
  bool required = true;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string license;
  std::vector<CloudModelSource> sources;
  bool operator==(const CloudWorkflowModel&) const = default;
};

struct CloudHardwareRequirements {
  std::uint32_t vram_gib = 0;
  bool vram_exclusive = false;
  bool allow_unified_vram = false;
  std::uint32_t ram_gib = 0;
  std::uint32_t cpu_cores = 0;
  std::vector<std::string> gpu_models;
  std::vector<std::string> os;
  bool require_cuda = false;
  bool operator==(const CloudHardwareRequirements&) const = default;
};

struct CloudWorkflowItem {
  std::uint64_t id = 0;
  std::string slug, name, version;
  std::string summary;
  std::vector<std::string> tags;
  std::uint32_t min_vram_gb = 0;
  CloudHardwareRequirements hardware_requirements;
  std::uint64_t zip_size_bytes = 0;
  std::string zip_sha256;
  std::uint64_t model_count = 0;
  std::uint64_t total_model_bytes = 0;
  std::vector<CloudWorkflowModel> models;
  std::uint64_t updated_at = 0;
  bool operator==(const CloudWorkflowItem&) const = default;
};

// `data` of the catalogue reply: {"items": [...]} or [[...]].
Result<std::vector<CloudWorkflowItem>> read_workflows_payload(const Value& data);
Result<CloudWorkflowModel> read_workflow_model(const Value& v);
json::OrderedValue to_json(const CloudWorkflowItem& item);
json::OrderedValue to_json(const CloudWorkflowModel& model);

// Whether an item may be downloaded and installed: its archive has a
// SHA-256 to check, its slug and model file names are plain names, and its
// model sources are https.
Status check_installable(const CloudWorkflowItem& item);

// The device route: GET <origin>/api/agent/v1/workflows as the device.
Result<std::vector<CloudWorkflowItem>> fetch_workflows_as_device(std::shared_ptr<const http::Client> client,
                                                                 const DeviceCredentials& device);
// The owner's route with the developer key, falling back to the older path
// when the first answers 404.
Result<std::vector<CloudWorkflowItem>> fetch_workflows_with_key(std::shared_ptr<const http::Client> client,
                                                                const std::string& origin,
                                                                const std::string& key);

// `data` of the download-information reply for one platform workflow.
struct CloudWorkflowDownloadInfo {
  std::uint64_t id = 0;
  std::string slug, version;
  std::string zip_sha256;  // may be empty: the archive is then not checked
  std::string download_url;
  bool operator==(const CloudWorkflowDownloadInfo&) const = default;
};
Result<CloudWorkflowDownloadInfo> read_download_info(const Value& data);

// GET <origin>/api/agent/v1/workflows/<id>/download as the device.
Result<CloudWorkflowDownloadInfo> fetch_download_info_as_device(std::shared_ptr<const http::Client> client,
                                                                const DeviceCredentials& device,
                                                                std::uint64_t workflow_id);
// GET <origin>/api/v1/idle-compute/desktop/workflows/<id>/download with the key.
Result<CloudWorkflowDownloadInfo> fetch_download_info_with_key(std::shared_ptr<const http::Client> client,
                                                               const std::string& origin, const std::string& key,
                                                               std::uint64_t workflow_id);

}  // namespace tessarix::wire
