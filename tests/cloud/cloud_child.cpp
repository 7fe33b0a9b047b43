// A desktop process for the kill-and-restart test: starts the cloud studio
// on a data folder (resuming what it left), then runs one command per line
// of standard input, {"command":…,"args":…}, and prints each answer on a
// line of its own. It runs until it is killed.
//
//   cloud_child <data folder>
#include <iostream>
#include <string>
#include <thread>

#include "tests/cloud/cloud_desktop.h"

using namespace tessarix::desktop::cloud_testing;

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: cloud_child <data>\n"), 2;
  CloudDesktop desktop{fs::path(argv[1])};
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    tessarix::json::Value call = tessarix::json::Value::parse(line, nullptr, false);
    if (!call.is_object()) {
      std::cout << "bad line" << std::endl;
      continue;
    }
    std::cout << desktop.call(call.value("command", ""), call.value("args", tessarix::json::Value::object())) << std::endl;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
