#include "tests/fakes/fake_runtimes.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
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
  // Runs once per process, so a later change to PATH is not noticed and a failed search stays
  // empty.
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
    // If the interpreter reports no path for itself, the program found on PATH is used as it is.
    found = out.empty() ? shim : fs::path(out);
  });
  return found;
}

fs::path python_with_av() {
  // Each candidate is tried by really importing the module. Nothing is cached here, so every call
  // starts at least one process if a candidate exists.
  for (fs::path candidate : {python_interpreter(), fs::path("/usr/bin/python3")}) {
    if (candidate.empty()) continue;
    platform::ProcessOptions o;
    o.program = candidate;
    o.args = {"-c", "import av"};
    auto run = platform::run_process(o);
    if (run.ok() && run->status && run->status->success()) return candidate;
  }
  return {};
}

fs::path lay_out_fake_comfyui(const fs::path& root, const json::Value& settings) {
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::copy(kFakesDir / "comfyui", root, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) fail("copy the fake ComfyUI: " + ec.message());
  fs::path python = python_interpreter();
  if (python.empty()) fail("no python3 on PATH");
  fs::create_directories(root / "venv" / "bin", ec);
  // create_symlink fails on an existing name, so the old link goes first and a folder can be laid
  // out again.
  fs::remove(fake_comfyui_python(root), ec);
  fs::create_symlink(python, fake_comfyui_python(root), ec);
  if (ec) fail("link the interpreter: " + ec.message());
  testkit::write_file(root / "fake-settings.json", settings.dump());
  return root;
}

fs::path lay_out_fake_program(const fs::path& dir, std::string_view name, const json::Value& settings) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path target = dir / name;
  fs::copy_file(kFakesDir / "engines" / name, target, fs::copy_options::overwrite_existing, ec);
  if (ec) fail("copy " + std::string(name) + ": " + ec.message());
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
  // The suffix is added to the whole file name, giving "llama-server.json" beside "llama-server".
  testkit::write_file(fs::path(target.string() + ".json"), settings.dump());
  return target;
}

// Defined here so that the header need not include the process library. The destructor has to stay
// in this file too, where the type is complete.
struct FakeLlamaServer::Child {
  platform::ChildProcess process;
};

FakeLlamaServer::FakeLlamaServer(const fs::path& dir, const json::Value& settings, std::string host,
                                 std::vector<std::string> args)
    : program_(lay_out_fake_program(dir, "llama-server", settings)), host_(std::move(host)) {
  platform::ProcessOptions o;
  o.program = python_interpreter();
  // Port 0 lets the system choose a free port, so the real one is known only once the program has
  // written it to its port file.
  o.args = {program_.string(), "--host", host_, "--port", "0"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto started = platform::spawn_process(o);
  if (!started.ok()) fail("start the llama-server stand-in: " + started.error().chain());
  child_ = std::make_unique<Child>(Child{std::move(*started)});
  const fs::path port_file = program_.string() + ".port";
  // Up to 1000 tries 10 ms apart, so about ten seconds at least before giving up. A missing or
  // still empty file fails to parse and counts as port 0, which means try again.
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port_)) port_ = 0;
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) fail("the llama-server stand-in did not report its port");
}

FakeLlamaServer::~FakeLlamaServer() {
  if (child_) (void)child_->process.kill_tree(std::chrono::milliseconds(500));
}

void FakeLlamaServer::settings(const json::Value& s) const {
  testkit::write_file(fs::path(program_.string() + ".json"), s.dump());
}

std::vector<json::Value> FakeLlamaServer::requests() const { return recorded_requests(program_); }

std::vector<json::Value> recorded_requests(const fs::path& program) {
  std::vector<json::Value> out;
  std::ifstream in(program.string() + ".requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions marks a bad line as discarded, so a line still being written is
    // skipped. A missing file gives an empty list.
    auto v = json::Value::parse(line, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tessarix::fakes
