// Fixtures of the lip-sync runner tests: stand-in `torch` and `triton`
// modules for the dependency folder (so the real Triton check runs, with
// CUDA seen or not, a chosen back end and a right or wrong kernel result),
// the MiniMax model module of a ComfyUI root, the SOL kernel package, the
// six node packs, and runner scripts that carry the lines the patch looks
// for and really start their text runner and run a graph.
//
//   write_fake_gpu_modules(deps, {.cuda = false});
//   write_lipsync_runner_scripts(runner / "bundle" / "runtime");
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "studio-core/lipsync/environment_install.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio::testing {

namespace fs = std::filesystem;

struct FakeGpu {
  bool cuda = true;               // torch.cuda.is_available()
  std::string backend = "cuda";   // Triton's active target back end
  bool wrong_result = false;      // the kernel stores 1..16 instead of 0..15
};

// deps/torch and deps/triton; both record what they saw (argv, TEMP, TMP,
// TMPDIR, the working folder) in deps/fake-gpu-seen.json when imported.
inline void write_fake_gpu_modules(const fs::path& deps, const FakeGpu& gpu = {}) {
  fs::create_directories(deps / "torch");
  fs::create_directories(deps / "triton" / "runtime");
  testkit::write_file(deps / "fake-gpu.json",
                      json::Value{{"cuda", gpu.cuda}, {"backend", gpu.backend}, {"wrong_result", gpu.wrong_result}}
                          .dump());
  testkit::write_file(deps / "torch" / "__init__.py", R"PY(import json, os, sys
_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(_HERE, "fake-gpu.json")) as _f:
    SETTINGS = json.load(_f)
with open(os.path.join(_HERE, "fake-gpu-seen.json"), "w") as _f:
    json.dump({"argv": sys.argv, "cwd": os.getcwd(),
               "env": {k: os.environ.get(k) for k in ("TEMP", "TMP", "TMPDIR", "TRITON_CACHE_DIR", "CC",
                                                      "TESSARIX_LIPSYNC_DEPENDENCIES")}}, _f)
int32 = "int32"

class _Cuda:
    @staticmethod
    def is_available():
        return SETTINGS["cuda"]
    @staticmethod
    def synchronize():
        pass

cuda = _Cuda()

class Tensor:
    def __init__(self, n):
        self.data = [0] * n
    def __add__(self, offsets):
        return (self, offsets)
    def cpu(self):
        return self
    def tolist(self):
        return list(self.data)

def zeros(n, dtype=None, device=None):
    return Tensor(n)

empty = zeros
)PY");
  testkit::write_file(deps / "triton" / "__init__.py", R"PY(from . import language

class _Kernel:
    def __init__(self, fn):
        self.fn = fn
    def __getitem__(self, grid):
        return lambda *args: self.fn(*args)

def jit(fn):
    return _Kernel(fn)
)PY");
  testkit::write_file(deps / "triton" / "language.py", R"PY(import torch

def arange(start, end):
    return list(range(start, end))

def store(pointer, values):
    tensor, offsets = pointer
    shift = 1 if torch.SETTINGS["wrong_result"] else 0
    for at, value in zip(offsets, values):
        tensor.data[at] = value + shift
)PY");
  testkit::write_file(deps / "triton" / "runtime" / "__init__.py", R"PY(import torch

class _Target:
    backend = torch.SETTINGS["backend"]

class _Active:
    def get_current_target(self):
        return _Target()

class _Driver:
    active = _Active()

driver = _Driver()
)PY");
}

// What the stand-in torch recorded, or null before it was imported.
inline json::Value fake_gpu_seen(const fs::path& deps) {
  std::error_code ec;
  if (!fs::exists(deps / "fake-gpu-seen.json", ec)) return nullptr;
  return json::Value::parse(testkit::read_file(deps / "fake-gpu-seen.json"), nullptr, false);
}

// The MiniMax model module with its packed layout type under a ComfyUI root
// (next to a stand-in's own comfy package when there is one).
inline void write_fake_minimax_model(const fs::path& comfy_root) {
  const fs::path module = comfy_root / "comfy" / "ldm" / "minimax_h3";
  fs::create_directories(module);
  std::error_code ec;
  if (!fs::exists(comfy_root / "comfy" / "__init__.py", ec)) testkit::write_file(comfy_root / "comfy" / "__init__.py", "");
  testkit::write_file(comfy_root / "comfy" / "ldm" / "__init__.py", "");
  testkit::write_file(module / "__init__.py", "");
  testkit::write_file(module / "model.py", "class PackedLayout:\n    pass\n");
}

