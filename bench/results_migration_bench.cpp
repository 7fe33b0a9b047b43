// Moving the results root (the `migrate` action, role "results") with 2,076
// stored jobs of one output each (300 KiB by default), every file verified, against
// `cp -a` of the same root followed by `sync -f` of the copy, rounds taking
// turns in the same run. Each round moves the studio's current root to a
// fresh folder; the previous one is removed between rounds, untimed.
//   results_migration_bench [files (2076)] [rounds (5)] [scratch folder] [KiB a file (300)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/stats.h"
#include "core/util/sha256.h"
#include "studio-core/migration/migration.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tessarix::bench::ms_since;

namespace {

// `count` finished jobs, each with one output archived under the results
// root as the runner archives it, with its real digest.
Status fill_jobs_with_files(StudioStore& store, int count, std::size_t kib) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(store));
  const fs::path outputs = job_outputs_folder(roots.results);
  std::mt19937_64 random(42);
  std::string bytes(std::max<std::size_t>(kib, 1) << 10, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return store.transaction([&](Connection& c) -> Status {
    for (int i = 0; i < count; ++i) {
      Job j;
      j.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      j.status = "succeeded";
      j.created = 1760000000 + i;
      j.finished_at = j.created + 9;
      const std::string name = j.id + "_00001_.png";
      const fs::path path = archived_output_path(outputs, j.id, 0, name);
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      std::memcpy(bytes.data(), &i, sizeof i);  // each file its own
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      util::Sha256 hash;
      hash.update(bytes.data(), bytes.size());
      j.outputs.assign(1, Asset{j.id + ":0", name, path, "image", bytes.size(), hash.finish_hex(), 512, 512, std::nullopt});
      TX_ASSIGN_OR_RETURN(std::string text, write_job(j));
      TX_TRY(c.upsert("job", j.id, text));
    }
    return {};
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2076;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "results-migration-bench";
  const std::size_t kib = argc > 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[4]))) : 300;
  if (!studio::bench::fresh_scratch_folder(base)) return 1;
  std::printf("%s\n", tessarix::bench::machine_load().c_str());
  auto store = StudioStore::open(base / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  Studio studio(std::move(store).value(), std::make_shared<studio::bench::NoServices>());
  if (auto filled = fill_jobs_with_files(studio.store(), files, kib); !filled.ok())
    return std::fprintf(stderr, "%s\n", filled.error().chain().c_str()), 1;
  std::system("sync");
  std::vector<double> moved_ms, copied_ms;
  for (int round = 0; round < rounds; ++round) {
    const fs::path from = load_roots(studio.store()).value().results;
    const fs::path to = base / ("moved-" + std::to_string(round));
    const fs::path copy = base / ("copy-" + std::to_string(round));
    auto migrate = [&] {
      auto t = Clock::now();
      auto roots = migrate_data_root(studio, "results", to.string());
      moved_ms.push_back(ms_since(t));
      if (!roots.ok()) std::fprintf(stderr, "%s\n", roots.error().chain().c_str());
      return roots.ok();
    };
    auto cp = [&] {
      const std::string command = "cp -a '" + from.string() + "' '" + copy.string() + "' && sync -f '" + copy.string() + "'";
      auto t = Clock::now();
      const int rc = std::system(command.c_str());
      copied_ms.push_back(ms_since(t));
      return rc == 0;
    };
    // Taking turns at going first.
    if (round % 2 == 0 ? !(cp() && migrate()) : !(migrate() && cp())) return 1;
    std::error_code ec;
    fs::remove_all(copy, ec);
    if (from.parent_path() == base) fs::remove_all(from, ec);
    std::system("sync");
  }
  auto moved = tessarix::bench::spread(moved_ms), copied = tessarix::bench::spread(copied_ms);
  std::printf("| %d files of %zu KiB, %d rounds | ms (min/median/max) |\n| --- | --- |\n", files, kib, rounds);
  std::printf("| results migration | %s |\n", tessarix::bench::min_median_max(moved).c_str());
  std::printf("| `cp -a` + `sync -f` | %s |\n", tessarix::bench::min_median_max(copied).c_str());
  std::printf("| ratio of the medians | %.2f× |\n", moved.median / std::max(copied.median, 1e-6));
  std::printf("%s\n", tessarix::bench::machine_load().c_str());
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
