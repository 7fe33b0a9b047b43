#include "tests/fakes/fake_runtimes.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/process/process.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::fakes {

namespace fs = std::filesystem;

namespace {

const fs::path kFakesDir = TESSARIX_FAKES_SOURCE_DIR;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fake runtime: %s\n", what.c_str());
  std::abort();
}

}  // namespace

fs::path python_interpreter() {
  static std::once_flag once;
  static fs::path found;
  std::call_once(once, [] {
    fs::path shim = platform::find_program("python3");
    if (shim.empty()) return;
    platform::ProcessOptions o;
    o.program = shim;
    o.args = {"-c", "import sys; print(sys.executable)"};
    auto run = platform::run_process(o);
    if (!run.ok() || !run->status || !run->status->success()) return;
    std::string out = run->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    found = out.empty() ? shim : fs::path(out);
  });
  return found;
}

fs::path lay_out_fake_comfyui(const fs::path& root, const nlohmann::json& settings) {
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::copy(kFakesDir / "comfyui", root, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) fail("copy the fake ComfyUI: " + ec.message());
  fs::path python = python_interpreter();
  if (python.empty()) fail("no python3 on PATH");
  fs::create_directories(root / "venv" / "bin", ec);
  fs::remove(fake_comfyui_python(root), ec);
  fs::create_symlink(python, fake_comfyui_python(root), ec);
  if (ec) fail("link the interpreter: " + ec.message());
  testkit::write_file(root / "fake-settings.json", settings.dump());
  return root;
}

fs::path lay_out_fake_program(const fs::path& dir, std::string_view name, const nlohmann::json& settings) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path target = dir / name;
  fs::copy_file(kFakesDir / "engines" / name, target, fs::copy_options::overwrite_existing, ec);
  if (ec) fail("copy " + std::string(name) + ": " + ec.message());
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
  testkit::write_file(fs::path(target.string() + ".json"), settings.dump());
  return target;
}

}  // namespace tessarix::fakes
