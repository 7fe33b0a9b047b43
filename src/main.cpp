#include <cstdio>

#include "core/version.h"

int main() {
  std::printf("tessarix %s\n", tessarix::kAppVersion);
  return 0;
}
