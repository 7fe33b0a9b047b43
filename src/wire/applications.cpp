#include "src/wire/applications.h"

#include "platform/system/system.h"
#include "src/wire/platform.h"

namespace tessarix::wire {

namespace {

const json::Record<Application>& application_record() {
  using A = Application;
  static const auto r = json::Record<A>("Application")
                            .optional("id", &A::id)
                            .optional("application_id", &A::application_id)
                            .optional("name", &A::name)
                            .optional("label", &A::label)
                            .optional("application_name", &A::application_name)
                            .optional("app_name", &A::app_name)
                            .optional("workflow_version", &A::workflow_version)
                            .optional("os", &A::os)
                            .optional("arch", &A::arch)
                            .optional("status", &A::status);
  return r;
}
using ApplicationCodec = json::RecordCodec<Application, &application_record>;
using ApplicationsCodec = json::SequenceOf<ApplicationCodec>;

// The wrapped form: {"applications": [...]}.
struct ApplicationPage {
  std::vector<Application> applications;
};
const json::Record<ApplicationPage>& page_record() {
  static const auto r = json::Record<ApplicationPage>("ApplicationPage")
                            .required("applications", &ApplicationPage::applications, ApplicationsCodec{})
                            .keyed_only();
  return r;
}

}  // namespace

Result<std::vector<Application>> read_applications(const Value& data) {
  if (data.is_object()) {
    TX_ASSIGN_OR_RETURN(auto page, json::read_json<ApplicationPage>(data, json::RecordCodec<ApplicationPage, &page_record>{}));
    return std::move(page.applications);
  }
  return json::read_json<std::vector<Application>>(data, ApplicationsCodec{});
}

bool bindable(const Application& a) {
  const std::optional<Id>& id = a.application_id ? a.application_id : a.id;
  if (!id || !id->identity()) return false;
  if (a.status && *a.status != "approved") return false;
  // Only applications for the system this build runs on, the one the
  // binding request and the worker declare.
  static const platform::PlatformIdentity self = platform::platform_identity();
  if (a.os && !a.os->empty() && *a.os != self.os) return false;
  if (a.arch && !a.arch->empty() && *a.arch != self.arch) return false;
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
  const platform::PlatformIdentity self = platform::platform_identity();
  auto req = build_platform_request(std::move(client), "GET",
                                    origin + "/api/v1/idle-compute/desktop/applications?os=" + std::string(self.os) +
                                        "&arch=" + std::string(self.arch));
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
