// Serves the local API the way the desktop starts it, for the tests that
// set the server's own open-file limit (`prlimit`): raises the soft limit
// as the desktop does, opens the studio on a data folder, reads the key
// from the first line of standard input, starts the server by the launch
// code, prints "ready <port>" and serves until standard input closes.
//
//   local_api_serve <data folder> <port>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/system/system.h"
#include "src/local_api/configure.h"
#include "studio-core/host/studio_host.h"

using namespace tessarix;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: local_api_serve <data> <port>\n"), 2;
  const std::size_t files = platform::raise_open_file_limit();
  std::string key;
  if (!std::getline(std::cin, key) || key.empty()) return std::fprintf(stderr, "no key on standard input\n"), 2;
  const fs::path data = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  studio::StudioHost host(data / "studio", data / "studio/state/local-api.json", studio::LocalApiSettings{true, port, key},
                          std::nullopt, nullptr);
  local_api::start_local_api_at_launch(host);
  const bool running = host.local_api().with([](studio::LocalApiFields& f) { return f.server && f.server->running(); });
  if (!running) return std::fprintf(stderr, "the local API did not start\n"), 1;
  std::printf("ready %u %zu\n", port, files);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  host.shutdown();
  return 0;
}
