// What the owner reads when a transfer or the operating system
// fails: a Chinese description of the failure first, the technical cause
// after it. The descriptions come from the error's kind, never from parsing
// its (English) text, so one table serves every caller.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tessarix {

// Kinds of the failures this module names beside the HTTP client's
// (core/http/client.h keeps 0x10000 and 0x20000): an operating-system error
// number.
inline constexpr int kSystemKindBase = 0x30000;

// `text` with the system's message for `err` as its cause, marked with the
// error number so owner_text can name it.
Error system_error(std::string text, int err);
// The system's message for `err` alone, marked the same way.
Error system_error(int err);
// The error number a system_error carries, or 0.
int system_error_number(const Error& error);

// The Chinese description of `error`'s kind ("无法连接服务器，请检查网络连接和服务地址"),
// or "" when its kind is none this module names.
std::string describe_failure(const Error& error);

// The description followed by "：", or "" when there is none: what goes
// between a fixed text and the error's own text.
std::string described_prefix(const Error& error);

// `fixed` (a fixed text that ends in "：", or "") followed by the description
// and then the error's own chain: "连接平台考题服务失败：无法连接服务器……：could not
// connect: GET https://…". An error of no known kind keeps its chain alone.
std::string owner_text(std::string_view fixed, const Error& error);

// The same, as an error whose text is that sentence and whose kind is kept.
Error owner_error(std::string_view fixed, const Error& error);

}  // namespace tessarix
