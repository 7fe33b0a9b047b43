// The local media API's own cost: medians over N calls each of POST
// /v1/jobs to its 202 (the runner stubbed), GET /v1/jobs/{id} and GET
// /v1/workflows, beside the server's bare round trip on a route that does
// nothing (an unknown path's empty 404), all on one kept-alive connection
// in one run. Then one asset of M MiB streamed to a client that drops the
// bytes (a plain socket reader), against `cat file > /dev/null` on the same file, with the
// process's resident memory before, at the peak and after.
//   media_api_bench [calls] [MiB]      (default 1000 1024)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/stats.h"
#include "core/util/uuid.h"
#include "src/local_api/media/media_runner.h"
#include "studio-core/store/roots.h"
#include "tests/local_api_doubles/media_api_fixture.h"

using namespace tessarix;
using tessarix::local_api::testing::MediaApiFixture;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "media_api_bench: %s\n", what.c_str());
  return 1;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Kilobytes of a /proc/self/status line.
long status_kib(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}

// Resets the peak so that the download's own peak is seen.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The plainest caller: one GET on a socket of its own, the body received
// into one 256 KiB buffer and dropped. Gives the body bytes received.
std::uint64_t raw_download(std::uint16_t port, const std::string& path, const std::string& key) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 0;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + key + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), 0);
  std::vector<char> buffer(256 * 1024);
  std::string head;
  std::uint64_t body = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) body += head.size() - end - 4;
    } else {
      body += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
  // Accepted jobs go nowhere: only the API's own work is measured.
  local_api::media_job_starter() = [](auto, std::string, local_api::MediaRequest, local_api::Ticket) {};
  MediaApiFixture t;
  t.serve();
  httplib::Client c = t.client();
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);  // as curl and the SDK clients do
  const httplib::Headers auth = t.auth();
  const std::string body = R"({"model":"ideogram-46-dev","prompt":"a lighthouse at dusk","ratio":"16:9"})";
  std::string job_id;

  std::vector<double> bare, post, view, list;
  for (int i = -20; i < calls; ++i) {  // 20 warm-up rounds
    auto t0 = Clock::now();
    auto r0 = c.Get("/v1/nothing", auth);
    double b = ms_since(t0);
    t0 = Clock::now();
    auto r1 = c.Post("/v1/jobs", auth, body, "application/json");
    double p = ms_since(t0);
    if (!r0 || r0->status != 404 || !r1 || r1->status != 202)
      return fail("round " + std::to_string(i) + ": " + (r1 ? r1->body : std::string("no reply")));
    if (job_id.empty()) job_id = json::parse(r1->body).value()["job_id"].get<std::string>();
    t0 = Clock::now();
    auto r2 = c.Get("/v1/jobs/" + job_id, auth);
    double v = ms_since(t0);
    t0 = Clock::now();
    auto r3 = c.Get("/v1/workflows", auth);
    double l = ms_since(t0);
    if (!r2 || r2->status != 200 || !r3 || r3->status != 200) return fail("view or list failed");
    if (i < 0) continue;
    bare.push_back(b);
    post.push_back(p);
    view.push_back(v);
    list.push_back(l);
  }
  const double base = bench::spread(bare).median;
  std::printf("media API, %d calls each on one connection (ms, min/median/max; share = median - bare median)\n", calls);
  std::printf("  bare round trip (404)     %s\n", bench::min_median_max(bench::spread(bare), "%.3f").c_str());
  for (auto [name, v] : {std::pair{"POST /v1/jobs -> 202    ", &post}, std::pair{"GET /v1/jobs/{id}        ", &view},
                         std::pair{"GET /v1/workflows        ", &list}}) {
    auto s = bench::spread(*v);
    std::printf("  %s %s  share %.3f\n", name, bench::min_median_max(s, "%.3f").c_str(), s.median - base);
  }

  // One big asset of a finished image job.
  const std::string id = util::uuid_v4();
  fs::path results = studio::load_roots(t.studio->store()).value().results;
  fs::path file = results / "assets" / id / "0-big.png";
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    for (long i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  studio::Asset a;
  a.id = id + ":0";
  a.name = "0-big.png";
  a.path = file;
  a.kind = "image";
  a.bytes = static_cast<std::uint64_t>(mib) << 20;
  studio::Job j;
  j.id = id;
  j.status = "succeeded";
  j.outputs = {a};
  (void)studio::put_record(t.studio->store(), "job", id, j, studio::write_job);
  local_api::Ticket ticket{"d", "ideogram-46-dev", "1.1.0", local_api::process_instance_id(), std::nullopt};
  (void)t.studio->store().put_text(local_api::kTicketKind, id, local_api::write_ticket(ticket));

  platform::ProcessOptions cat;
  cat.program = "/bin/sh";
  cat.args = {"-c", "cat '" + file.string() + "' > /dev/null"};
  (void)platform::run_process(cat);  // warms the page cache for both
  std::vector<double> cat_ms, get_ms;
  long before = 0, peak = 0, after = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    (void)platform::run_process(cat);
    cat_ms.push_back(ms_since(t0));
    before = status_kib("VmRSS");
    reset_peak();
    t0 = Clock::now();
    auto received = raw_download(t.port(), "/v1/assets/" + a.id, t.key());
    get_ms.push_back(ms_since(t0));
    peak = std::max(peak, status_kib("VmHWM") - before);
    after = status_kib("VmRSS");
    if (received != a.bytes) return fail("download: " + std::to_string(received) + " bytes");
  }
  auto cs = bench::spread(cat_ms), gs = bench::spread(get_ms);
  std::printf("asset download, %ld MiB, 3 rounds (ms, min/median/max)\n", mib);
  std::printf("  cat file > /dev/null      %s\n", bench::min_median_max(cs, "%.0f").c_str());
  std::printf("  GET /v1/assets/{id}       %s  ratio %.2f\n", bench::min_median_max(gs, "%.0f").c_str(),
              gs.median / cs.median);
  std::printf("  resident memory: %ld KiB before, peak +%ld KiB during, %ld KiB after the last round\n", before, peak,
              after);
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
