// Conversion of a generated canvas of 2,000 nodes (200 text-to-image
// branches of ten nodes, each with its own SaveImage) into the API form,
// beside a plain copy of the same canvas document in alternating runs: the
// least that building a new document from every node costs.
//   workflow_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/stats.h"
#include "studio-core/workflows/canvas.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
using json::Value;
using tessarix::bench::min_median_max;
using tessarix::bench::spread;

namespace {

// Each branch takes ten consecutive ids, and the links are recorded as a side effect of building
// the inputs. A node's link() calls are arguments of node(), so its incoming links are already in
// the array when the node itself is appended. One branch makes 11 links, so 200 branches give
// 2,000 nodes and 2,200 links.
Value generated_canvas(int branches) {
  Value nodes = Value::array();
  Value links = Value::array();
  int next_link = 1;
  // The id goes both into the link's record and, through the return value, into the input socket,
  // which is how the two sides stay in agreement.
  auto link = [&](int from, int slot, int to, int input) {
    links.push_back(Value::array({next_link, from, slot, to, input, "ANY"}));
    return next_link++;
  };
  auto socket = [](const char* name, int link_id) { return Value{{"name", name}, {"link", link_id}}; };
  auto node = [&](int id, const char* type, Value widgets, Value inputs) {
    nodes.push_back(Value{{"id", id}, {"type", type}, {"mode", 0}, {"pos", {id * 10, id * 5}},
                          {"size", {320, 120}}, {"flags", Value::object()},
                          {"properties", {{"cnr_id", "comfy-core"}, {"ver", "0.3.40"}}},
                          {"widgets_values", std::move(widgets)}, {"inputs", std::move(inputs)}});
  };
  // Branch 0 holds ids 1 to 10 and branch 199 holds 1991 to 2000, so no id repeats.
  for (int b = 0; b < branches; ++b) {
    int n = b * 10 + 1;
    node(n, "CheckpointLoaderSimple", {"sdxs_512.safetensors"}, Value::array());
    node(n + 1, "LoraLoader", {"style.safetensors", 0.8, 0.8},
         {socket("model", link(n, 0, n + 1, 0)), socket("clip", link(n, 1, n + 1, 1))});
    node(n + 2, "CLIPTextEncode", {"branch " + std::to_string(b) + ", a green vase"},
         {socket("clip", link(n + 1, 1, n + 2, 0))});
    node(n + 3, "CLIPTextEncode", {"blurry"}, {socket("clip", link(n + 1, 1, n + 3, 0))});
    node(n + 4, "EmptyLatentImage", {512, 512, 1}, Value::array());
    node(n + 5, "KSampler", {b, "randomize", 20, 7.0, "euler", "normal", 1.0},
         {socket("model", link(n + 1, 0, n + 5, 0)), socket("positive", link(n + 2, 0, n + 5, 1)),
          socket("negative", link(n + 3, 0, n + 5, 2)), socket("latent_image", link(n + 4, 0, n + 5, 3))});
    node(n + 6, "VAEDecode", Value::array(),
         {socket("samples", link(n + 5, 0, n + 6, 0)), socket("vae", link(n, 2, n + 6, 1))});
    node(n + 7, "SaveImage", {"branch"}, {socket("images", link(n + 6, 0, n + 7, 0))});
    // These two have no links at all, so the converter also meets nodes that lie outside the chain
    // ending in SaveImage.
    node(n + 8, "Note", {"notes are never converted"}, Value::array());
    node(n + 9, "LoadImage", {"unused.png", "image"}, Value::array());
  }
  return Value{{"nodes", nodes}, {"links", links}, {"version", 0.4}};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max lifts that and negative counts to 1, so the
  // vectors of timings are never empty below.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  Value canvas = generated_canvas(200);
  std::vector<double> ms, copy_ms;
  std::size_t converted = 0, copied = 0;
  // The clock is read before the copy is destroyed, so only the copying is timed. Summing the
  // copy's node count gives the copy a use, and the exit code depends on that sum.
  auto copy_round = [&] {
    auto t = Clock::now();
    Value copy = canvas;
    copy_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    copied += copy["nodes"].size();
  };
  for (int i = 0; i < runs; ++i) {
    // Odd rounds copy first and even rounds convert first, so neither side always runs on the
    // caches and heap the other has left behind.
    if (i % 2 == 1) copy_round();
    auto t = Clock::now();
    auto graph = canvas_to_api(canvas, nullptr);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!graph.ok()) return std::fprintf(stderr, "%s\n", graph.error().chain().c_str()), 1;
    converted = graph->size();
    if (i % 2 == 0) copy_round();
  }
  std::printf("canvas of %zu nodes, %zu links -> %zu API nodes, %d alternating runs, min/median/max:\n",
              canvas["nodes"].size(), canvas["links"].size(), converted, runs);
  std::printf("  conversion                       %s ms (aim: median under 50 ms)\n",
              min_median_max(spread(ms), "%.2f").c_str());
  std::printf("  baseline: a copy of the canvas   %s ms\n", min_median_max(spread(copy_ms), "%.2f").c_str());
  if (copied == 0) return 1;
  std::sort(ms.begin(), ms.end());
  // With an even count this takes the upper middle value: of 50 runs, index 25, the 26th smallest.
  // A median of 50 ms or more exits with 2, apart from the 1 of a failed conversion.
  return ms[ms.size() / 2] < 50 ? 0 : 2;
}
