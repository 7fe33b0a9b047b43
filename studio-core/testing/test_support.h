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

// A GGUF header with these integer entries (32-bit) after its architecture,
// and a vocabulary array to step over.
inline std::string gguf_header(const std::vector<std::pair<std::string, std::uint32_t>>& numbers) {
  std::string out = "GGUF";
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  auto text = [&](const std::string& s) {
    u64(s.size());
    out += s;
  };
  u32(3);
  u64(0);
  u64(2 + numbers.size());
  text("general.architecture");
  u32(8);
  text("qwen2");
  text("tokenizer.ggml.tokens");
  u32(9);
  u32(8);
  u64(3);
  for (const char* t : {"a", "bc", "def"}) text(t);
  for (const auto& [key, value] : numbers) {
    text(key);
    u32(4);
    u32(value);
  }
  return out;
}

// Services that record what the studio asked of them.
class FakeServices : public StudioServices {
 public:
  int comfy_stops = 0;
  int llama_stops = 0;
  int version_exit = 0;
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
    return refs[w.id];
  }
};

struct StudioFixture {
  Scratch scratch;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::unique_ptr<Studio> studio;

  StudioFixture();
  fs::path dir() const { return scratch / "studio"; }
  StudioStore& store() { return studio->store(); }
};

}  // namespace tessarix::studio::testing
