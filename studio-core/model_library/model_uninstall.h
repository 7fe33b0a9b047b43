// Removing a model from the library, and the map of which stored workflows
// use which model.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// Model id -> one {id, name} object per workflow that references it, in
// workflow order.
using ModelUsers = std::map<std::string, std::vector<json::Value>>;

ModelUsers collect_model_users(Studio& studio, const std::vector<Workflow>& workflows,
                               const std::vector<Model>& models);
std::vector<std::string> model_user_names(const std::vector<json::Value>& users);

// Views, index file, the object unless another record shares its digest,
// then the record.
Status remove_model_files(Studio& studio, const Model& model, const std::vector<Model>& models);

// The `delete_model` action; replies {deleted, name}.
Result<json::Value> uninstall_model(Studio& studio, const std::string& id);

}  // namespace tessarix::studio
