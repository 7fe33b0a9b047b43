// What the owner reads when a transfer or the operating system
// fails: a Chinese description of the failure first, the technical cause
// after it. The descriptions come from the error's kind, never from parsing
// its (English) text, so one table serves every caller.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/system_error.h"
#include "core/result.h"

namespace tessarix {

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

// What a command's caller reads of `error`: its text when that is already
// the owner's words (it starts with one of theirs), otherwise the
// description of its kind before it ("磁盘空间已满：write …: No space left on
// device"); a text of no known kind stays as it is.
std::string owner_reply_text(const Error& error);

// The same, as an error whose text is that sentence and whose kind is kept.
Error owner_error(std::string_view fixed, const Error& error);

}  // namespace tessarix
