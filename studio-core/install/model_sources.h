// Where an absent model file of a workflow can be downloaded from: the link
// the owner saved for it, or the hub links written in the workflow itself
// (its nodes' model entries first, then links anywhere in its text).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/downloads/model_source.h"
#include "studio-core/records/records.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

inline constexpr const char* kModelLinkKind = "workflow-model-link";

// File name (the last part of a link's path) to the distinct sources found.
using ModelLinkMap = std::map<std::string, std::vector<Source>>;

// "<workflow>/<kind>/<name>" for a model file the owner may link, or none.
std::optional<std::string> download_link_key(std::string_view kind, std::string_view name,
                                             std::string_view workflow_id);
Result<std::optional<Source>> load_saved_download_link(StudioStore& store, const std::string& key);
// Every hub link in the strings of `value`.
ModelLinkMap collect_model_links(const json::Value& value);
// At most one Hugging Face source, then at most one ModelScope source.
std::vector<Source> find_model_sources(const json::Value& scan, const ModelLinkMap& links, const Field& field,
                                       const std::string& value);

}  // namespace tessarix::studio
