// A child process for the kill-and-resume tests: runs one segmented
// download or one extraction and exits 0 on success.
//
//   download_child download <url> <target> <sha256> <size> <connections> <segment-mib>
//   download_child extract <archive> <file-name> <destination>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "studio-core/downloads/extract.h"
#include "studio-core/downloads/segmented_download.h"

using namespace tessarix::studio;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "download" && argc == 8) {
    DownloadSettings s;
    s.max_connections = static_cast<std::uint8_t>(std::atoi(argv[6]));
    s.segment_mib = static_cast<std::uint16_t>(std::atoi(argv[7]));
    s.min_parallel_mib = 1;
    auto client = build_download_client(s.connect_timeout_secs, s.single_timeout_minutes);
    auto r = segmented_download(*client, {argv[2]}, argv[3], argv[4], std::strtoull(argv[5], nullptr, 10), s,
                                [] { return false; }, [](std::uint64_t, std::uint64_t) {});
    if (!r) std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    return r ? 0 : 1;
  }
  if (mode == "extract" && argc == 5) {
    auto r = extract_package(argv[2], argv[3], argv[4]);
    if (!r) std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    return r ? 0 : 1;
  }
  std::fprintf(stderr, "usage: download_child download|extract ...\n");
  return 2;
}
