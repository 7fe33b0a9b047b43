// Fixtures for the studio tests: a scratch folder and a studio on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "studio-core/studio/studio.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio::testing {

namespace fs = std::filesystem;

using Scratch = testkit::TempDir;
using testkit::read_file;
using testkit::write_file;

// Services that record what the studio asked of them.
class FakeServices : public StudioServices {
 public:
  // Goes up by one per call and is not reset here, so a test compares it with the total since the
  // fixture was built.
  int comfy_stops = 0;
  int llama_stops = 0;
  // Handed back by run_version whatever path it is given.
  int version_exit = 0;
  // While empty, selfcheck_comfyui succeeds; any other text becomes its error.
  std::string selfcheck_error;
  std::map<std::string, std::vector<std::string>> refs;  // workflow id -> model ids

  void stop_comfy() override { ++comfy_stops; }
  void stop_llama() override { ++llama_stops; }
  Result<RuntimeSpec> validate_llama_server_program(const fs::path& program, bool managed) override;
  Result<RuntimeSpec> validate_comfyui_dir(const fs::path& dir, bool managed) override;
  Result<int> run_version(const fs::path&) override { return version_exit; }
  Result<std::optional<fs::path>> ensure_ffmpeg() override { return Error("no ffmpeg here"); }
  Status selfcheck_comfyui(const RuntimeSpec&, const std::optional<fs::path>&) override {
    if (!selfcheck_error.empty()) return Error(selfcheck_error);
    return {};
  }
  std::vector<std::string> workflow_model_refs(const Workflow& w,
                                               const std::vector<Model>&) override {
    // Indexing adds an empty list for an unknown workflow id, so a workflow the test did not set
    // up reports no models.
    return refs[w.id];
  }
};

struct StudioFixture {
  // Declared first because dir() builds on it. Members are destroyed in reverse order, so the
  // studio goes before its services and the scratch folder goes last.
  Scratch scratch;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::unique_ptr<Studio> studio;

  StudioFixture();
  fs::path dir() const { return scratch / "studio"; }
  StudioStore& store() { return studio->store(); }
};

}  // namespace tessarix::studio::testing
