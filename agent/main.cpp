#include <cstdio>
#include <cstring>

namespace {
// The agent's own version; the desktop's version travels separately.
constexpr const char* kAgentVersion = "0.2.1";
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", kAgentVersion);
    return 0;
  }
  std::fprintf(stderr, "use run, status, pause, resume, version, or hardware\n");
  return 1;
}
