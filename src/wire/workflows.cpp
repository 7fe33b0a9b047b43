#include "src/wire/workflows.h"

#include "src/wire/platform.h"

namespace tessarix::wire {

namespace {

// Every field of these records refuses null, defaulted ones included.
Status no_null(const Value* v, std::string_view key) {
  if (v != nullptr && v->is_null()) return bad_record("`" + std::string(key) + "` is null");
  return ok_status();
}

#define TX_OPT(target, reader, key)                     \
  if (const Value* x = f.get(key)) {                    \
    TX_TRY(no_null(x, key));                            \
    TX_ASSIGN_OR_RETURN(target, reader(x, key));        \
  }

template <class T, class R>
Result<std::vector<T>> read_list(const Value* v, std::string_view key, R read) {
  if (!v->is_array()) return bad_record("`" + std::string(key) + "` must be an array");
  std::vector<T> out;
  for (const auto& e : *v) {
    TX_ASSIGN_OR_RETURN(auto x, read(e));
    out.push_back(std::move(x));
  }
  return out;
}

Result<CloudModelSource> read_source(const Value& v) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {"provider", "url"}));
  CloudModelSource s;
  TX_OPT(s.provider, read_text, "provider");
  TX_ASSIGN_OR_RETURN(s.url, read_text(f.get("url"), "url"));
  return s;
}

Result<CloudHardwareRequirements> read_hardware(const Value& v) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {"vram_gib", "vram_exclusive", "allow_unified_vram", "ram_gib",
                                             "cpu_cores", "gpu_models", "os", "require_cuda"}));
  CloudHardwareRequirements h;
  TX_OPT(h.vram_gib, read_u32, "vram_gib");
  TX_OPT(h.vram_exclusive, read_bool, "vram_exclusive");
  TX_OPT(h.allow_unified_vram, read_bool, "allow_unified_vram");
  TX_OPT(h.ram_gib, read_u32, "ram_gib");
  TX_OPT(h.cpu_cores, read_u32, "cpu_cores");
  TX_OPT(h.gpu_models, deserialize_string_list, "gpu_models");
  TX_OPT(h.os, deserialize_string_list, "os");
  TX_OPT(h.require_cuda, read_bool, "require_cuda");
  return h;
}

Result<CloudWorkflowItem> read_item(const Value& v) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {"id", "slug", "name", "version", "summary", "tags", "min_vram_gb",
                                             "hardware_requirements", "zip_size_bytes", "zip_sha256",
                                             "model_count", "total_model_bytes", "models", "updated_at"}));
  CloudWorkflowItem i;
  TX_ASSIGN_OR_RETURN(i.id, read_u64(f.get("id"), "id"));
  TX_ASSIGN_OR_RETURN(i.slug, read_text(f.get("slug"), "slug"));
  TX_ASSIGN_OR_RETURN(i.name, read_text(f.get("name"), "name"));
  TX_ASSIGN_OR_RETURN(i.version, read_text(f.get("version"), "version"));
  TX_OPT(i.summary, read_text, "summary");
  TX_OPT(i.tags, deserialize_string_list, "tags");
  TX_OPT(i.min_vram_gb, read_u32, "min_vram_gb");
  if (const Value* x = f.get("hardware_requirements")) {
    TX_TRY(no_null(x, "hardware_requirements"));
    TX_ASSIGN_OR_RETURN(i.hardware_requirements, read_hardware(*x));
  }
  TX_OPT(i.zip_size_bytes, read_u64, "zip_size_bytes");
  TX_OPT(i.zip_sha256, read_text, "zip_sha256");
  TX_OPT(i.model_count, read_u64, "model_count");
  TX_OPT(i.total_model_bytes, read_u64, "total_model_bytes");
  if (const Value* x = f.get("models")) {
    TX_TRY(no_null(x, "models"));
    TX_ASSIGN_OR_RETURN(i.models, read_list<CloudWorkflowModel>(x, "models", read_workflow_model));
  }
  TX_OPT(i.updated_at, read_u64, "updated_at");
  return i;
}

json::OrderedValue list_json(const std::vector<std::string>& list) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && name.find(':') == std::string::npos;
}

}  // namespace

