/*
 * Reads the platform's workflow catalogue and download information, and judges whether an item may
 * be installed. Each JSON shape is described once by a Record, and the records nest: payload,
 * item, then hardware requirements and models, then sources. The model and item records serve both
 * reading and writing, so the two directions share their keys. The fetch functions build a GET
 * request, add the credentials and hand a reader to send_platform_request. Reading does not apply
 * check_installable, so a caller must run it on an item before installing.
 */
#include "src/wire/workflows.h"

#include "src/wire/platform.h"

namespace tessarix::wire {

namespace {

// Every field of these records refuses null, defaulted ones included: a
// defaulted field reads null as a type error.
const json::Record<CloudModelSource>& source_record() {
  using S = CloudModelSource;
  // Built on the first call and kept for the whole run, because the function returns a reference.
  // The codecs take the function's address, so an outer record does not depend on the order in
  // which static objects are set up.
  static const auto r = json::Record<S>("CloudModelSource").defaulted("provider", &S::provider).required("url", &S::url);
  return r;
}

const json::Record<CloudHardwareRequirements>& hardware_record() {
  using H = CloudHardwareRequirements;
  // With every field defaulted, an empty object is accepted and leaves all minimums at 0, the
  // lists empty and the flags false.
  static const auto r = json::Record<H>("CloudHardwareRequirements")
                            .defaulted("vram_gib", &H::vram_gib)
                            .defaulted("vram_exclusive", &H::vram_exclusive)
                            .defaulted("allow_unified_vram", &H::allow_unified_vram)
                            .defaulted("ram_gib", &H::ram_gib)
                            .defaulted("cpu_cores", &H::cpu_cores)
                            .defaulted("gpu_models", &H::gpu_models)
                            .defaulted("os", &H::os)
                            .defaulted("require_cuda", &H::require_cuda);
  return r;
}

const json::Record<CloudWorkflowModel>& model_record() {
  using M = CloudWorkflowModel;
  // The keys that identify a model must be present. A missing "required" key leaves the member's
  // initial value, so the model counts as required.
  static const auto r =
      json::Record<M>("CloudWorkflowModel")
          .required("model_id", &M::model_id)
          .required("slot_key", &M::slot_key)
          .required("kind", &M::kind)
          .required("canonical_name", &M::canonical_name)
          .required("expected_name", &M::expected_name)
          .defaulted("required", &M::required)
          .defaulted("sha256", &M::sha256)
          .defaulted("size_bytes", &M::size_bytes)
          .defaulted("license", &M::license)
          .defaulted("sources", &M::sources, json::SequenceOf<json::RecordCodec<CloudModelSource, &source_record>>{});
  return r;
}

const json::Record<CloudWorkflowItem>& item_record() {
  using I = CloudWorkflowItem;
  // Only id, slug, name and version must be present. An item without zip_sha256 still reads, and
  // check_installable refuses it later, so one such entry does not make the whole catalogue
  // unreadable.
  static const auto r =
      json::Record<I>("CloudWorkflowItem")
          .required("id", &I::id)
          .required("slug", &I::slug)
          .required("name", &I::name)
          .required("version", &I::version)
          .defaulted("summary", &I::summary)
          .defaulted("tags", &I::tags)
          .defaulted("min_vram_gb", &I::min_vram_gb)
          .defaulted("hardware_requirements", &I::hardware_requirements,
                     json::RecordCodec<CloudHardwareRequirements, &hardware_record>{})
          .defaulted("zip_size_bytes", &I::zip_size_bytes)
          .defaulted("zip_sha256", &I::zip_sha256)
          .defaulted("model_count", &I::model_count)
          .defaulted("total_model_bytes", &I::total_model_bytes)
          .defaulted("models", &I::models, json::SequenceOf<json::RecordCodec<CloudWorkflowModel, &model_record>>{})
          .defaulted("updated_at", &I::updated_at);
  return r;
}

// Exists only to give the list its "items" key while reading; callers get the bare vector.
struct WorkflowsPayload {
  std::vector<CloudWorkflowItem> items;
  bool operator==(const WorkflowsPayload&) const = default;
};

const json::Record<WorkflowsPayload>& payload_record() {
  static const auto r = json::Record<WorkflowsPayload>("WorkflowsPayload")
                            .required("items", &WorkflowsPayload::items,
                                      json::SequenceOf<json::RecordCodec<CloudWorkflowItem, &item_record>>{});
  return r;
}

const json::Record<CloudWorkflowDownloadInfo>& download_record() {
  using D = CloudWorkflowDownloadInfo;
  // Every key is required here, unlike in the item record: a reply that leaves out zip_sha256
  // fails, while one that gives it as an empty string is read.
  static const auto r = json::Record<D>("CloudWorkflowDownloadInfo")
                            .required("id", &D::id)
                            .required("slug", &D::slug)
                            .required("version", &D::version)
                            .required("zip_sha256", &D::zip_sha256)
                            .required("download_url", &D::download_url);
  return r;
}

// Accepts a name that can stand as a single path component. Separators of both kinds and colons
// are refused, so "C:x" fails. Two dots in a row are refused anywhere, so "a..b" fails as well as
// "..", while "v1.2" passes.
bool plain_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && name.find(':') == std::string::npos;
}

}  // namespace