// <custom_nodes>/ComfyUI-sol-attn/sol_kernel, whose sol_attn is callable or
// missing.
inline fs::path write_sol_kernel(const fs::path& custom_nodes, bool callable = true) {
  const fs::path kernel = custom_nodes / "ComfyUI-sol-attn" / "sol_kernel";
  fs::create_directories(kernel);
  testkit::write_file(kernel / "__init__.py", callable ? "def sol_attn(*args):\n    return None\n" : "VERSION = 1\n");
  return kernel;
}

// The six packs under `custom_nodes`, each registering `classes[pack]` (a
// class with no inputs per name); a pack given `broken` raises that text
// on import, as a pack whose requirement is missing does.
inline void write_lipsync_node_packs(const fs::path& custom_nodes,
                                     const std::map<std::string, std::vector<std::string>>& classes = {},
                                     const std::map<std::string, std::string>& broken = {}) {
  for (const std::string& pack : lipsync_node_packs()) {
    fs::create_directories(custom_nodes / pack);
    std::string text;
    if (auto b = broken.find(pack); b != broken.end()) text += "raise ImportError(" + json::Value(b->second).dump() + ")\n";
    text += "class _Node:\n    RETURN_TYPES = ()\n    @classmethod\n    def INPUT_TYPES(cls):\n        return {}\n";
    text += "NODE_CLASS_MAPPINGS = {";
    if (auto c = classes.find(pack); c != classes.end())
      for (const std::string& name : c->second) text += json::Value(name).dump() + ": _Node, ";
    text += "}\n";
    testkit::write_file(custom_nodes / pack / "__init__.py", text);
  }
}

// The runner's two entry scripts as the verified bundle ships them, in
// working form: the service starts its text runner with the launch line,
// and the text runner (run as `<script> <url> <graph.json> <folder> <name>
// [timeout]`) runs the graph through its execute_graph and prints the
// history entry's status, or "ERR <type>: <text>" with exit code 1.
inline constexpr const char* kServiceScript = R"PY(import json
import math
import subprocess
import sys
from pathlib import Path

bundle = Path(__file__).resolve().parent


def run_text_runner(*args):
    command = [sys.executable,'-u',str(bundle/'h3_text_shared_runner.py'),*args]
    return subprocess.run(command, timeout=120).returncode


if __name__ == "__main__":
    sys.exit(run_text_runner(*sys.argv[1:]))
)PY";

inline constexpr const char* kTextRunnerScript = R"PY(import json
import sys
import urllib.request
from pathlib import Path


def request(url, body=None):
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"} if data is not None else {}
    req = urllib.request.Request(url, data=data, headers=headers, method="POST" if data is not None else "GET")
    with urllib.request.urlopen(req, timeout=30) as reply:
        return json.loads(reply.read() or b"null")


def execute_graph(request, url, graph, targets, directory, name, timeout=7000):
    raise RuntimeError("the bundle's own graph runner")


def speech_prompt(text):
    return text.strip()


if __name__ == "__main__":
    url, graph_file, folder, name = sys.argv[1:5]
    timeout = float(sys.argv[5]) if len(sys.argv) > 5 else 60
    with open(graph_file, encoding="utf-8") as f:
        graph = json.load(f)
    try:
        entry = execute_graph(request, url, graph, sorted(graph), Path(folder), name, timeout)
    except BaseException as e:
        print(f"ERR {type(e).__name__}: {e}", flush=True)
        sys.exit(1)
    print("OK", entry["status"]["status_str"], flush=True)
)PY";

inline void write_lipsync_runner_scripts(const fs::path& runtime_folder) {
  fs::create_directories(runtime_folder);
  testkit::write_file(runtime_folder / "h3_progressive_service.py", kServiceScript);
  testkit::write_file(runtime_folder / "h3_text_shared_runner.py", kTextRunnerScript);
}

}  // namespace tessarix::studio::testing
