// A child process for the export kill test: opens the studio on a data
// folder and exports one result to a path through the action dispatcher,
// to be killed while it copies.
//
//   export_child <data folder> <asset id> <target path>
#include <cstdio>
#include <filesystem>

#include "studio-core/host/dispatch.h"
#include "studio-core/host/studio_host.h"

using namespace tessarix;
using namespace tessarix::studio;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: export_child <data> <asset id> <target>\n"), 2;
  fs::path data = argv[1];
  StudioHost host(data / "studio", data / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt, nullptr);
  auto studio = host.open();
  if (!studio.ok()) return std::fprintf(stderr, "%s\n", studio.error().chain().c_str()), 1;
  StudioDesk desk;
  auto r = dispatch_studio_action(desk, host.local_api(), *studio, "export_asset",
                                  json::Value{{"id", argv[2]}, {"path", argv[3]}});
  if (!r.ok()) return std::fprintf(stderr, "%s\n", r.error().chain().c_str()), 1;
  host.shutdown();
  return 0;
}
