/*
 * Fetches the applications a developer key can see and keeps those this machine may bind to. The
 * reply data is decoded through static records into Application values, each is tested against the
 * system this build runs on, and the ones that pass are encoded by the same record into an ordered
 * JSON array. A step that fails, from the credential check to the decoding, ends the fetch with
 * its error, so no partial list comes back.
 */
#include "src/wire/applications.h"

#include "platform/system/system.h"
#include "src/wire/platform.h"

namespace tessarix::wire {

namespace {

// All fields are optional, so an entry lacking some of them still decodes and the choice is left
// to bindable. An omit_when_default applies to the field named just before it, so a new field
// needs its own.
const json::Record<Application>& application_record() {
  using A = Application;
  // Written back with only the fields present.
  static const auto r = json::Record<A>("Application")
                            .optional("id", &A::id).omit_when_default()
                            .optional("application_id", &A::application_id).omit_when_default()
                            .optional("name", &A::name).omit_when_default()
                            .optional("label", &A::label).omit_when_default()
                            .optional("application_name", &A::application_name).omit_when_default()
                            .optional("app_name", &A::app_name).omit_when_default()
                            .optional("workflow_version", &A::workflow_version).omit_when_default()
                            .optional("os", &A::os).omit_when_default()
                            .optional("arch", &A::arch).omit_when_default()
                            .optional("status", &A::status).omit_when_default();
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
    // page is a local, but its member is not moved implicitly; without std::move the whole vector
    // would be copied.
    return std::move(page.applications);
  }
  return json::read_json<std::vector<Application>>(data, ApplicationsCodec{});
}

bool bindable(const Application& a) {
  // application_id wins whenever it is present, even if it is unusable: with application_id 0 and
  // id 7, identity() gives nothing and the application is refused without trying id.
  const std::optional<Id>& id = a.application_id ? a.application_id : a.id;
  if (!id || !id->identity()) return false;
  // An absent status passes, but a present one must match exactly, so an empty text is refused
  // here, unlike an empty os or arch below.
  if (a.status && *a.status != "approved") return false;
  // Only applications for the system this build runs on, the one the
  // binding request and the worker declare.
  static const platform::PlatformIdentity self = platform::platform_identity();
  if (a.os && !a.os->empty() && *a.os != self.os) return false;
  if (a.arch && !a.arch->empty() && *a.arch != self.arch) return false;
  return true;
}

json::OrderedValue to_json(const Application& a) {
  // Identifiers and texts: writing them cannot fail.
  auto view = json::to_ordered_value(a, ApplicationCodec{});
  return view.ok() ? std::move(view).value() : json::OrderedValue();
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
    // The query names only os and arch, so the status and the identifier still have to be checked
    // here.
    if (bindable(a)) out.push_back(to_json(a));
  }
  return out;
}

}  // namespace tessarix::wire
