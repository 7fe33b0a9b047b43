// A child process for the kill-and-resume tests: runs one segmented
// download or one extraction and exits 0 on success.
//
//   download_child download <url> <target> <sha256> <size> <connections> <segment-mib>
//   download_child extract <archive> <file-name> <destination>
//   download_child install <data-dir> <hub-origin> <file-host-origin> <item-id> <workflow-download>
//     opens the studio, stores the record, starts the item, waits for its end
#include <cstdio>
#include <cstdlib>
#include <string>

#include <chrono>
#include <thread>

#include "studio-core/downloads/extract.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/host/studio_host.h"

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
  if (mode == "install" && argc == 7) {
    DownloadEndpoints e;
    e.hugging_face_origin = argv[3];
    e.hugging_face_mirror = "http://127.0.0.1:1";
    e.extra_model_origins = {argv[3], argv[4]};
    set_download_endpoints_override(e);
    StudioHost host(argv[2], std::string(argv[2]) + "/state/local-api.json", LocalApiSettings{}, std::nullopt, nullptr);
    auto studio = host.open();
    if (!studio) return std::fprintf(stderr, "%s\n", studio.error().chain().c_str()), 1;
    auto stored = (*studio)->store().put_text("workflow-download", argv[5], argv[6]);
    if (!stored) return std::fprintf(stderr, "%s\n", stored.error().chain().c_str()), 1;
    auto started = start_install_item(*studio, argv[5]);
    if (!started) return std::fprintf(stderr, "%s\n", started.error().chain().c_str()), 1;
    while (active_task_is_active(**studio, argv[5])) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  std::fprintf(stderr, "usage: download_child download|extract|install ...\n");
  return 2;
}
