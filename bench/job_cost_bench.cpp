// The studio's own cost per job on the Python stand-in of ComfyUI: from
// the queue call to the job's final state, minus the run time the stand-in
// is configured to take, per job, one job at a time. Its baseline, in the
// same run and alternating job by job: a plain client posting the same
// graph to the same stand-in and polling its history at the same rate.
//   job_cost_bench [jobs (200)] [history poll ms (550, the product's)] [run ms (50)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stats.h"
#include "core/http/client.h"
#include "core/json/reader.h"
#include "core/util/uuid.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/temp_dir.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using tessarix::bench::Spread;
using tessarix::bench::spread;
using tessarix::bench::min_median_max;

namespace {

double median(std::vector<double> v) { return spread(std::move(v)).median; }

// What a plain client spends on one job: post the graph, then ask for its
// history entry every `poll` until it reports completion; milliseconds, or
// an error.
Result<double> plain_client_job(const http::Client& client, const std::string& base, const std::string& graph,
                                std::chrono::milliseconds poll) {
  auto t0 = Clock::now();
  const std::string id = util::uuid_v4();
  http::Request post;
  post.method = "POST";
  post.url = base + "/prompt";
  post.headers.add("Content-Type", "application/json");
  // A seed and a prefix of its own, as each studio job has: ComfyUI answers
  // a graph it has run before from its cache, without running it.
  nlohmann::json prompt = nlohmann::json::parse(graph);
  prompt["5"]["inputs"]["seed"] = std::hash<std::string>{}(id) >> 12;
  prompt["9"]["inputs"]["filename_prefix"] = "bench/" + id;
  post.body = nlohmann::json{{"client_id", "bench"}, {"prompt", prompt}, {"prompt_id", id}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto queued = client.send(post);
  if (!queued.ok()) return queued.error();
  if (queued->status != 200) return Error("POST /prompt: HTTP " + std::to_string(queued->status));
  for (;;) {
    auto history = client.get(base + "/history/" + id);
    if (!history.ok()) return history.error();
    auto entry = nlohmann::json::parse(history->body, nullptr, false);
    if (entry.is_object() && entry.contains(id)) {
      const auto& status = entry[id].value("status", nlohmann::json::object());
      if (status.value("status_str", "") == "error") return Error("the stand-in failed the plain client's job");
      if (status.value("completed", false)) break;
    }
    std::this_thread::sleep_for(poll);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.chain().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  int poll_ms = argc > 2 ? std::atoi(argv[2]) : 550;
  int run_ms = argc > 3 ? std::atoi(argv[3]) : 50;
  testkit::TempDir scratch;
  fs::path root = fakes::lay_out_fake_comfyui(scratch / "ComfyUI", {{"run_seconds", run_ms / 1000.0}});
  comfy_launch_settings().preferred_port = 0;
  job_timings().poll = std::chrono::milliseconds(poll_ms);
  StudioHost host(scratch / "studio", scratch / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt,
                  nullptr);
  auto opened = host.open();
  if (!opened.ok()) return fail(opened.error());
  Studio& studio = **opened;
  RuntimeSpec runtime{"bench", root, fakes::fake_comfyui_python(root), "fake", false};
  if (auto s = put_record(studio.store(), kRuntimeActiveKind, kEngineComfy, runtime, write_runtime_spec); !s.ok())
    return fail(s.error());
  Workflow w;
  w.id = "local-bench";
  w.name = "bench";
  w.revision = "1";
  w.graph = deserialize_api_graph(json::parse(fakes::kFakeTextToImageGraph).value()).value();
  if (auto s = put_record(studio.store(), "workflow", w.id, w, write_workflow); !s.ok()) return fail(s.error());
  auto roots = load_roots(studio.store());
  if (!roots.ok()) return fail(roots.error());
  std::error_code ec;
  if (fs::create_directories(roots->models / "views/comfyui/checkpoints", ec); ec)
    return fail(Error("cannot make the model view: " + ec.message()));
  std::ofstream(roots->models / "views/comfyui/checkpoints/tiny.safetensors") << "w";
  if (auto started = start_comfyui(studio, false); !started.ok()) return fail(started.error());

  std::vector<double> cost, engine, plain;
  std::map<std::string, std::vector<double>> phases;  // time of first sight of each status
  const http::Client client;
  std::string base;  // the stand-in's address, from the studio's first job
  auto plain_round = [&]() -> Status {
    auto ms = plain_client_job(client, base, fakes::kFakeTextToImageGraph, std::chrono::milliseconds(poll_ms));
    if (!ms.ok()) return ms.error();
    plain.push_back(*ms - run_ms);
    return {};
  };
  for (int i = 0; i < jobs; ++i) {
    // Which side goes first alternates, so neither always follows the other.
    if (i % 2 == 1 && !base.empty())
      if (auto s = plain_round(); !s.ok()) return fail(s.error());
    std::string last;
    auto t0 = Clock::now();
    const double epoch0 = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    auto job = queue_job(studio, w.id, RunInputs{});
    if (!job.ok()) return fail(job.error());
    studio.studio_in_use = true;
    wake_job_runner();
    for (;;) {
      auto j = load_job(studio, job->id);
      if (!j.ok()) return fail(j.error());
      if (j->status != last) {
        last = j->status;
        phases[last].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (is_final_status(j->status) || j->status == kJobUncertain) {
        if (j->status != kJobSucceeded) return std::fprintf(stderr, "job %s: %s\n", j->status.c_str(), j->message.c_str()), 1;
        base = j->base;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    cost.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - run_ms);
    // The stand-in's own account of the run: from its start message to its
    // success message, as its history entry kept in the job folder holds it.
    std::ifstream saved(job_folder(studio, job->id) / "history.json");
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    auto entry = json::parse(text);
    if (entry.ok()) {
      double start = 0, end = 0;
      for (const auto& m : (*entry)["status"]["messages"]) {
        if (m[0] == "execution_start") start = m[1]["timestamp"].get<double>();
        if (m[0] == "execution_success") end = m[1]["timestamp"].get<double>();
      }
      if (end >= start && start > 0) {
        engine.push_back(end - start);
        phases["~ stand-in start"].push_back(start - epoch0);
        phases["~ stand-in success"].push_back(end - epoch0);
      }
    }
    if (i % 2 == 0)
      if (auto s = plain_round(); !s.ok()) return fail(s.error());
  }
  const Spread studio_ms = spread(cost), plain_ms = spread(plain);
  std::printf("job cost, %d jobs each, alternating (history poll %d ms, stand-in run %d ms subtracted), "
              "min/median/max:\n",
              jobs, poll_ms, run_ms);
  std::printf("  studio, queue to final state     %s ms, p90 %.1f ms\n", min_median_max(studio_ms).c_str(),
              studio_ms.p90);
  std::printf("  plain client, post and poll      %s ms, p90 %.1f ms\n", min_median_max(plain_ms).c_str(),
              plain_ms.p90);
  std::printf("  the studio's own part (median difference) %.1f ms\n", studio_ms.median - plain_ms.median);
  std::printf("  the stand-in's own run (start to success message) median %.1f ms\n", median(engine));
  if (std::getenv("JOB_COST_PHASES"))
    for (auto& [status, at] : phases) std::printf("  %-10s first seen at median %.1f ms\n", status.c_str(), median(at));
  host.shutdown();
  return 0;
}
