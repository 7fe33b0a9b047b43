/*
 * Gates environment lookups behind one process-wide atomic flag that starts off and is never
 * cleared.
 */
#include "core/util/test_switches.h"

#include <atomic>
#include <cstdlib>

namespace tessarix::util {

namespace {
std::atomic<bool> enabled{false};
}

void enable_test_switches() { enabled = true; }

bool test_switches_enabled() { return enabled; }

std::optional<std::string> test_switch(const char* name) {
  if (!enabled) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // A variable set to nothing yields an empty string, not none.
  return std::string(value);
}

}  // namespace tessarix::util
