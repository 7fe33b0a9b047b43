// Import of a large model against sha256sum of the same file, and store
// upserts and a full listing per second.
//   studio_bench [folder on the disk to measure] [GiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "bench/bench_support.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "studio-bench";
  std::uint64_t gib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2;
  fs::remove_all(base);
  fs::create_directories(base);
  auto store = StudioStore::open(base / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  Studio studio(std::move(store).value(), std::make_shared<bench::NoServices>());

  fs::path src = base / "big.safetensors";
  {
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, '\0');
    block[0] = 16;  // header length 16
    for (size_t i = 8; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t i = 0; i < gib * 1024; ++i) {
      block[9] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string cmd = "sha256sum '" + src.string() + "' > /dev/null";
  (void)std::system(cmd.c_str());  // warm the page cache like the import below sees it
  auto t = Clock::now();
  (void)std::system(cmd.c_str());
  double sum = seconds_since(t);

  t = Clock::now();
  auto copied = import_model_file(studio, src, "checkpoints");
  double imp = seconds_since(t);
  if (!copied.ok()) return std::fprintf(stderr, "%s\n", copied.error().chain().c_str()), 1;

  fs::path staged = studio.store().dir() / "models" / ".incoming" / "big.safetensors";
  fs::create_directories(staged.parent_path());
  fs::copy_file(src, staged);
  std::string staged_sum = "sha256sum '" + staged.string() + "' > /dev/null";
  (void)std::system(staged_sum.c_str());
  // The linked import of the same digest finds the healthy object: remove it first.
  (void)studio.store().remove("model", copied->id);
  Roots roots = load_roots(studio.store()).value();
  fs::remove(model_object_path(roots.models, copied->sha));
  fs::remove(comfy_view_path(roots.models, *copied));
  ImportOptions linked;
  linked.link_source = true;
  t = Clock::now();
  auto link = import_model_file(studio, staged, "checkpoints", linked);
  double imp_link = seconds_since(t);
  if (!link.ok()) return std::fprintf(stderr, "%s\n", link.error().chain().c_str()), 1;

  std::printf("model import, %llu GiB\n", static_cast<unsigned long long>(gib));
  std::printf("  sha256sum          %7.2f s\n", sum);
  std::printf("  import (copy)      %7.2f s  %.2fx\n", imp, imp / sum);
  std::printf("  import (hard link) %7.2f s  %.2fx\n", imp_link, imp_link / sum);
  std::printf("  views are hard links: %s\n",
              fs::hard_link_count(model_object_path(roots.models, link->sha)) >= 2 ? "yes" : "no");

  const int n = 10000;
  std::string doc = R"({"id":"x","title":"t","status":"running","bytes":1,"total":2,"bytes_per_second":3,"message":"m"})";
  t = Clock::now();
  for (int i = 0; i < n; ++i) (void)studio.store().put_text("download", "item-" + std::to_string(i), doc);
  double put = seconds_since(t);
  t = Clock::now();
  auto all = list_records<Transfer>(studio.store(), "download", read_transfer);
  double list = seconds_since(t);
  std::printf("store, %d records\n", n);
  std::printf("  upserts            %9.0f /s\n", n / put);
  std::printf("  full listing       %9.0f records/s (%zu read)\n", n / list, all.ok() ? all->size() : 0);
  fs::remove_all(base);
  return 0;
}
