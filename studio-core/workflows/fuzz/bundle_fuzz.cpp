// Feeds arbitrary bytes to the bundle reader as a ZIP file and checks what
// must always hold: nothing crashes, the entries it accepts have safe names
// that stay unique without letter case, and no extraction writes more than
// its cap.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "studio-core/workflows/bundle_archive.h"

using namespace tessarix::studio;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Kept for the whole run (never destroyed), so the exit handler that
// removes the folder can still name it.
const fs::path& work_dir() {
  static const fs::path* dir = [] {
    auto* d = new fs::path(fs::temp_directory_path() / ("bundle-fuzz-" + std::to_string(::getpid())));
    fs::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fs::path file = work_dir() / "bundle.zip";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto archive = BundleArchive::open(file);
  if (!archive.ok()) return 0;
  auto files = archive->check_entries();
  if (files.ok()) {
    std::set<std::string> folded;
    for (const auto& name : *files) {
      if (!is_safe_entry_name(name)) fail("an unsafe name was accepted");
      if (!folded.insert(lower(name)).second) fail("names that clash by case were accepted");
    }
  }
  constexpr std::uint64_t kCap = 1 << 16;
  std::error_code ec;
  fs::path out = work_dir() / "out";
  fs::remove_all(out, ec);
  int n = 0;
  for (const auto& e : archive->entries()) {
    if (e.directory || !is_safe_entry_name(e.trimmed) || ++n > 8) continue;
    (void)archive->read_json(e.name);
    fs::path target = out / e.trimmed;
    (void)archive->extract(e.name, target, kCap);
    auto written = fs::file_size(target, ec);
    if (!ec && written > kCap + 1) fail("an extraction wrote more than its cap");
  }
  return 0;
}
