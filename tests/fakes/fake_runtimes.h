// Runtime folders for the Python stand-ins of ComfyUI, llama-server and
// Tela (tests/fakes/comfyui, tests/fakes/engines), which the studio's own
// launch code starts as real processes.
//
//   auto root = tessarix::fakes::lay_out_fake_comfyui(dir / "ComfyUI", {{"startup_seconds", 0.2}});
//   // root/main.py, root/comfy/, root/venv/bin/python3, root/fake-settings.json
//   auto llama = tessarix::fakes::lay_out_fake_program(dir / "llama", "llama-server", {{"version_exit", 1}});
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json/value.h"

namespace tessarix::fakes {

// The real Python interpreter behind the first python3 on PATH (a version
// manager's shim resolved), or empty when there is none.
std::filesystem::path python_interpreter();
// A Python that imports PyAV (the studio's audio export needs it): the
// first python3 on PATH, else the system's own; empty when neither does.
std::filesystem::path python_with_av();

// Copies the fake ComfyUI into `root` with a venv/bin/python3 link to the
// real interpreter and the given fake-settings.json; returns `root`.
std::filesystem::path lay_out_fake_comfyui(const std::filesystem::path& root,
                                           const json::Value& settings = json::Value::object());

// The interpreter link of a folder laid out above.
inline std::filesystem::path fake_comfyui_python(const std::filesystem::path& root) {
  return root / "venv" / "bin" / "python3";
}

// Copies the fake program `name` ("llama-server" or "tela") into `dir` with
// its settings file; returns the program's path.
std::filesystem::path lay_out_fake_program(const std::filesystem::path& dir, std::string_view name,
                                           const json::Value& settings = json::Value::object());

// A text-to-image API graph the ComfyUI stand-in runs: its checkpoint
// "tiny.safetensors" must lie in the model folder, its SaveImage is node 9.
inline constexpr const char* kFakeTextToImageGraph = R"({
  "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "tiny.safetensors"}},
  "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["1", 1]}},
  "3": {"class_type": "CLIPTextEncode", "inputs": {"text": "", "clip": ["1", 1]}},
  "4": {"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 48, "batch_size": 1}},
  "5": {"class_type": "KSampler", "inputs": {"model": ["1", 0], "seed": 1, "steps": 1, "cfg": 1.0,
        "sampler_name": "euler", "scheduler": "normal", "positive": ["2", 0], "negative": ["3", 0],
        "latent_image": ["4", 0], "denoise": 1.0}},
  "6": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["1", 2]}},
  "9": {"class_type": "SaveImage", "inputs": {"images": ["6", 0], "filename_prefix": "x"}}})";

}  // namespace tessarix::fakes

#include <memory>
#include <string>
#include <vector>

namespace tessarix::fakes {

// The llama-server stand-in started directly (not by the studio) on a port
// of the system's choice, for a remote chat provider or a direct client.
// Its settings file is rewritten by settings(); it ends with this object.
class FakeLlamaServer {
 public:
  // `host` is where it listens (any 127/8 address); `args` go after --port.
  FakeLlamaServer(const std::filesystem::path& dir, const json::Value& settings, std::string host = "127.0.0.1",
                  std::vector<std::string> args = {});
  ~FakeLlamaServer();
  FakeLlamaServer(const FakeLlamaServer&) = delete;
  FakeLlamaServer& operator=(const FakeLlamaServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  const std::filesystem::path& program() const { return program_; }
  void settings(const json::Value& s) const;
  // Every request it recorded, oldest first.
  std::vector<json::Value> requests() const;

 private:
  struct Child;
  std::filesystem::path program_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// The requests the stand-in at `program` recorded, oldest first.
std::vector<json::Value> recorded_requests(const std::filesystem::path& program);

}  // namespace tessarix::fakes
