// Serves the assistant's MCP endpoint on a given port and token, for the
// official MCP client in the tests: opens the studio on a data folder,
// stores two workflows (one with a canvas), prints "ready" and serves
// until its standard input closes.
//
//   mcp_endpoint_serve <data folder> <port> <token>
#include <cstdio>
#include <string>

#include "src/studio_agent/mcp_endpoint.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/records/records.h"

using namespace tessarix;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: mcp_endpoint_serve <data> <port> <token>\n"), 2;
  fs::path data = argv[1];
  studio::StudioHost host(data / "studio", data / "studio/state/local-api.json", studio::LocalApiSettings{},
                          std::nullopt, nullptr);
  auto studio = host.open();
  if (!studio.ok()) return std::fprintf(stderr, "%s\n", studio.error().chain().c_str()), 1;
  studio::Workflow api, canvas;
  api.id = "local-api-flow";
  api.name = "接口工作流";
  canvas.id = "local-canvas-flow";
  canvas.name = "画布工作流";
  canvas.canvas = studio::Canvas{};
  for (const auto* w : {&api, &canvas})
    if (!studio::put_record((*studio)->store(), "workflow", w->id, *w, studio::write_workflow).ok()) return 1;
  auto endpoint =
      studio_agent::McpEndpoint::start(*studio, static_cast<std::uint16_t>(std::stoi(argv[2])), std::string(argv[3]));
  if (!endpoint.ok()) return std::fprintf(stderr, "%s\n", endpoint.error().chain().c_str()), 1;
  std::printf("ready %u\n", (*endpoint)->port());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
