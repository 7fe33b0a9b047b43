// The studio snapshot over many stored jobs: build time, reply text time,
// the reply's size and the process's memory. Its baseline, in the same run
// and alternating round by round: reading the same rows from the same store.
//   jobs_bench [jobs (10000)] [scratch folder] [rounds (7)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/stats.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "studio-core/jobs/snapshot.h"
#include "studio-core/workflows/api_graph.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using tessarix::bench::spread;
using tessarix::bench::min_median_max;
using tessarix::bench::resident_kib;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The built-in text-to-image graph's shape: what a typical job carries.
constexpr const char* kGraph = R"({
  "1":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"sdxs_512.safetensors"}},
  "2":{"class_type":"CLIPTextEncode","inputs":{"text":"a cat on a sofa, soft light","clip":["1",1]}},
  "3":{"class_type":"CLIPTextEncode","inputs":{"text":"blurry","clip":["1",1]}},
  "4":{"class_type":"EmptyLatentImage","inputs":{"width":512,"height":512,"batch_size":1}},
  "5":{"class_type":"KSampler","inputs":{"seed":1,"steps":1,"cfg":1.0,"sampler_name":"euler","scheduler":"normal",
       "denoise":1.0,"model":["1",0],"positive":["2",0],"negative":["3",0],"latent_image":["4",0]}},
  "6":{"class_type":"VAEDecode","inputs":{"samples":["5",0],"vae":["1",2]}},
  "7":{"class_type":"SaveImage","inputs":{"filename_prefix":"studio/x","images":["6",0]}}})";


}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "jobs-bench";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  std::error_code ec;
  fs::remove_all(base, ec);
  auto store = StudioStore::open(base / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  Studio studio(std::move(store).value(), std::make_shared<studio::bench::NoServices>());

  auto graph = deserialize_api_graph(json::parse(kGraph).value());
  if (!graph.ok()) return std::fprintf(stderr, "%s\n", graph.error().chain().c_str()), 1;
  Job j;
  j.workflow = Workflow{"sdxs-text", "轻量文生图 · SDXS", "1", WorkflowEngine::comfyui, *graph, std::nullopt, std::nullopt};
  j.request.prompt = "a cat on a sofa, soft light";
  j.request.width = j.request.height = 512;
  j.status = "succeeded";
  j.message = "本地生成完成";
  j.base = "http://127.0.0.1:8188";
  j.pid = 4242;
  j.outputs.push_back(Asset{"", "x_00001_.png", base / "results/assets/x/0-x_00001_.png", "image", 401234,
                            std::string(64, 'a'), 512, 512, std::nullopt});
  auto filled = studio.store().transaction([&](Connection& c) -> Status {
    for (int i = 0; i < count; ++i) {
      j.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      j.seed = j.request.seed = std::to_string(9223372036854775808ull + i);
      j.remote_id = j.id;
      j.prefix = "studio/" + j.id;
      j.created = 1760000000 + i;
      j.outputs[0].id = j.id + ":0";
      TX_ASSIGN_OR_RETURN(std::string text, write_job(j));
      TX_TRY(c.upsert("job", j.id, text));
    }
    return {};
  });
  if (!filled.ok()) return std::fprintf(stderr, "%s\n", filled.error().chain().c_str()), 1;

  SnapshotOptions o;
  o.preflight = [] { return TelaPreflight{}; };  // the machine's GPU is not what is measured
  // One snapshot: build and reply text times; false on failure.
  std::size_t bytes = 0;
  auto measure = [&](std::vector<double>& build, std::vector<double>& write) {
    auto t = Clock::now();
    auto snap = build_studio_snapshot(studio, o);
    build.push_back(ms_since(t));
    if (!snap.ok()) return std::fprintf(stderr, "%s\n", snap.error().chain().c_str()), false;
    t = Clock::now();
    std::string text = json::write(*snap);
    write.push_back(ms_since(t));
    bytes = text.size();
    return true;
  };
  // The baseline: every job row read back from the store, its text copied
  // out, as the snapshot must at least do to see what changed.
  std::vector<double> rows_ms;
  auto read_rows = [&] {
    auto t = Clock::now();
    std::size_t n = 0;
    Status listed = studio.store().list("job", [&](std::string_view d) -> Status {
      std::string copy(d);
      n += copy.size();
      return {};
    });
    rows_ms.push_back(ms_since(t));
    if (!listed.ok()) std::fprintf(stderr, "%s\n", listed.error().chain().c_str());
    return listed.ok() && n > 0;
  };
  // The first snapshot renders every job; later ones reuse the texts of
  // unchanged jobs, and while no row changed, the whole list.
  std::vector<double> cold_build, cold_write, build, write, one_build, one_write;
  if (!read_rows()) return 1;
  if (!measure(cold_build, cold_write)) return 1;
  for (int run = 0; run < rounds; ++run) {
    if (!read_rows()) return 1;
    if (!measure(build, write)) return 1;
    j.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + run);
    j.message = "changed " + std::to_string(run);
    auto text = write_job(j);
    if (!text.ok() || !studio.store().put_text("job", j.id, *text).ok()) return std::fprintf(stderr, "put failed\n"), 1;
    if (!measure(one_build, one_write)) return 1;
  }
  if (std::getenv("JOBS_BENCH_PARTS")) {
    auto t = Clock::now();
    std::vector<std::string> texts;
    (void)studio.store().list("job", [&](std::string_view d) -> Status { texts.emplace_back(d); return {}; });
    std::printf("list %.1f ms\n", ms_since(t));
    t = Clock::now();
    std::size_t n = 0;
    (void)studio.store().list_entries("job", [&](std::string_view, std::string_view d) -> Status { n += d.size(); return {}; });
    std::printf("list_entries only %.1f ms\n", ms_since(t));
    t = Clock::now();
    (void)studio.store().list("job", [&](std::string_view d) -> Status { n += d.size(); return {}; });
    std::printf("list streamed only %.1f ms\n", ms_since(t));
    t = Clock::now();
    std::vector<json::Value> vals;
    for (auto& x : texts) vals.push_back(json::parse(x).value());
    std::printf("parse %.1f ms\n", ms_since(t));
    t = Clock::now();
    for (auto& x : texts) (void)read_job(x);
    std::printf("read_job text %.1f ms\n", ms_since(t));
    t = Clock::now();
    for (auto& v : vals) (void)json::read_json<Job>(v);
    std::printf("read_json value %.1f ms\n", ms_since(t));
    t = Clock::now();
    for (auto& v : vals) (void)json::parse(json::write(v));
    std::printf("write+parse %.1f ms\n", ms_since(t));
  }
  auto [peak_kib, rss_kib] = resident_kib();
  auto sum = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] + b[i]);
    return out;
  };
  auto line = [](const char* what, const std::vector<double>& ms) {
    std::printf("  %-46s %s ms\n", what, min_median_max(spread(ms)).c_str());
  };
  std::printf("snapshot of %d jobs, %d rounds alternating with the baseline, min/median/max:\n", count, rounds);
  line("baseline: the job rows read from the store", std::vector<double>(rows_ms.begin() + 1, rows_ms.end()));
  line("nothing changed: build + reply text", sum(build, write));
  line("  build", build);
  line("  reply text", write);
  line("one job changed: build + reply text", sum(one_build, one_write));
  line("  build", one_build);
  line("  reply text", one_write);
  std::printf("  first (every job rendered): build %.1f ms, reply text %.1f ms, against reading the rows %.1f ms\n",
              cold_build[0], cold_write[0], rows_ms[0]);
  std::printf("reply size (the snapshot's text, not memory): %.2f MiB\n", bytes / 1048576.0);
  std::printf("process memory: peak resident (VmHWM) %.1f MiB, resident at the end %.1f MiB\n", peak_kib / 1024.0,
              rss_kib / 1024.0);
  if (!std::getenv("JOBS_BENCH_KEEP")) fs::remove_all(base, ec);
  return 0;
}
