// A studio whose current ComfyUI runtime is the Python stand-in, started
// as a real process by the real launch code, for the engine tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/http/client.h"
#include "core/json/value.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/testing/fake_machine.h"
#include "tests/testkit/processes.h"
#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::studio::testing {

using testkit::ends_within;
using testkit::process_gone;

using namespace std::chrono_literals;

inline std::vector<std::string> strings(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

inline void put_job(StudioStore& store, const std::string& id, const std::string& status) {
  Job j;
  j.id = id;
  j.status = status;
  ASSERT_TRUE(store.put_text("job", id, write_job(j).value()).ok());
}

// A studio whose current ComfyUI runtime is the fake one, on a machine
// without any other ComfyUI to discover.
struct ComfyStudio : StudioFixture {
  FakeMachine machine;
  fs::path root;
  RuntimeSpec runtime;
  http::Client client{http::ClientOptions{.total_timeout = 5s, .connect_timeout = 1s}};

  explicit ComfyStudio(const json::Value& settings = json::Value::object(), bool record = true) {
    comfy_launch_settings().preferred_port = 0;
    machine.use_home(scratch / "home", std::getenv("PATH"));
    root = fakes::lay_out_fake_comfyui(scratch / "ComfyUI", settings);
    runtime = RuntimeSpec{"comfy-1", root, fakes::fake_comfyui_python(root), "0.3.99", false};
    if (record) {
      EXPECT_TRUE(put_record(store(), runtime_kind(kEngineComfy), runtime.id, runtime, write_runtime_spec).ok());
      EXPECT_TRUE(put_record(store(), kRuntimeActiveKind, kEngineComfy, runtime, write_runtime_spec).ok());
    }
  }

  EngineProcess* running() {
    std::lock_guard lock(studio->comfy_process.lock);
    return studio->comfy_process.process ? &*studio->comfy_process.process : nullptr;
  }
  json::Value get(const std::string& path) {
    auto* e = running();
    auto r = client.get(e->base_url + path);
    EXPECT_TRUE(r.ok() && r->status == 200);
    return r.ok() ? json::Value::parse(r->body, nullptr, false) : json::Value();
  }
  // Installs a node pack as its installer leaves it; `record` for registry packs.
  NodePackState install_pack(const std::string& folder, const std::string& node_class) {
    fs::path pack = node_pack_runtime_dir(*studio, runtime) / folder;
    write_file(pack / "installed", "1.0.0");
    write_file(pack / "deps-version", "verified-v3");
    write_file(pack / "nodes" / folder / "__init__.py",
               "class N:\n    @classmethod\n    def INPUT_TYPES(cls):\n        return {'required': {}}\n"
               "    RETURN_TYPES = ()\n\nNODE_CLASS_MAPPINGS = {'" + node_class + "': N}\n");
    fs::create_directories(pack / "python");
    return NodePackState{folder, pack / "nodes", pack / "python"};
  }
};

}  // namespace tessarix::studio::testing
