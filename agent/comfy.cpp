#include "agent/comfy.h"
#include "agent/text.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "core/util/sha256.h"

namespace tessarix::agent {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;



Result<json> parse(const std::string& body, const char* what) {
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    return Error(std::string("invalid ComfyUI ") + what).because(e.what());
  }
}

std::string str_at(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The queue's entries, or the queue error when an array is missing.
Result<std::vector<const json*>> queue_entries(const json& q) {
  if (!q.is_object()) return Error(kBadQueue);
  std::vector<const json*> out;
  for (const char* key : {"queue_running", "queue_pending"}) {
    auto it = q.find(key);
    if (it == q.end() || !it->is_array()) return Error(kBadQueue);
    for (const auto& e : *it) out.push_back(&e);
  }
  return out;
}

std::string slash_lower(const std::string& s) {
  std::string out = s;
  std::replace(out.begin(), out.end(), '\\', '/');
  return lower(out);
}

std::string last_element(const std::string& slashed) {
  auto pos = slashed.rfind('/');
  return pos == std::string::npos ? slashed : slashed.substr(pos + 1);
}

bool is_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A clean relative path: no empty, "." or ".." elements, no trailing "/".
bool safe_subfolder(const std::string& raw) {
  std::string s = raw;
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.find(':') != std::string::npos || (!s.empty() && s[0] == '/')) return false;
  if (s.empty()) return true;
  if (s == "." || s == ".." || s.rfind("../", 0) == 0 || s.back() == '/') return false;
  size_t start = 0;
  while (true) {
    auto end = s.find('/', start);
    std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

bool model_extension(const std::string& value) {
  std::string l = lower(value);
  for (const char* ext : {".safetensors", ".ckpt", ".pt", ".pth", ".bin", ".gguf", ".onnx"}) {
    std::string e = ext;
    if (l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

}  // namespace

Error compute_failure(const std::string& msg) {
  if (msg.empty()) return Error(kComputeFailed);
  return Error(msg).because(kComputeFailed);
}

bool is_compute_failure(const Error& e) {
  if (e.text() == kComputeFailed) return true;
  return std::find(e.causes().begin(), e.causes().end(), kComputeFailed) != e.causes().end();
}

Result<ComfyClient> ComfyClient::create(const std::string& address) {
  TX_ASSIGN_OR_RETURN(std::string url, client_url(address, true));
  ComfyClient c;
  c.base_ = url;
  c.client_ = new_http_client(false, std::chrono::seconds(20));
  return c;
}

Result<std::string> ComfyClient::get(const std::atomic<bool>* cancel, const std::string& endpoint,
                                     std::uint64_t limit) const {
  TX_ASSIGN_OR_RETURN(Reply r, request(cancel, client_, "GET", base_ + endpoint, "", "", std::nullopt, limit));
  return std::move(r.body);
}

Result<bool> ComfyClient::busy(const std::atomic<bool>* cancel) const {
  TX_ASSIGN_OR_RETURN(std::string body, get(cancel, "/queue"));
  TX_ASSIGN_OR_RETURN(json q, parse(body, "queue response"));
  TX_ASSIGN_OR_RETURN(auto entries, queue_entries(q));
  return !entries.empty();
}

Result<bool> ComfyClient::has_prompt_in_queue(const std::atomic<bool>* cancel, const std::string& prompt_id) const {
  TX_ASSIGN_OR_RETURN(std::string body, get(cancel, "/queue"));
  TX_ASSIGN_OR_RETURN(json q, parse(body, "queue response"));
  TX_ASSIGN_OR_RETURN(auto entries, queue_entries(q));
  for (const json* e : entries) {
    if (!e->is_array() || e->size() < 2 || !(*e)[1].is_string()) continue;
    if ((*e)[1].get<std::string>() == prompt_id) return true;
  }
  return false;
}

std::string comfy_backend(const std::string& device_type, const std::string& device_name,
                          const std::string& pytorch_version, bool directml) {
  std::string type = lower(device_type), name = lower(device_name), torch = lower(pytorch_version);
  if (type == "cpu" || type == "mps" || type == "npu" || type == "xpu") return type;
  if (type == "hip" || type == "rocm") return "hip";
  if (type == "cuda") {
    if (torch.find("rocm") != std::string::npos || torch.find("+hip") != std::string::npos ||
        name.find("radeon") != std::string::npos || name.find("amd ") != std::string::npos)
      return "hip";
    return "cuda";
  }
  if (type == "directml") return "directml";
  if (type == "privateuseone") return (directml || name.find("directml") != std::string::npos) ? "directml" : "";
  return "";
}

std::string canonical_model_key(const std::string& name) {
  std::string s = trim(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string element;
  {
    std::string t = s;
    while (!t.empty() && t.back() == '/') t.pop_back();
    if (s.empty()) element = ".";
    else if (t.empty()) element = "/";
    else element = last_element(t);
  }
  std::string stem = element, ext;
  if (auto dot = element.rfind('.'); dot != std::string::npos) {
    stem = element.substr(0, dot);
    ext = element.substr(dot);
  }
  if (auto dd = stem.rfind("--"); dd != std::string::npos && dd > 0) {
    std::string suffix = stem.substr(dd + 2);
    if (suffix.size() >= 8 && is_hex(suffix)) stem = stem.substr(0, dd);
  }
  for (auto& c : stem) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u < 128 && (std::isalnum(u) || c == '_' || c == '-'))) c = '-';
  }
  return lower(stem) + lower(ext);
}

Result<ComfyCapability> ComfyClient::preflight(const std::atomic<bool>* cancel, const PreflightSpec& spec) {
  TX_ASSIGN_OR_RETURN(std::string stats_body, get(cancel, "/system_stats"));
  TX_ASSIGN_OR_RETURN(json stats, parse(stats_body, "system stats"));
  if (!stats.is_object()) return Error("invalid ComfyUI system stats");
  const json system = stats.value("system", json::object());
  bool directml = false;
  if (system.is_object() && system.contains("argv") && system["argv"].is_array()) {
    for (const auto& a : system["argv"])
      if (a.is_string()) {
        std::string v = a.get<std::string>();
        if (v == "--directml" || v.rfind("--directml=", 0) == 0) directml = true;
      }
  }
  ojson stats_record;
  stats_record["system"] = ojson{{"comfyui_version", str_at(system, "comfyui_version")},
                                 {"python_version", str_at(system, "python_version")},
                                 {"pytorch_version", str_at(system, "pytorch_version")}};
  ojson devices = ojson::array();
  const json dev_list = stats.value("devices", json::array());
  if (dev_list.is_array())
    for (const auto& d : dev_list) {
      int64_t vram = 0;
      if (d.is_object() && d.contains("vram_total") && d["vram_total"].is_number_integer())
        vram = d["vram_total"].get<int64_t>();
      devices.push_back(ojson{{"name", str_at(d, "name")}, {"type", str_at(d, "type")}, {"vram_total", vram}});
    }
  stats_record["devices"] = devices;

  std::string backend;
  if (!devices.empty())
    backend = comfy_backend(devices[0]["type"].get<std::string>(), devices[0]["name"].get<std::string>(),
                            str_at(system, "pytorch_version"), directml);
  if (backend.empty()) return Error(kNoBackend);

  TX_ASSIGN_OR_RETURN(std::string info_body, get(cancel, "/object_info"));
  TX_ASSIGN_OR_RETURN(json info, parse(info_body, "object info"));
  if (!info.is_object()) return Error("invalid ComfyUI object info");

  json required = json::object();  // sorted keys: a stable signature
  for (const auto& cls : spec.required_nodes) {
    auto it = info.find(cls);
    if (it == info.end()) return Error("ComfyUI node unavailable: " + cls);
    required[cls] = *it;
  }

  std::map<std::string, std::optional<std::string>> aliases;
  std::set<std::string> offered;
  auto add_option = [&](const std::string& option) {
    std::string sl = slash_lower(option);
    offered.insert(sl);
    offered.insert(last_element(sl));
    std::string key = canonical_model_key(option);
    offered.insert(key);
    auto [it, inserted] = aliases.emplace(key, option);
    if (!inserted && it->second && *it->second != option) it->second.reset();
  };
  if (!spec.required_models.empty()) {
    for (const auto& [cls, def] : info.items()) {
      if (!def.is_object() || !def.contains("input")) continue;
      const json& input = def["input"];
      if (!input.is_object()) continue;
      bool shaped = true;
      for (const auto& [section, inputs] : input.items()) {
        if (!inputs.is_object()) shaped = false;
        else
          for (const auto& [n, s] : inputs.items())
            if (!s.is_array()) shaped = false;
      }
      if (!shaped) continue;
      for (const auto& [section, inputs] : input.items())
        for (const auto& [n, s] : inputs.items()) {
          if (!s.empty() && s[0].is_array() &&
              std::all_of(s[0].begin(), s[0].end(), [](const json& o) { return o.is_string(); }))
            for (const auto& o : s[0]) add_option(o.get<std::string>());
          if (s.size() >= 2 && s[1].is_object() && s[1].contains("options") && s[1]["options"].is_array() &&
              std::all_of(s[1]["options"].begin(), s[1]["options"].end(),
                          [](const json& o) { return o.is_string(); }))
            for (const auto& o : s[1]["options"]) add_option(o.get<std::string>());
        }
    }
  }
  for (const auto& model : spec.required_models) {
    std::string sl = slash_lower(model);
    std::string key = canonical_model_key(model);
    if (offered.count(sl) || offered.count(last_element(sl))) continue;
    if (offered.count(key)) {
      auto it = aliases.find(key);
      // Two different files answer to this name; running either could be
      // the wrong model, so the model counts as not offered.
      if (it != aliases.end() && !it->second)
        return Error("ComfyUI model unavailable: " + model).because("ambiguous model name");
      continue;
    }
    return Error("ComfyUI model unavailable: " + model);
  }
  if (!aliases.empty()) aliases_ = std::move(aliases);

  ojson sig = ojson::array({backend, stats_record, required});
  return ComfyCapability{util::sha256_hex(sig.dump()), backend};
}

std::string ComfyClient::remap_prompt_models(const std::string& prompt) const {
  if (aliases_.empty()) return prompt;
  ojson p;
  try {
    p = ojson::parse(prompt);
  } catch (const std::exception&) {
    return prompt;
  }
  if (!p.is_object()) return prompt;
  bool changed = false;
  for (auto& [id, node] : p.items()) {
    if (!node.is_object() || !node.contains("inputs") || !node["inputs"].is_object()) continue;
    for (auto& [name, value] : node["inputs"].items()) {
      if (!value.is_string()) continue;
      std::string v = value.get<std::string>();
      if (v.empty() || v.size() > 260 || !model_extension(v)) continue;
      auto it = aliases_.find(canonical_model_key(v));
      if (it == aliases_.end() || !it->second || *it->second == v) continue;
      value = *it->second;
      changed = true;
    }
  }
  return changed ? p.dump() : prompt;
}

Status ComfyClient::submit(const std::atomic<bool>* cancel, const std::string& prompt_id,
                           const std::string& prompt) const {
  std::string body = "{\"prompt_id\":" + json(prompt_id).dump() + ",\"client_id\":" + json(prompt_id).dump() +
                     ",\"prompt\":" + remap_prompt_models(prompt) + "}";
  TX_ASSIGN_OR_RETURN(Reply r, request(cancel, client_, "POST", base_ + "/prompt", "", "", body, kReplyLimit));
  std::string got;
  try {
    got = str_at(json::parse(r.body), "prompt_id");
  } catch (const std::exception&) {
    return Error(kPending);
  }
  if (got.empty()) return Error(kPending);
  if (got != prompt_id) return Error(kPromptChanged);
  return ok_status();
}

std::string extract_comfy_execution_error(const std::string& messages_json) {
  json messages;
  try {
    messages = json::parse(messages_json);
  } catch (const std::exception&) {
    return "";
  }
  if (!messages.is_array()) return "";
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const json& m = *it;
    if (!m.is_array() || m.size() < 2 || !m[0].is_string() || m[0].get<std::string>() != "execution_error") continue;
    const json& d = m[1];
    if (!d.is_object()) continue;
    std::string type = trim(str_at(d, "exception_type"));
    std::string text = trim(str_at(d, "exception_message"));
    if (text.empty()) text = type;
    if (text.empty()) continue;
    std::string prefix = "ComfyUI 执行失败";
    std::string node_type = str_at(d, "node_type"), node_id = str_at(d, "node_id");
    if (!node_type.empty()) {
      prefix += " [" + node_type;
      if (!node_id.empty()) prefix += "#" + node_id;
      prefix += "]";
    }
    std::string raw_type = str_at(d, "exception_type");
    if (!raw_type.empty() && text.find(raw_type) == std::string::npos) return prefix + ": " + raw_type + ": " + text;
    return prefix + ": " + text;
  }
  return "";
}

Result<std::string> ComfyClient::result(const std::atomic<bool>* cancel, const std::string& prompt_id,
                                        const std::string& output_node) const {
  const std::string path = "/history/" + escape_segment(prompt_id);
  TX_ASSIGN_OR_RETURN(std::string body, get(cancel, path));
  TX_ASSIGN_OR_RETURN(json h, parse(body, "history"));
  if (!h.is_object() || !h.contains(prompt_id)) {
    auto queued = has_prompt_in_queue(cancel, prompt_id);
    if (!queued.ok() || *queued) return Error(kPending);
    TX_ASSIGN_OR_RETURN(std::string again, get(cancel, path));
    TX_ASSIGN_OR_RETURN(h, parse(again, "history"));
    if (!h.is_object() || !h.contains(prompt_id)) return compute_failure(kPromptLost);
  }
  const json& entry = h[prompt_id];
  const json status = entry.is_object() ? entry.value("status", json::object()) : json::object();
  std::string state = str_at(status, "status_str");
  if (state == "error" || state == "failed" || state == "cancelled" || state == "interrupted") {
    std::string msg;
    if (status.is_object() && status.contains("messages")) msg = extract_comfy_execution_error(status["messages"].dump());
    if (msg.empty()) msg = "ComfyUI 执行失败（状态: " + state + "）";
    return compute_failure(msg);
  }
  bool completed = status.is_object() && status.contains("completed") && status["completed"].is_boolean() &&
                   status["completed"].get<bool>();
  if (!completed || state != "success") return Error(kPending);

  const json outputs = entry.value("outputs", json::object());
  if (!outputs.is_object() || !outputs.contains(output_node)) return Error(kComputeFailed);
  const json& node = outputs[output_node];
  const json* list = nullptr;
  for (const char* key : {"images", "audio", "videos", "gifs"})
    if (node.is_object() && node.contains(key) && node[key].is_array() && !node[key].empty()) {
      list = &node[key];
      break;
    }
  if (!list) return Error(kComputeFailed);
  const json& item = (*list)[0];
  std::string filename = str_at(item, "filename"), subfolder = str_at(item, "subfolder"), type = str_at(item, "type");
  if (filename.empty() || filename == "." || filename == ".." || filename.find_first_of("/\\:") != std::string::npos)
    return Error(kComputeFailed);
  if (type != "output" && type != "temp") return Error(kComputeFailed);
  if (!safe_subfolder(subfolder)) return Error(kComputeFailed);
  std::string query = "filename=" + escape_query(filename) + "&subfolder=" + escape_query(subfolder) +
                      "&type=" + escape_query(type);
  return get(cancel, "/view?" + query, 100ull << 20);
}

Result<std::string> ComfyClient::upload_input_media(const std::atomic<bool>* cancel, const std::string& name,
                                                    const std::string& bytes) const {
  http::Request req;
  req.method = "POST";
  req.url = base_ + "/upload/image";
  req.cancel = cancel;
  req.max_body_bytes = kReplyLimit;
  http::Multipart form;
  form.file_bytes("image", name, bytes);
  form.field("overwrite", "true");
  req.multipart = std::move(form);
  TX_ASSIGN_OR_RETURN(http::Response res, client_.send(req));
  if (res.status < 200 || res.status > 299) return Error(kUploadFailed).because("HTTP " + std::to_string(res.status));
  try {
    json r = json::parse(res.body);
    std::string stored = str_at(r, "name"), sub = str_at(r, "subfolder");
    if (!stored.empty()) return sub.empty() ? stored : sub + "/" + stored;
  } catch (const std::exception&) {
  }
  return name;
}

}  // namespace tessarix::agent
