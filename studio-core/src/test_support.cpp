/*
 * Gives tests a temporary directory, whole-file read and write helpers, and fake validators that
 * look only for a regular file before returning a fixed spec. The fixture opens a store and moves
 * it into the Studio it builds, together with the fake services.
 */
#include "studio-core/src/test_support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tessarix::studio::testing {

Scratch::Scratch() {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, and this same
  // string then holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "studio-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) ADD_FAILURE() << "mkdtemp failed";
  path_ = fs::path(tmpl);
}

Scratch::~Scratch() {
  std::error_code ec;
  // Owner rights come back first, so a scratch directory that a test made read-only can still be
  // emptied. The error_code overloads keep file system errors from throwing out of the destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<RuntimeSpec> FakeServices::validate_llama_server_program(const fs::path& program,
                                                                 bool managed) {
  if (!fs::is_regular_file(program)) return Error("请选择 llama-server 程序");
  return RuntimeSpec{"new-llama", program.parent_path(), program, "b9780", managed};
}

Result<RuntimeSpec> FakeServices::validate_comfyui_dir(const fs::path& dir, bool managed) {
  if (!fs::is_regular_file(dir / "main.py")) return Error("请选择含 main.py 的 ComfyUI 目录或便携包根目录");
  return RuntimeSpec{"new-comfy", dir, dir / "main.py", "0.3", managed};
}

StudioFixture::StudioFixture() {
  auto store = StudioStore::open(dir());
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().chain());
  studio = std::make_unique<Studio>(std::move(store).value(), services);
}

}  // namespace tessarix::studio::testing
