/*
 * Scans the bytes once and stops at the first control character, naming it in the error; other
 * bytes, malformed UTF-8 included, pass through.
 */
#include "core/fs/path_text.h"

#include <cstdio>
#include <string>

namespace tessarix::fs {

Status check_path_text(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    // One past the last Unicode code point, so it can mean "none found" while NUL stays reportable
    // as U+0000. The bytes C2 85 give U+0085.
    unsigned code = 0x110000;
    if (c < 0x20 || c == 0x7f) code = c;
    // U+0080 to U+009F, written in UTF-8 as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) code = next;
    }
    if (code == 0x110000) continue;
    char name[8];
    std::snprintf(name, sizeof name, "U+%04X", code);
    return Error("路径中含有控制字符 " + std::string(name) + "，无法使用");
  }
  return {};
}

}  // namespace tessarix::fs