Result<CloudWorkflowModel> read_workflow_model(const Value& v) {
  return json::read_json<CloudWorkflowModel>(v, json::RecordCodec<CloudWorkflowModel, &model_record>{});
}

Result<std::vector<CloudWorkflowItem>> read_workflows_payload(const Value& data) {
  // A failed read returns its error from here, so the line below runs only with a complete
  // payload.
  TX_ASSIGN_OR_RETURN(auto payload,
                      json::read_json<WorkflowsPayload>(data, json::RecordCodec<WorkflowsPayload, &payload_record>{}));
  return std::move(payload.items);
}

// The views hold no paths and nest a few levels: writing them cannot fail.
json::OrderedValue to_json(const CloudWorkflowModel& m) {
  auto view = json::to_ordered_value(m, json::RecordCodec<CloudWorkflowModel, &model_record>{});
  // Should writing fail after all, the caller gets a default-constructed value and no error.
  return view.ok() ? std::move(view).value() : json::OrderedValue();
}

json::OrderedValue to_json(const CloudWorkflowItem& i) {
  auto view = json::to_ordered_value(i, json::RecordCodec<CloudWorkflowItem, &item_record>{});
  return view.ok() ? std::move(view).value() : json::OrderedValue();
}

Status check_installable(const CloudWorkflowItem& item) {
  // The text is the same for every refusal; the cause added by because() tells which rule was
  // broken. The first broken rule ends the check.
  const std::string refused = "平台工作流记录无效，无法安装。";
  if (item.zip_sha256.empty()) return Error(refused).because("the archive has no SHA-256");
  if (!plain_name(item.slug)) return Error(refused).because("slug is not a plain name");
  // An item without models passes, and so does a model without sources: the loops only judge
  // entries that exist.
  for (const auto& m : item.models) {
    if (!plain_name(m.expected_name) || !plain_name(m.canonical_name)) {
      return Error(refused).because("model file name is not a plain name");
    }
    for (const auto& s : m.sources) {
      if (!s.url.starts_with("https://")) return Error(refused).because("model source is not https");
    }
  }
  return ok_status();
}

Result<std::vector<CloudWorkflowItem>> fetch_workflows_as_device(std::shared_ptr<const http::Client> client,
                                                                 const DeviceCredentials& device) {
  // The path starts with a slash, so base_url must not end with one.
  auto req = build_platform_request(std::move(client), "GET", device.base_url + "/api/agent/v1/workflows");
  req.add_header("X-Tenant-Id", device.tenant_id);
  // If the token cannot be set, the error returns here and no request is sent.
  TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), device.token));
  // The flag is true on both device routes and false on both key routes; the download functions
  // below follow the same split.
  return send_platform_request<std::vector<CloudWorkflowItem>>(std::move(req), true, read_workflows_payload);
}

Result<std::vector<CloudWorkflowItem>> fetch_workflows_with_key(std::shared_ptr<const http::Client> client,
                                                                const std::string& origin,
                                                                const std::string& key) {
  auto once = [&](const char* path) -> Result<std::vector<CloudWorkflowItem>> {
    // The client is copied, not moved, because the lambda may run twice and a move would leave the
    // second request with a null pointer.
    auto req = build_platform_request(client, "GET", origin + path);
    TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), key));
    return send_platform_request<std::vector<CloudWorkflowItem>>(std::move(req), false, read_workflows_payload);
  };
  auto first = once("/api/v1/idle-compute/desktop/workflows");
  // The outcome is recognised by its message, so the text that send_platform_request gives for it
  // must stay equal to kNotFoundMessage or the older path is never tried. Any other error returns
  // at once, as a different path would not cure it.
  if (first.ok() || first.error().text() != kNotFoundMessage) return first;
  // The second answer is final, whether it is a list or an error.
  return once("/api/v1/idle-compute/workflows");
}

Result<CloudWorkflowDownloadInfo> read_download_info(const Value& data) {
  return json::read_json<CloudWorkflowDownloadInfo>(
      data, json::RecordCodec<CloudWorkflowDownloadInfo, &download_record>{});
}

Result<CloudWorkflowDownloadInfo> fetch_download_info_as_device(std::shared_ptr<const http::Client> client,
                                                                const DeviceCredentials& device,
                                                                std::uint64_t workflow_id) {
  // The id is written as decimal digits, so it needs no escaping in the path.
  auto req = build_platform_request(std::move(client), "GET",
                                    device.base_url + "/api/agent/v1/workflows/" + std::to_string(workflow_id) +
                                        "/download");
  req.add_header("X-Tenant-Id", device.tenant_id);
  TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), device.token));
  return send_platform_request<CloudWorkflowDownloadInfo>(std::move(req), true, read_download_info);
}

Result<CloudWorkflowDownloadInfo> fetch_download_info_with_key(std::shared_ptr<const http::Client> client,
                                                               const std::string& origin, const std::string& key,
                                                               std::uint64_t workflow_id) {
  // There is one path only: unlike the catalogue fetch with a key, a not-found answer here is
  // returned as it is.
  auto req = build_platform_request(
      std::move(client), "GET",
      origin + "/api/v1/idle-compute/desktop/workflows/" + std::to_string(workflow_id) + "/download");
  TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), key));
  return send_platform_request<CloudWorkflowDownloadInfo>(std::move(req), false, read_download_info);
}

}  // namespace tessarix::wire
