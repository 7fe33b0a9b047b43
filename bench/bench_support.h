// Pieces the studio benchmarks share.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "studio-core/records/output_path.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/studio/studio.h"
#include "studio-core/workflows/api_graph.h"

namespace tessarix::studio::bench {

namespace fs = std::filesystem;

// A studio whose engines are never asked for.
struct NoServices : StudioServices {
  void stop_comfy() override {}
  void stop_llama() override {}
  Result<RuntimeSpec> validate_llama_server_program(const fs::path&, bool) override { return Error("-"); }
  Result<RuntimeSpec> validate_comfyui_dir(const fs::path&, bool) override { return Error("-"); }
  Result<int> run_version(const fs::path&) override { return 0; }
  Result<std::optional<fs::path>> ensure_ffmpeg() override { return std::optional<fs::path>(); }
  Status selfcheck_comfyui(const RuntimeSpec&, const std::optional<fs::path>&) override { return {}; }
  std::vector<std::string> workflow_model_refs(const Workflow&, const std::vector<Model>&) override { return {}; }
};

// The built-in text-to-image graph's shape: what a typical job carries.
inline constexpr const char* kGraph = R"({
  "1":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"sdxs_512.safetensors"}},
  "2":{"class_type":"CLIPTextEncode","inputs":{"text":"a cat on a sofa, soft light","clip":["1",1]}},
  "3":{"class_type":"CLIPTextEncode","inputs":{"text":"blurry","clip":["1",1]}},
  "4":{"class_type":"EmptyLatentImage","inputs":{"width":512,"height":512,"batch_size":1}},
  "5":{"class_type":"KSampler","inputs":{"seed":1,"steps":1,"cfg":1.0,"sampler_name":"euler","scheduler":"normal",
       "denoise":1.0,"model":["1",0],"positive":["2",0],"negative":["3",0],"latent_image":["4",0]}},
  "6":{"class_type":"VAEDecode","inputs":{"samples":["5",0],"vae":["1",2]}},
  "7":{"class_type":"SaveImage","inputs":{"filename_prefix":"studio/x","images":["6",0]}}})";


// Stores `count` finished text-to-image jobs of that graph, each with one
// output archived under the store's results root, named as a real ComfyUI
// names it for the prefix the runner sets ("studio/<job id>" gives
// "<job id>_00001_.png"), as the studio would have kept them; `job` is left
// as the last one stored.
inline Status fill_jobs(StudioStore& store, int count, Job& job) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(store));
  const fs::path outputs = job_outputs_folder(roots.results);
  auto graph = deserialize_api_graph(json::parse(kGraph).value());
  if (!graph.ok()) return graph.error();
  Job& j = job;
  j.workflow = Workflow{"sdxs-text", "轻量文生图 · SDXS", "1", WorkflowEngine::comfyui, *graph, std::nullopt, std::nullopt};
  j.request.prompt = "a cat on a sofa, soft light";
  j.request.width = j.request.height = 512;
  j.status = "succeeded";
  j.message = "本地生成完成";
  j.base = "http://127.0.0.1:8188";
  j.pid = 4242;
  j.outputs.assign(1, Asset{"", "", {}, "image", 401234, std::string(64, 'a'), 512, 512, std::nullopt});
  return store.transaction([&](Connection& c) -> Status {
    for (int i = 0; i < count; ++i) {
      j.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      j.seed = j.request.seed = std::to_string(9223372036854775808ull + i);
      j.remote_id = j.id;
      j.prefix = "studio/" + j.id;
      j.created = 1760000000 + i;
      j.started_at = j.created + 1;
      j.finished_at = j.created + 9;
      j.outputs[0].id = j.id + ":0";
      j.outputs[0].name = j.id + "_00001_.png";
      j.outputs[0].path = archived_output_path(outputs, j.id, 0, j.outputs[0].name);
      TX_ASSIGN_OR_RETURN(std::string text, write_job(j));
      TX_TRY(c.upsert("job", j.id, text));
    }
    return {};
  });
}

// A desktop data folder at `data` whose studio store holds `count` such
// jobs, and that store.
inline Result<std::unique_ptr<StudioStore>> filled_data_folder(const fs::path& data, int count, Job& last) {
  std::error_code ec;
  fs::create_directories(data / "studio", ec);
  if (ec) return Error("cannot make " + (data / "studio").string() + ": " + ec.message());
  std::ofstream(data / ".tessarin-layout-v1");
  TX_ASSIGN_OR_RETURN(std::unique_ptr<StudioStore> store, StudioStore::open(data / "studio"));
  TX_TRY(fill_jobs(*store, count, last));
  return store;
}

// Empties and makes the scratch folder; false, with the reason printed,
// when it cannot. Its name goes into shell commands in single quotes.
inline bool fresh_scratch_folder(const fs::path& base) {
  if (base.string().find('\'') != std::string::npos) {
    std::fprintf(stderr, "the scratch folder's name may not hold a quote\n");
    return false;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  if (fs::create_directories(base, ec); ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", base.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace tessarix::studio::bench
