// The NUL-separated lists of the process table (/proc/<pid>/cmdline and
// environ), split into their items; a trailing NUL ends the last item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessarix::platform {

inline std::vector<std::string> split_nul_list(std::string_view data) {
  std::vector<std::string> out;
  std::string item;
  for (char c : data) {
    if (c == '\0') {
      out.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(std::move(item));
  return out;
}

}  // namespace tessarix::platform
