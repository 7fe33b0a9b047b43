// A portable ComfyUI package as the catalogue serves it, for tests that
// install the ComfyUI runtime through the real install item.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "studio-core/testing/fake_machine.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio::testing {

// Laid out like the published one, with a launcher script standing in for
// its embedded interpreter: the bytes of its ZIP.
inline std::string portable_comfy_package(const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  fs::path pkg = work / "ComfyUI_portable";
  fs::path root = fakes::lay_out_fake_comfyui(pkg / "ComfyUI");
  fs::remove_all(root / "venv");
  write_script(pkg / "python_embeded" / "bin" / "python3",
               "exec '" + fakes::python_interpreter().string() + "' \"$@\"");
  std::string cmd = "cd '" + work.string() + "' && python3 -m zipfile -c pkg.zip ComfyUI_portable >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return testkit::read_file(work / "pkg.zip");
}

}  // namespace tessarix::studio::testing
