// Errors of the operating system, marked with their error number as their
// kind (core/errors/kinds.h), so every caller decides by the number and the
// owner's description (core/errors/owner_text.h) can follow them. Header
// only: the lowest layers use it too.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "core/errors/kinds.h"
#include "core/result.h"

namespace tessarix {

// `text` with the system's message for `err` as its cause.
inline Error system_error(std::string text, int err) {
  return Error(std::move(text)).because(std::strerror(err)).with_kind(system_kind(err));
}
// The system's message for `err` alone.
inline Error system_error(int err) { return Error(std::strerror(err)).with_kind(system_kind(err)); }
// `text` directly followed by the system's message, as one text
// ("读取文件失败：No such file or directory").
inline Error system_failure_text(std::string_view text, int err) {
  return Error(std::string(text) + std::strerror(err)).with_kind(system_kind(err));
}

// The kind of `ec`: its number when it is the operating system's (or the
// standard library's generic) category, otherwise 0.
inline int system_kind(const std::error_code& ec) {
  const bool numbered = ec.category() == std::generic_category() || ec.category() == std::system_category();
  return numbered ? system_kind(ec.value()) : 0;
}
// `ec`'s message alone.
inline Error system_error(const std::error_code& ec) { return Error(ec.message()).with_kind(system_kind(ec)); }
// `text` with `ec`'s message as its cause.
inline Error system_error(std::string text, const std::error_code& ec) {
  return Error(std::move(text)).because(ec.message()).with_kind(system_kind(ec));
}

// The error number an error carries, or 0.
inline int system_error_number(const Error& error) {
  return kind_in(error.kind(), kSystemKindBase) ? error.kind() - kSystemKindBase : 0;
}

}  // namespace tessarix
