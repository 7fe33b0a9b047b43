// Importing a 500 MB workflow bundle into a studio (archive and entry
// checks, content checks, every entry extracted under its cap, the workflow
// stored) against bsdtar -x of the same archive.
//   bundle_bench [folder] [MiB]
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/json/json.h"
#include "studio-core/studio/studio.h"
#include "studio-core/workflows/bundle_import.h"

using namespace tessarix::studio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A graph of five video loaders feeding one result node.
std::string bundle_graph() {
  tessarix::json::Value graph = tessarix::json::Value::object();
  tessarix::json::Value images = tessarix::json::Value::array();
  for (int i = 0; i < 5; ++i) {
    std::string id = std::to_string(i + 1);
    // Ids run from "1" to "5" while clips count from 0, so node "1" loads clip0.mp4. These names
    // must match the inputs/ entries that write_bundle stores.
    graph[id] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "clip" + std::to_string(i) + ".mp4"}}}};
  }
  // The images input links to output 0 of node "1".
  graph["9"] = {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "b"}}}};
  return tessarix::json::write(graph);
}

std::string bundle_manifest() {
  return R"({"format":"rur-evize-comfy-workflow-v1","name":"bench","models":[],"nodes":{},)"
         R"("verification":{"ran":true}})";
}

// Five trial inputs of mixed, partly compressible bytes, the manifest and
// the workflow.
bool write_bundle(const fs::path& path, std::uint64_t mib) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return false;
  std::string block(1 << 20, '\0');
  // A fixed, nonzero start gives the same bytes on every run; from zero the shifts below would
  // yield only zeros. The lambda holds x by reference, so the sequence runs on from clip to clip
  // and their contents differ.
  std::uint64_t x = 88172645463325252ull;
  auto add_text = [&](const std::string& name, const std::string& text) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    archive_write_header(a, e);
    archive_write_data(a, text.data(), text.size());
    archive_entry_free(e);
  };
  // Fills a clip block by block through the one shared buffer, so memory stays at about 1 MiB
  // however large the entry is. The size goes into the header before any data, so the loop must
  // write exactly that many bytes.
  auto add = [&](const std::string& name, std::uint64_t size) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // Words at offsets 0, 32, 64 and so on take x; those at 8, 16 and 24 hold their own
        // offset, which repeats in every block and so compresses.
        std::uint64_t v = (i / 8) % 4 == 0 ? x : i;  // a quarter random, the rest a pattern
        std::memcpy(&block[i], &v, 8);
      }
      // The last write is cut to what remains of the entry.
      archive_write_data(a, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done)));
    }
    archive_entry_free(e);
  };
  add_text("bundle.json", bundle_manifest());
  add_text("workflow.api.json", bundle_graph());
  // Whole MiB per clip: 500 gives five of 100 MiB, 504 gives the same, and anything under 5 gives
  // empty clips.
  for (int i = 0; i < 5; ++i) add("inputs/clip" + std::to_string(i) + ".mp4", (mib / 5) << 20);
  // Closing writes the zip's central directory, so it has to come before the archive is measured
  // or read.
  archive_write_close(a);
  archive_write_free(a);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bundle-bench";
  std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  if (!bench::fresh_scratch_folder(base)) return 1;
  std::error_code ec;
  fs::path zip = base / "bundle.zip";
  if (!write_bundle(zip, mib)) return std::fprintf(stderr, "cannot write %s\n", zip.c_str()), 1;
  std::printf("bundle: %.0f MB on disk, %llu MiB unpacked\n", static_cast<double>(fs::file_size(zip, ec)) / 1e6,
              static_cast<unsigned long long>(mib));

  // The timed command includes the shell's start and the mkdir, since bsdtar -C needs an existing
  // folder.
  std::string cmd = "mkdir -p '" + (base / "bsdtar").string() + "' && bsdtar -x -f '" + zip.string() +
                    "' -C '" + (base / "bsdtar").string() + "'";
  (void)std::system(cmd.c_str());  // warms the page cache for both runs
  // The timed run then creates its files anew, not over those of the warm-up.
  fs::remove_all(base / "bsdtar", ec);
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) return std::fprintf(stderr, "bsdtar failed\n"), 1;
  double tar = seconds_since(t);

  auto store = StudioStore::open_plain(base / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  Studio studio(std::move(store).value(), nullptr);
  // The clock restarts here, so opening the store is not counted as import time.
  t = Clock::now();
  auto imported = import_workflow_bundle(studio, zip);
  if (!imported.ok()) return std::fprintf(stderr, "%s\n", imported.error().chain().c_str()), 1;
  double ours = seconds_since(t);
  // A ratio above 1 means the import was slower: 12 s against 10 s prints 1.20x.
  std::printf("bsdtar -x: %.2f s\nbundle import: %.2f s (%.2fx, aim: at most 1.2x)\n", tar, ours, ours / tar);
  // Reached only on success; an earlier return leaves the scratch folder in place.
  fs::remove_all(base, ec);
  return 0;
}
