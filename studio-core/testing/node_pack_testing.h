// Node-pack tests: the registry code pointed at one loopback fake, and API
// graphs imported as "local-" workflows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/value.h"
#include "studio-core/registry/registry_api.h"
#include "studio-core/workflows/workflow_store.h"
#include "tests/fakes/fake_registry.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio::testing {

// The registry, its archive host, GitHub and the Python index all on `reg`.
inline void use_fake_registry(const fakes::FakeRegistry& reg) {
  RegistryEndpoints e;
  e.api_origin = e.download_origin = e.github_raw_origin = e.github_archive_origin = reg.base_url();
  e.python_index = reg.base_url() + "/simple";
  set_registry_endpoints_override(e);
}

// A one-version (1.0.0) registry pack whose archive registers `loads`, by
// default the classes the registry lists for it.
inline void add_registry_pack(fakes::FakeRegistry& reg, const std::string& id, const std::string& name,
                              const std::vector<std::string>& classes,
                              std::optional<std::vector<std::string>> loads = std::nullopt) {
  auto& pack = reg.add_pack(id, name, "https://github.com/owner/" + id);
  fakes::FakeRegistryVersion v;
  v.version = "1.0.0";
  v.node_classes = classes;
  v.archive = fakes::fake_pack_zip(name, loads.value_or(classes));
  pack.versions.push_back(v);
}

inline tessarix::json::Value api_node(const std::string& cls, tessarix::json::Value meta = {}) {
  tessarix::json::Value n = {{"class_type", cls}, {"inputs", tessarix::json::Value::object()}};
  if (!meta.is_null()) n["_meta"] = meta;
  return n;
}

// Imports `graph` plus the result node every stored graph needs; "" on failure.
inline std::string import_api_graph(Studio& studio, const std::filesystem::path& folder, tessarix::json::Value graph) {
  graph["99"] = {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "x"}, {"images", {"1", 0}}}}};
  const std::filesystem::path file = folder / "workflow.json";
  std::filesystem::create_directories(file.parent_path());
  testkit::write_file(file, tessarix::json::write(graph));
  auto w = import_workflow_file(studio, file);
  EXPECT_TRUE(w.ok()) << w.error().chain();
  return w.ok() ? w->id : "";
}

}  // namespace tessarix::studio::testing
