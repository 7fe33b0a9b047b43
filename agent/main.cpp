/*
 * Passes the arguments to command and turns a failure into a logged error chain.
 */
#include <string>
#include <vector>

#include "agent/main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = tessarix::agent::command(args);
  if (!st.ok()) {
    tessarix::agent::log_line(st.error().chain());
    return 1;
  }
  return 0;
}
