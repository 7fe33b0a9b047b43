// Paths that arrive as text from the page or a caller. A NUL ends the name
// the system sees, so "x\u0000.png" would write "x"; other control
// characters make names no one can type or see. Both are refused before
// the text becomes a path.
#pragma once

#include <string_view>

#include "core/result.h"

namespace tessarix::fs {

// Fails with "路径中含有控制字符 U+XXXX，无法使用" for the first C0 or C1
// control character or DEL in `path`.
Status check_path_text(std::string_view path);

}  // namespace tessarix::fs
