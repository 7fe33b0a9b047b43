// A studio job on the Python stand-in of ComfyUI, which answers as ComfyUI
// does (its websocket, a /object_info of real size), from the queue call to
// `succeeded`, one job at a time. Its baseline, in the same run and taking
// turns job by job: a plain client that read /object_info once at its start,
// posts the same graph to the same stand-in and awaits the end on its own
// websocket. Both sides' time and CPU per job, and beside them the CPU of
// keeping a job's record and files the cheapest sound way with no studio
// code (the floor under the studio's); then one job whose sampler reports
// steps, read through the page's snapshot, for how often its figure moves.
//   job_cost_bench [jobs (100)] [run ms (5)] [object_info KiB (320)]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/stats.h"
#include "bench/stored_steps.h"
#include "core/http/client.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/util/uuid.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/jobs/snapshot.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/temp_dir.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using tessarix::bench::Spread;
using tessarix::bench::spread;
using tessarix::bench::min_median_max;
using tessarix::bench::StoredSteps;

namespace {

// A string member, or "" when it is absent or of another type.
std::string text_at(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.chain().c_str());
  return 1;
}

// A client of ComfyUI's own kind: one websocket for all its prompts, the
// node list read once.
class PlainClient {
 public:
  explicit PlainClient(const std::string& base) : base_(base), ws_(ioc_) {
    const std::string host_port = base.substr(base.find("://") + 3);
    const std::string port = host_port.substr(host_port.find(':') + 1);
    tcp::resolver resolver(ioc_);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve("127.0.0.1", port, ec);
    if (!ec) boost::asio::connect(ws_.next_layer(), endpoints, ec);
    if (!ec) ws_.handshake(host_port, "/ws?clientId=" + client_id_, ec);
    connected_ = !ec;
    auto info = client_.get(base_ + "/object_info");
    classes_ = info.ok() ? json::Value::parse(info->body, nullptr, false).size() : 0;
  }
  bool connected() const { return connected_; }

  // Posts the graph with a seed and prefix of its own (ComfyUI answers a graph
  // it ran before from its cache) and reads the socket until the prompt's end.
  Status run(const std::string& graph) {
    const std::string id = util::uuid_v4();
    json::Value prompt = json::Value::parse(graph, nullptr, false);
    prompt["5"]["inputs"]["seed"] = std::hash<std::string>{}(id) >> 12;
    prompt["9"]["inputs"]["filename_prefix"] = "bench/" + id;
    http::Request post;
    post.method = "POST";
    post.url = base_ + "/prompt";
    post.headers.add("Content-Type", "application/json");
    post.body = json::Value{{"client_id", client_id_}, {"prompt", prompt}, {"prompt_id", id}}.dump(
        -1, ' ', false, json::Value::error_handler_t::replace);
    auto queued = client_.send(post);
    if (!queued.ok()) return queued.error();
    if (queued->status != 200) return Error("POST /prompt: HTTP " + std::to_string(queued->status));
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return Error("plain client's socket: " + ec.message());
      auto m = json::Value::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      // The peer's messages are read by shape, never by a throwing accessor.
      if (!m.is_object() || text_at(m, "type") != "executing") continue;
      auto d = m.find("data");
      if (d == m.end() || !d->is_object()) continue;
      auto node = d->find("node");
      if (text_at(*d, "prompt_id") == id && node != d->end() && node->is_null()) return {};
    }
  }

 private:
  std::string base_;
  std::string client_id_ = util::uuid_v4();
  http::Client client_;
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::size_t classes_ = 0;
  bool connected_ = false;
};

