// Fixtures of the lip-sync tests: a package built like the verified one
// (its manifest, six node packs, the two requirement files), accepted
// through the test-only digest switch; a ComfyUI folder whose venv (made by
// Debian's Python) carries a stand-in CUDA PyTorch; and a loopback Python
// index put in the download endpoints.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/util/sha256.h"
#include "core/util/test_switches.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/lipsync/environment_install.h"
#include "studio-core/lipsync/pipeline.h"
#include "studio-core/records/records.h"
#include "studio-core/workflows/lipsync_import.h"
#include "tests/fakes/fake_python_index.h"
#include "tests/fakes/fake_registry.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio::testing {

namespace fs = std::filesystem;

inline const char* kDebianPython = "/usr/bin/python3";

// The package: models.json with `profile`, nodes/<pack>.zip for the six
// packs (each with its __init__.py), the two requirement files and the
// audio node file. `files` adds or replaces entries: "nodes/<pack>/<path>"
// goes into that pack's archive, any other path into the package. A pack
// named in `skip_init` lacks its entry file.
inline std::string lipsync_package_bytes(const Profile& profile, const std::string& easy_use_requirements = "",
                                         const std::string& kj_requirements = "",
                                         const std::string& skip_init = "",
                                         const std::map<std::string, std::string>& files = {}) {
  std::map<std::string, std::string> top = {{"models.json", write_profile(profile)}, {"runtime/", ""}};
  std::map<std::string, std::map<std::string, std::string>> packs;
  for (const std::string& pack : lipsync_node_packs()) {
    auto& in = packs[pack];
    in[pack + "/"] = "";
    if (pack != skip_init) in[pack + "/__init__.py"] = "NODE_CLASS_MAPPINGS = {}\n";
    if (pack == "ComfyUI-Easy-Use") in[pack + "/requirements.txt"] = easy_use_requirements;
    if (pack == "ComfyUI-KJNodes") in[pack + "/requirements.txt"] = kj_requirements;
    if (pack == "minimax-h3-audio-T8") in[pack + "/h3_t8/nodes_audio_integrity_advanced.py"] = "";
  }
  for (const auto& [path, content] : files) {
    bool placed = false;
    for (auto& [pack, in] : packs)
      if (path.starts_with("nodes/" + pack + "/")) {
        if (pack != skip_init || path != "nodes/" + pack + "/__init__.py") in[path.substr(6)] = content;
        placed = true;
      }
    if (!placed) top[path] = content;
  }
  std::vector<std::pair<std::string, std::string>> entries(top.begin(), top.end());
  for (const std::string& pack : lipsync_node_packs())
    entries.emplace_back("nodes/" + pack + ".zip",
                         fakes::zip_bytes(std::vector<std::pair<std::string, std::string>>(packs[pack].begin(),
                                                                                            packs[pack].end())));
  return fakes::zip_bytes(entries);
}

// Accepts `bytes` as a verified package and imports it.
inline Result<Workflow> import_test_package(Studio& studio, const fs::path& dir, const std::string& bytes) {
  fs::create_directories(dir);
  testkit::write_file(dir / "lipsync.zip", bytes);
  std::string digest = util::sha256_hex(bytes);
  std::string accepted = std::getenv("TESSARIX_LIPSYNC_TEST_DIGESTS") ? std::getenv("TESSARIX_LIPSYNC_TEST_DIGESTS") : "";
  ::setenv("TESSARIX_LIPSYNC_TEST_DIGESTS", (accepted.empty() ? digest : accepted + "," + digest).c_str(), 1);
  util::enable_test_switches();
  return import_lipsync_bundle(studio, dir / "lipsync.zip");
}

// A ComfyUI folder with the H3 node file and a venv whose `torch` is a
// stand-in reporting CUDA, recorded at `torch_version`. Without pip when
// `with_pip` is false. Empty spec when Debian's Python is not there or the
// venv cannot be made.
inline RuntimeSpec make_lipsync_comfy(const fs::path& root, bool with_pip = true,
                                      const std::string& torch_version = "2.7.1+cu128") {
  if (!fs::exists(kDebianPython)) return {};
  fs::create_directories(root / "comfy_extras");
  testkit::write_file(root / "main.py", "print('comfy')\n");
  testkit::write_file(root / "comfy_extras" / "nodes_minimax_h3.py", "");
  std::string command = std::string(kDebianPython) + " -m venv " + (with_pip ? "" : "--without-pip ") + "'" +
                        (root / "venv").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  fs::path site;
  for (const auto& e : fs::directory_iterator(root / "venv" / "lib")) site = e.path() / "site-packages";
  fs::create_directories(site / "torch" / "lib");
  testkit::write_file(site / "torch" / "__init__.py", "class version:\n    cuda = '12.8'\n");
  testkit::write_file(site / "torch" / "lib" / "libtorch_cuda.so", "");
  fs::path info = site / ("torch-" + torch_version + ".dist-info");
  fs::create_directories(info);
  testkit::write_file(info / "METADATA", "Metadata-Version: 2.1\nName: torch\nVersion: " + torch_version + "\n");
  testkit::write_file(info / "RECORD", "");
  return RuntimeSpec{"lipsync-test", root, root / "venv" / "bin" / "python", "本机版本", false};
}

// The index in the download endpoints while it lives.
struct PythonIndexEndpoints {
  fakes::FakePythonIndex index;
  PythonIndexEndpoints() {
    DownloadEndpoints e;
    e.python_simple_index = index.simple_url();
    e.python_json_api = index.json_api_url();
    e.python_file_host = index.file_host_url();
    set_download_endpoints_override(e);
  }
  ~PythonIndexEndpoints() { set_download_endpoints_override(std::nullopt); }
};

}  // namespace tessarix::studio::testing
