// The owner's access applications that this machine may bind to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "src/wire/id.h"

namespace tessarix::wire {

struct Application {
  std::optional<Id> id;
  std::optional<Id> application_id;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> application_name;
  std::optional<std::string> app_name;
  std::optional<Id> workflow_version;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> status;
  bool operator==(const Application&) const = default;
};

// `data` as {"applications": [...]} or as a bare array.
Result<std::vector<Application>> read_applications(const Value& data);
// Approved, open to windows/amd64, with an identifier.
bool bindable(const Application& app);
// Only the fields present, in declaration order.
json::OrderedValue to_json(const Application& app);

// GET <origin>/api/v1/idle-compute/desktop/applications?os=windows&arch=amd64
// with the developer key; the kept applications as a JSON array.
Result<json::OrderedValue> fetch_applications(std::shared_ptr<const http::Client> client,
                                              const std::string& origin, const std::string& key);

}  // namespace tessarix::wire
