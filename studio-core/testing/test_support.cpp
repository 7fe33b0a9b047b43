/*
 * Gives the fake services their two runtime checks and opens a studio store for each fixture. The
 * checks only look for a file on disk and answer with a fixed record, so no program is started.
 */
#include "studio-core/testing/test_support.h"

#include <gtest/gtest.h>

namespace tessarix::studio::testing {

Result<RuntimeSpec> FakeServices::validate_llama_server_program(const fs::path& program,
                                                                 bool managed) {
  if (!fs::is_regular_file(program)) return Error("请选择 llama-server 程序");
  return RuntimeSpec{"new-llama", program.parent_path(), program, "b9780", managed};
}

Result<RuntimeSpec> FakeServices::validate_comfyui_dir(const fs::path& dir, bool managed) {
  if (!fs::is_regular_file(dir / "main.py")) return Error("请选择含 main.py 的 ComfyUI 目录或便携包根目录");
  return RuntimeSpec{"new-comfy", dir, dir / "main.py", "0.3", managed};
}

// The studio takes over the opened store and is handed the fixture's services pointer.
StudioFixture::StudioFixture() {
  auto store = StudioStore::open(dir());
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().chain());
  studio = std::make_unique<Studio>(std::move(store).value(), services);
}

}  // namespace tessarix::studio::testing
