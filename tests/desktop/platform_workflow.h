// A platform workflow for the window tests: 文生图 (id 5, "txt2img"), whose
// bundle names a checkpoint by its digest, so that an install can reuse the
// library's copy. Needs LibArchive beside the harness.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/util/sha256.h"
#include "studio-core/testing/bundle_zip.h"
#include "tests/desktop/webdriver_harness.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::road {

struct PlatformWorkflow {
  // The checkpoint, under `dir`/picked, for the test to put in the library.
  std::filesystem::path checkpoint;
  std::string checkpoint_sha, bundle, bundle_sha;

  // The platform's record of the workflow at `version`, its bundle's digest
  // as the platform states it.
  webdriver::json record(const std::string& version, const std::string& zip_sha) const {
    const std::string name = checkpoint.filename().string();
    return {{"id", 5}, {"slug", "txt2img"}, {"name", "文生图"}, {"version", version}, {"zip_sha256", zip_sha},
            {"models", {{{"model_id", 1}, {"slot_key", "1.ckpt_name"}, {"kind", "checkpoints"},
                         {"canonical_name", name}, {"expected_name", name},
                         {"sha256", checkpoint_sha}, {"size_bytes", 2056}}}}};
  }
  webdriver::json record(const std::string& version) const { return record(version, bundle_sha); }
};

// The checkpoint `name` and the bundle of `graph` (whose node 1 loads it),
// written under `dir`.
inline PlatformWorkflow platform_workflow(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& graph) {
  PlatformWorkflow w;
  w.checkpoint = dir / "picked" / name;
  std::filesystem::create_directories(w.checkpoint.parent_path());
  testkit::write_file(w.checkpoint, testkit::tiny_safetensors(2048, 'm'));
  w.checkpoint_sha = util::sha256_hex(testkit::read_file(w.checkpoint));
  webdriver::json manifest = {{"format", "rur-evize-comfy-workflow-v1"}, {"name", "文生图"}, {"nodes", webdriver::json::object()},
                              {"verification", {{"ran", true}}},
                              {"models", {{{"key", "1.ckpt_name"}, {"kind", "checkpoints"}, {"name", name},
                                           {"urls", {"https://huggingface.co/p/r/resolve/main/" + name}},
                                           {"sha256", w.checkpoint_sha}}}}};
  const std::filesystem::path zip = dir / "bundle.zip";
  studio::testing::write_zip(zip, {{"bundle.json", manifest.dump()}, {"workflow.api.json", graph}});
  w.bundle = testkit::read_file(zip);
  w.bundle_sha = util::sha256_hex(w.bundle);
  return w;
}

}  // namespace tessarix::road