Result<CloudWorkflowModel> read_workflow_model(const Value& v) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {"model_id", "slot_key", "kind", "canonical_name", "expected_name",
                                             "required", "sha256", "size_bytes", "license", "sources"}));
  CloudWorkflowModel m;
  TX_ASSIGN_OR_RETURN(m.model_id, read_u64(f.get("model_id"), "model_id"));
  TX_ASSIGN_OR_RETURN(m.slot_key, read_text(f.get("slot_key"), "slot_key"));
  TX_ASSIGN_OR_RETURN(m.kind, read_text(f.get("kind"), "kind"));
  TX_ASSIGN_OR_RETURN(m.canonical_name, read_text(f.get("canonical_name"), "canonical_name"));
  TX_ASSIGN_OR_RETURN(m.expected_name, read_text(f.get("expected_name"), "expected_name"));
  TX_OPT(m.required, read_bool, "required");
  TX_OPT(m.sha256, read_text, "sha256");
  TX_OPT(m.size_bytes, read_u64, "size_bytes");
  TX_OPT(m.license, read_text, "license");
  if (const Value* x = f.get("sources")) {
    TX_TRY(no_null(x, "sources"));
    TX_ASSIGN_OR_RETURN(m.sources, read_list<CloudModelSource>(x, "sources", read_source));
  }
  return m;
}

Result<std::vector<CloudWorkflowItem>> read_workflows_payload(const Value& data) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(data, {"items"}));
  const Value* items = f.get("items");
  if (items == nullptr) return bad_record("missing field `items`");
  return read_list<CloudWorkflowItem>(items, "items", read_item);
}

json::OrderedValue to_json(const CloudWorkflowModel& m) {
  json::OrderedValue o = json::OrderedValue::object();
  o["model_id"] = m.model_id;
  o["slot_key"] = m.slot_key;
  o["kind"] = m.kind;
  o["canonical_name"] = m.canonical_name;
  o["expected_name"] = m.expected_name;
  o["required"] = m.required;
  o["sha256"] = m.sha256;
  o["size_bytes"] = m.size_bytes;
  o["license"] = m.license;
  o["sources"] = json::OrderedValue::array();
  for (const auto& s : m.sources) o["sources"].push_back({{"provider", s.provider}, {"url", s.url}});
  return o;
}

json::OrderedValue to_json(const CloudWorkflowItem& i) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = i.id;
  o["slug"] = i.slug;
  o["name"] = i.name;
  o["version"] = i.version;
  o["summary"] = i.summary;
  o["tags"] = list_json(i.tags);
  o["min_vram_gb"] = i.min_vram_gb;
  const auto& h = i.hardware_requirements;
  json::OrderedValue hw = json::OrderedValue::object();
  hw["vram_gib"] = h.vram_gib;
  hw["vram_exclusive"] = h.vram_exclusive;
  hw["allow_unified_vram"] = h.allow_unified_vram;
  hw["ram_gib"] = h.ram_gib;
  hw["cpu_cores"] = h.cpu_cores;
  hw["gpu_models"] = list_json(h.gpu_models);
  hw["os"] = list_json(h.os);
  hw["require_cuda"] = h.require_cuda;
  o["hardware_requirements"] = std::move(hw);
  o["zip_size_bytes"] = i.zip_size_bytes;
  o["zip_sha256"] = i.zip_sha256;
  o["model_count"] = i.model_count;
  o["total_model_bytes"] = i.total_model_bytes;
  o["models"] = json::OrderedValue::array();
  for (const auto& m : i.models) o["models"].push_back(to_json(m));
  o["updated_at"] = i.updated_at;
  return o;
}

Status check_installable(const CloudWorkflowItem& item) {
  const std::string refused = "平台工作流记录无效，无法安装。";
  if (item.zip_sha256.empty()) return Error(refused).because("the archive has no SHA-256");
  if (!plain_name(item.slug)) return Error(refused).because("slug is not a plain name");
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
  auto req = build_platform_request(std::move(client), "GET", device.base_url + "/api/agent/v1/workflows");
  req.add_header("X-Tenant-Id", device.tenant_id);
  TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), device.token));
  return send_platform_request<std::vector<CloudWorkflowItem>>(std::move(req), true, read_workflows_payload);
}

Result<std::vector<CloudWorkflowItem>> fetch_workflows_with_key(std::shared_ptr<const http::Client> client,
                                                                const std::string& origin,
                                                                const std::string& key) {
  auto once = [&](const char* path) -> Result<std::vector<CloudWorkflowItem>> {
    auto req = build_platform_request(client, "GET", origin + path);
    TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), key));
    return send_platform_request<std::vector<CloudWorkflowItem>>(std::move(req), false, read_workflows_payload);
  };
  auto first = once("/api/v1/idle-compute/desktop/workflows");
  if (first.ok() || first.error().text() != kNotFoundMessage) return first;
  return once("/api/v1/idle-compute/workflows");
}

}  // namespace tessarix::wire
