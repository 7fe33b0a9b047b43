#include "src/wire/applications.h"

#include "src/wire/platform.h"

namespace tessarix::wire {

namespace {

Result<std::optional<Id>> opt_id(const Value* v) {
  if (absent(v)) return std::optional<Id>();
  TX_ASSIGN_OR_RETURN(auto id, Id::read(*v));
  return std::optional<Id>(std::move(id));
}

Result<std::optional<std::string>> opt_text(const Value* v, std::string_view key) {
  if (absent(v)) return std::optional<std::string>();
  TX_ASSIGN_OR_RETURN(auto t, read_text(v, key));
  return std::optional<std::string>(std::move(t));
}

Result<Application> read_application(const Value& v) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {"id", "application_id", "name", "label", "application_name",
                                             "app_name", "workflow_version", "os", "arch", "status"}));
  Application a;
  TX_ASSIGN_OR_RETURN(a.id, opt_id(f.get("id")));
  TX_ASSIGN_OR_RETURN(a.application_id, opt_id(f.get("application_id")));
  TX_ASSIGN_OR_RETURN(a.name, opt_text(f.get("name"), "name"));
  TX_ASSIGN_OR_RETURN(a.label, opt_text(f.get("label"), "label"));
  TX_ASSIGN_OR_RETURN(a.application_name, opt_text(f.get("application_name"), "application_name"));
  TX_ASSIGN_OR_RETURN(a.app_name, opt_text(f.get("app_name"), "app_name"));
  TX_ASSIGN_OR_RETURN(a.workflow_version, opt_id(f.get("workflow_version")));
  TX_ASSIGN_OR_RETURN(a.os, opt_text(f.get("os"), "os"));
  TX_ASSIGN_OR_RETURN(a.arch, opt_text(f.get("arch"), "arch"));
  TX_ASSIGN_OR_RETURN(a.status, opt_text(f.get("status"), "status"));
  return a;
}

}  // namespace

Result<std::vector<Application>> read_applications(const Value& data) {
  const Value* list = &data;
  if (data.is_object()) {
    auto it = data.find("applications");
    if (it == data.end() || !it->is_array()) return bad_record("`applications` must be an array");
    list = &*it;
  } else if (!data.is_array()) {
    return bad_record("applications: expected an object or an array");
  }
  std::vector<Application> out;
  for (const auto& e : *list) {
    if (!e.is_object() && !e.is_array()) return bad_record("application: expected an object");
    TX_ASSIGN_OR_RETURN(auto a, read_application(e));
    out.push_back(std::move(a));
  }
  return out;
}

bool bindable(const Application& a) {
  const std::optional<Id>& id = a.application_id ? a.application_id : a.id;
  if (!id || !id->identity()) return false;
  if (a.status && *a.status != "approved") return false;
  if (a.os && !a.os->empty() && *a.os != "windows") return false;
  if (a.arch && !a.arch->empty() && *a.arch != "amd64") return false;
  return true;
}

json::OrderedValue to_json(const Application& a) {
  json::OrderedValue out = json::OrderedValue::object();
  auto id = [&](const char* k, const std::optional<Id>& v) {
    if (v) out[k] = json::OrderedValue(v->to_json());
  };
  auto text = [&](const char* k, const std::optional<std::string>& v) {
    if (v) out[k] = *v;
  };
  id("id", a.id);
  id("application_id", a.application_id);
  text("name", a.name);
  text("label", a.label);
  text("application_name", a.application_name);
  text("app_name", a.app_name);
  id("workflow_version", a.workflow_version);
  text("os", a.os);
  text("arch", a.arch);
  text("status", a.status);
  return out;
}

Result<json::OrderedValue> fetch_applications(std::shared_ptr<const http::Client> client,
                                              const std::string& origin, const std::string& key) {
  auto req = build_platform_request(std::move(client), "GET",
                                    origin + "/api/v1/idle-compute/desktop/applications?os=windows&arch=amd64");
  TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), key));
  TX_ASSIGN_OR_RETURN(auto apps, send_platform_request<std::vector<Application>>(std::move(req), false,
                                                                                  read_applications));
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& a : apps) {
    if (bindable(a)) out.push_back(to_json(a));
  }
  return out;
}

}  // namespace tessarix::wire