// Waits for the job's final state; the studio's time for it, or an error.
Result<double> await_job(Studio& studio, const std::string& id, Clock::time_point t0) {
  for (;;) {
    auto j = load_job(studio, id);
    if (!j.ok()) return j.error();
    if (j->status == kJobSucceeded) return ms_since(t0);
    if (is_final_status(j->status) || j->status == kJobUncertain)
      return Error("job " + j->status + ": " + j->message);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 100;
  int run_ms = argc > 2 ? std::atoi(argv[2]) : 5;
  int info_kib = argc > 3 ? std::atoi(argv[3]) : 320;
  testkit::TempDir scratch;
  fs::path root = fakes::lay_out_fake_comfyui(scratch / "ComfyUI",
                                               {{"run_seconds", run_ms / 1000.0}, {"object_info_kb", info_kib}});
  comfy_launch_settings().preferred_port = 0;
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
  std::string base;
  {
    std::lock_guard slot(studio.comfy_process.lock);
    base = studio.comfy_process.process->base_url;
  }
  auto info = http::Client().get(base + "/object_info");
  const std::size_t info_bytes = info.ok() ? info->body.size() : 0;
  PlainClient plain(base);
  if (!plain.connected()) return fail(Error("the plain client cannot open the stand-in's websocket"));
  studio.studio_in_use = true;

  std::string last_studio_job;
  auto studio_job = [&](double& ms, double& cpu) -> Status {
    const double self0 = cpu_ms(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto job = queue_job(studio, w.id, RunInputs{});
    if (!job.ok()) return job.error();
    last_studio_job = job->id;
    wake_job_runner();
    const double wait0 = cpu_ms(RUSAGE_THREAD);
    TX_ASSIGN_OR_RETURN(ms, await_job(studio, job->id, t0));
    // The process's CPU less this thread's waiting: the queue call and the
    // runner's and socket's threads.
    cpu = cpu_ms(RUSAGE_SELF) - self0 - (cpu_ms(RUSAGE_THREAD) - wait0);
    return {};
  };
  auto plain_job = [&](double& ms, double& cpu) -> Status {
    const double main0 = cpu_ms(RUSAGE_THREAD);
    auto t0 = Clock::now();
    TX_TRY(plain.run(fakes::kFakeTextToImageGraph));
    ms = ms_since(t0);
    cpu = cpu_ms(RUSAGE_THREAD) - main0;
    return {};
  };

  // One job each first: the studio's reads its node list, both warm up.
  double ms = 0, cpu = 0;
  if (auto s = studio_job(ms, cpu); !s.ok()) return fail(s.error());
  const double first_studio_ms = ms;
  if (auto s = plain_job(ms, cpu); !s.ok()) return fail(s.error());

  // The floor keeps what the studio kept for its first job, byte for byte.
  const std::string first_id = last_studio_job;
  auto first = load_job(studio, first_id);
  if (!first.ok() || first->outputs.empty()) return fail(Error("the studio's first job has no output"));
  auto record = studio.store().get("job", first_id);
  if (!record.ok() || !*record) return fail(Error("the studio's first job has no record"));
  const fs::path first_folder = job_folder(studio, first_id);
  StoredSteps floor(scratch / "floor", **record, testkit::read_file(first_folder / "execution.json"),
                    testkit::read_file(first_folder / "history.json"), testkit::read_file(first->outputs.front().path));
  if (!floor.ok()) return fail(Error("cannot open the floor's store"));
  auto floor_job = [&](double& cpu) -> Status {
    const double main0 = cpu_ms(RUSAGE_THREAD);
    if (!floor.keep(util::uuid_v4())) return Error("the floor could not keep a job");
    cpu = cpu_ms(RUSAGE_THREAD) - main0;
    return {};
  };

  std::vector<double> studio_ms, studio_cpu, plain_ms, plain_cpu, floor_cpu;
  for (int i = 0; i < jobs; ++i) {
    // The order of the sides turns round, so none always follows another.
    for (int turn = 0; turn < 3; ++turn) {
      const int side = (i + turn) % 3;
      Status s = side == 0 ? studio_job(ms, cpu) : side == 1 ? plain_job(ms, cpu) : floor_job(cpu);
      if (!s.ok()) return fail(s.error());
      if (side == 0) studio_ms.push_back(ms), studio_cpu.push_back(cpu);
      if (side == 1) plain_ms.push_back(ms), plain_cpu.push_back(cpu);
      if (side == 2) floor_cpu.push_back(cpu);
    }
  }

  // A job whose sampler reports 20 steps over 4 s, its view read from the
  // snapshot every 20 ms: the longest the shown figure stood still.
  json::Value settings = {{"run_seconds", run_ms / 1000.0}, {"object_info_kb", info_kib},
                          {"node_seconds", {{"KSampler", 4.0}}}};
  std::ofstream(root / "fake-settings.json") << settings.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  Workflow stepped = w;
  stepped.id = "local-bench-steps";
  json::Value g = json::Value::parse(fakes::kFakeTextToImageGraph, nullptr, false);
  g["5"]["inputs"]["steps"] = 20;
  auto graph = deserialize_api_graph(g);
  if (!graph.ok()) return fail(graph.error());
  stepped.graph = std::move(*graph);
  if (auto s = put_record(studio.store(), "workflow", stepped.id, stepped, write_workflow); !s.ok())
    return fail(s.error());
  auto job = queue_job(studio, stepped.id, RunInputs{});
  if (!job.ok()) return fail(job.error());
  wake_job_runner();
  std::string last_figure, status;
  std::vector<double> changes;
  auto t0 = Clock::now();
  SnapshotOptions options;
  options.preflight = [] { return TelaPreflight{}; };
  while (status != kJobSucceeded && ms_since(t0) < 60000) {
    auto snap = build_studio_snapshot(studio, options);
    if (snap.ok()) {
      // Read through its written text, as the page reads it.
      static const json::Value kNoJobs = json::Value::array();
      auto all = json::Value::parse(json::write(*snap), nullptr, false);
      auto jobs = all.find("jobs");
      const json::Value& listed = jobs != all.end() && jobs->is_array() ? *jobs : kNoJobs;
      for (const auto& j : listed) {
        if (!j.is_object() || text_at(j, "id") != job->id) continue;
        status = text_at(j, "status");
        auto progress = j.find("progress");
        if (progress != j.end() && progress->is_object() && text_at(*progress, "stage") == "采样推理中") {
          std::string figure = progress->dump(-1, ' ', false, json::Value::error_handler_t::replace);
          if (figure != last_figure) changes.push_back(ms_since(t0));
          last_figure = figure;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double still = 0;
  for (std::size_t i = 1; i < changes.size(); ++i) still = std::max(still, changes[i] - changes[i - 1]);

  const Spread sm = spread(studio_ms), pm = spread(plain_ms), sc = spread(studio_cpu), pc = spread(plain_cpu);
  std::printf("%s\n", tessarix::bench::machine_load().c_str());
  std::printf("job from queue to succeeded, %d jobs each, taking turns (stand-in run %d ms, /object_info %zu bytes),"
              " min/median/max:\n",
              jobs, run_ms, info_bytes);
  std::printf("  studio, queue to succeeded          %s ms, p90 %.1f ms (its first job %.1f ms)\n",
              min_median_max(sm).c_str(), sm.p90, first_studio_ms);
  std::printf("  plain client, post and its socket   %s ms, p90 %.1f ms\n", min_median_max(pm).c_str(), pm.p90);
  std::printf("  aim: studio median <= 1.5 x %.1f + 60 = %.1f ms: %s\n", pm.median, 1.5 * pm.median + 60,
              sm.median <= 1.5 * pm.median + 60 ? "met" : "missed");
  std::printf("CPU per job, min/median/max:\n");
  std::printf("  studio (queue call, runner, socket) %s ms\n", min_median_max(sc, "%.2f").c_str());
  std::printf("  plain client (node list read once)  %s ms\n", min_median_max(pc, "%.2f").c_str());
  std::printf("  aim: studio median <= 2 x %.2f = %.2f ms: %s\n", pc.median, 2 * pc.median,
              sc.median <= 2 * pc.median ? "met" : "missed");
  const Spread fc = spread(floor_cpu);
  std::printf("  stored steps alone (no studio code) %s ms: %.1f x the plain client, the aim is %s them\n",
              min_median_max(fc, "%.2f").c_str(), pc.median > 0 ? fc.median / pc.median : 0.0,
              fc.median <= 2 * pc.median ? "above" : "below");
  std::printf("  the plain client's work and the stored steps together %.2f ms: %.1f x the plain client\n",
              pc.median + fc.median, pc.median > 0 ? (pc.median + fc.median) / pc.median : 0.0);
  std::printf("a sampler of 20 steps over 4 s, the snapshot read every 20 ms: %s, the figure changed %zu times,"
              " longest still %.0f ms (aim under 1000 ms: %s)\n",
              status.c_str(), changes.size(), still, !changes.empty() && still < 1000 ? "met" : "missed");
  host.shutdown();
  return 0;
}
