// The "is a job active?" look that guards imports, migrations, cleanups and
// engine starts, over 0, 10,000 and 50,000 stored finished jobs: the look
// alone and a small model's import (which takes it once), against the same
// on the empty store in the same run. Beside them, reading and parsing every
// job, which is what the look used to do.
//   active_jobs_bench [rounds (9)] [scratch folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/stats.h"
#include "studio-core/model_library/model_library.h"
#include "tests/testkit/safetensors_file.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tessarix::bench::ms_since;

namespace {

struct Figures {
  std::vector<double> look, import, parse_all;
};

bool write_bytes(const fs::path& p, const std::string& bytes) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "active-jobs-bench";
  if (!studio::bench::fresh_scratch_folder(base)) return 1;
  std::printf("%s\n", tessarix::bench::machine_load().c_str());
  const std::vector<int> counts = {0, 10000, 50000};
  std::vector<std::unique_ptr<Studio>> studios;
  for (int count : counts) {
    auto store = StudioStore::open(base / std::to_string(count) / "studio");
    if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
    auto studio = std::make_unique<Studio>(std::move(store).value(), std::make_shared<studio::bench::NoServices>());
    Job j;
    if (auto filled = studio::bench::fill_jobs(studio->store(), count, j); !filled.ok())
      return std::fprintf(stderr, "%s\n", filled.error().chain().c_str()), 1;
    studios.push_back(std::move(studio));
  }
  // A 1 KiB model of its own for each import (the library keeps one copy
  // of each file).
  auto model = [&](int count, int round) {
    fs::path p = base / ("m-" + std::to_string(count) + "-" + std::to_string(round) + ".safetensors");
    std::string body(1024, static_cast<char>('a' + round % 26));
    body += std::to_string(count) + "-" + std::to_string(round);
    return write_bytes(p, testkit::tiny_safetensors(body)) ? p : fs::path();
  };
  std::vector<Figures> figures(counts.size());
  // Rounds interleave the stores, so the machine's load falls on each alike.
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      Studio& studio = *studios[i];
      auto t = Clock::now();
      auto busy = has_active_jobs(studio.store());
      figures[i].look.push_back(ms_since(t));
      if (!busy.ok() || *busy) return std::fprintf(stderr, "the look failed or found a job\n"), 1;
      const fs::path file = model(counts[i], round);
      if (file.empty()) return std::fprintf(stderr, "cannot write a model\n"), 1;
      t = Clock::now();
      auto imported = import_model(studio, file, "loras");
      figures[i].import.push_back(ms_since(t));
      if (!imported.ok()) return std::fprintf(stderr, "%s\n", imported.error().chain().c_str()), 1;
      if (round < 3) {  // the old look, a few rounds: it takes seconds
        t = Clock::now();
        auto jobs = list_records<Job>(studio.store(), "job", read_job);
        figures[i].parse_all.push_back(ms_since(t));
        if (!jobs.ok()) return std::fprintf(stderr, "%s\n", jobs.error().chain().c_str()), 1;
      }
    }
  }
  const double look0 = tessarix::bench::spread(figures[0].look).median;
  const double import0 = tessarix::bench::spread(figures[0].import).median;
  std::printf("| Jobs | look, ms (min/median/max) | against the empty store | import_model, ms | against the empty store | "
              "parsing every job (the old look), ms |\n");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    auto look = tessarix::bench::spread(figures[i].look);
    auto import = tessarix::bench::spread(figures[i].import);
    std::printf("| %d | %s | %.2f× | %s | %.2f× | %s |\n", counts[i],
                tessarix::bench::min_median_max(look, "%.3f").c_str(), look.median / std::max(look0, 1e-6),
                tessarix::bench::min_median_max(import, "%.2f").c_str(), import.median / std::max(import0, 1e-6),
                tessarix::bench::min_median_max(tessarix::bench::spread(figures[i].parse_all), "%.1f").c_str());
  }
  std::printf("%s\n", tessarix::bench::machine_load().c_str());
  return 0;
}
