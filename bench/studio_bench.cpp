// Import of a large model against openssl and cp + sync of the same file, and store
// upserts and a full listing per second.
//   studio_bench [folder on the disk to measure] [GiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "bench/bench_support.h"
#include "tests/testkit/safetensors_file.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// Three measurements share one scratch studio, in this order: copying imports alternated with
// their baselines, one hard-link import, then the store. The link step reuses the model record
// left by the last round, and a failed step returns 1 at once.
int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "studio-bench";
  std::uint64_t gib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2;
  if (!bench::fresh_scratch_folder(base)) return 1;
  std::error_code ec;
  auto store = StudioStore::open(base / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  Studio studio(std::move(store).value(), std::make_shared<bench::NoServices>());

  fs::path src = base / "big.safetensors";
  {
    // The inner scope closes the stream, so the whole file is handed to the system before openssl,
    // cp or the import opens it.
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, '\0');
    // 131 is odd, so any 256 neighbouring bytes take all 256 values: byte 2 is 262 mod 256 = 6.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    out << testkit::safetensors_head(gib << 30);
    // One block is 1 MiB, so 2 GiB takes 2048 writes, matching the gib << 30 bytes given to the
    // head.
    for (std::uint64_t i = 0; i < gib * 1024; ++i) {
      // Changing one byte makes neighbouring blocks differ; the sequence repeats after 256 blocks.
      block[1] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The same file through the two halves of an import, each alone: the
  // hash (openssl) and the durable copy (cp, then sync of the copy). Every
  // timed step starts with the file cached and nothing dirty.
  fs::path cp_dst = base / "cp-copy.safetensors";
  const std::string q = "'" + src.string() + "'";
  const std::string openssl_cmd = "openssl dgst -sha256 " + q + " > /dev/null";
  const std::string cp_cmd = "cp " + q + " '" + cp_dst.string() + "' && sync '" + cp_dst.string() + "'";
  // The leading sync runs before the clock starts, so earlier writes are not charged to the
  // command. A failed command yields -1, which is looked for only after the rounds.
  auto timed = [](const std::string& cmd) {
    (void)std::system("sync");
    auto start = Clock::now();
    int rc = std::system(cmd.c_str());
    return rc == 0 ? seconds_since(start) : -1.0;
  };
  (void)timed(openssl_cmd);  // warms the page cache
  const int rounds = 5;
  std::vector<double> hash_s, copy_s, import_s;
  // Starting as an error makes the first round skip the cleanup, since nothing has been imported
  // yet.
  Result<Model> copied = Error("no round");
  for (int round = 0; round < rounds; ++round) {
    hash_s.push_back(timed(openssl_cmd));
    copy_s.push_back(timed(cp_cmd));
    fs::remove(cp_dst, ec);
    // The paths to delete come from the previous round's model, so this must run before `copied`
    // is overwritten below. Record, object and view all go, and all of it stays outside the timed
    // span.
    if (copied.ok()) {
      // Each round imports into an empty library.
      (void)studio.store().remove("model", copied->id);
      Roots r = load_roots(studio.store()).value();
      fs::remove(model_object_path(r.models, copied->sha), ec);
      fs::remove(comfy_view_path(r.models, *copied), ec);
    }
    (void)std::system("sync");
    auto t0 = Clock::now();
    copied = import_model_file(studio, src, "checkpoints");
    import_s.push_back(seconds_since(t0));
    if (!copied.ok()) return std::fprintf(stderr, "%s\n", copied.error().chain().c_str()), 1;
  }
  for (double v : hash_s)
    if (v < 0) return std::fprintf(stderr, "openssl failed\n"), 1;
  for (double v : copy_s)
    if (v < 0) return std::fprintf(stderr, "cp + sync failed\n"), 1;
  // Sorts its own copy, so the rounds keep their order; with five rounds it picks index 2, the
  // third fastest.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto row = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-22s min %6.2f s  median %6.2f s  max %6.2f s\n", name, v.front(), v[v.size() / 2], v.back());
  };
  // With medians of 4 s for the hash, 6 s for the copy and 7.2 s for the import, the line reads
  // 1.20x against the slower baseline and 1.80x against openssl alone.
  const double slower = std::max(median(hash_s), median(copy_s));
  const double sum = median(hash_s);
  const double imp = median(import_s);
  std::printf("model import, %llu GiB, %d rounds (file cached)\n", static_cast<unsigned long long>(gib), rounds);
  row("openssl dgst -sha256", hash_s);
  row("cp + sync", copy_s);
  row("import (copy)", import_s);
  std::printf("  import / slower baseline: %.2fx (aim 1.30x); / openssl alone: %.2fx\n", imp / slower, imp / sum);

  // A hard link cannot cross file systems, so the source is staged below the store's own folder.
  fs::path staged = studio.store().dir() / "models" / ".incoming" / "big.safetensors";
  fs::create_directories(staged.parent_path(), ec);
  if (fs::copy_file(src, staged, ec); ec)
    return std::fprintf(stderr, "cannot stage %s: %s\n", staged.c_str(), ec.message().c_str()), 1;
  (void)std::system(("cat '" + staged.string() + "' > /dev/null").c_str());
  // The linked import of the same digest finds the healthy object: remove it first.
  (void)studio.store().remove("model", copied->id);
  Roots roots = load_roots(studio.store()).value();
  fs::remove(model_object_path(roots.models, copied->sha), ec);
  fs::remove(comfy_view_path(roots.models, *copied), ec);
  ImportOptions linked;
  linked.link_source = true;
  auto t = Clock::now();
  // Timed once, unlike the copying import, and compared with the median hash time.
  auto link = import_model_file(studio, staged, "checkpoints", linked);
  double imp_link = seconds_since(t);
  if (!link.ok()) return std::fprintf(stderr, "%s\n", link.error().chain().c_str()), 1;

  std::printf("  import (hard link)     %6.2f s  %.2fx openssl\n", imp_link, imp_link / sum);
  std::printf("  views are hard links: %s\n",
              fs::hard_link_count(model_object_path(roots.models, link->sha), ec) >= 2 ? "yes" : "no");

  const int n = 10000;
  std::string doc = R"({"id":"x","title":"t","status":"running","bytes":1,"total":2,"bytes_per_second":3,"message":"m"})";
  t = Clock::now();
  // Every key is new, so these upserts all insert and none replaces a row.
  for (int i = 0; i < n; ++i) (void)studio.store().put_text("download", "item-" + std::to_string(i), doc);
  double put = seconds_since(t);
  t = Clock::now();
  auto all = list_records<Transfer>(studio.store(), "download", read_transfer);
  double list = seconds_since(t);
  std::printf("store, %d records\n", n);
  std::printf("  upserts            %9.0f /s\n", n / put);
  // The rate divides by the records written, and the count beside it shows how many came back; a
  // failed listing prints 0.
  std::printf("  full listing       %9.0f records/s (%zu read)\n", n / list, all.ok() ? all->size() : 0);
  // Deletes the whole folder, also one named on the command line. The early returns above leave it
  // in place.
  fs::remove_all(base, ec);
  return 0;
}
