// The platform's published workflows beside this machine's studio: the
// joined catalogue and the installation of one workflow as a bundle.
#pragma once

#include <cstdint>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/desktop/app.h"
#include "src/shell/neighbours.h"

namespace tessarix::desktop {

inline constexpr std::uint64_t kMaxCloudArchiveBytes = 512ull << 20;
// The archive size limit in force, kMaxCloudArchiveBytes; tests lower it.
std::uint64_t& cloud_archive_limit();

// The platform's list, each item with its models matched against the
// present library models and its installation state.
Result<json::OrderedValue> list_cloud_workflows(platform::desktop::App& app, DesktopAgent& agent);

// Downloads the workflow's archive, checks it against the published
// SHA-256, imports it as a bundle and records the installation. `models`
// is the catalogue item's model list (null for none). A model that keeps
// its name under a new digest is refused, naming the workflow relying on
// the old one, until the owner confirms with `replace_model_pins`.
Result<json::OrderedValue> install_cloud_workflow(platform::desktop::App& app, DesktopAgent& agent,
                                                  std::uint64_t workflow_id, const json::Value& models,
                                                  bool replace_model_pins = false);

}  // namespace tessarix::desktop
