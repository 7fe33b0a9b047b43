// Pieces the studio benchmarks share.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "studio-core/studio/studio.h"

namespace tessarix::studio::bench {

namespace fs = std::filesystem;

// A studio whose engines are never asked for.
struct NoServices : StudioServices {
  void stop_comfy() override {}
  void stop_llama() override {}
  Result<RuntimeSpec> validate_llama_server_program(const fs::path&, bool) override { return Error("-"); }
  Result<RuntimeSpec> validate_comfyui_dir(const fs::path&, bool) override { return Error("-"); }
  Result<int> run_version(const fs::path&) override { return 0; }
  Result<std::optional<fs::path>> ensure_ffmpeg() override { return std::optional<fs::path>(); }
  Status selfcheck_comfyui(const RuntimeSpec&, const std::optional<fs::path>&) override { return {}; }
  std::vector<std::string> workflow_model_refs(const Workflow&, const std::vector<Model>&) override { return {}; }
};

// Empties and makes the scratch folder; false, with the reason printed,
// when it cannot. Its name goes into shell commands in single quotes.
inline bool fresh_scratch_folder(const fs::path& base) {
  if (base.string().find('\'') != std::string::npos) {
    std::fprintf(stderr, "the scratch folder's name may not hold a quote\n");
    return false;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  if (fs::create_directories(base, ec); ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", base.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace tessarix::studio::bench
