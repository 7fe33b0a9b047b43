// Pieces of JSON's text grammar that the tokenizer and the sorted writer
// share, so both take exactly the same texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessarix::json::detail {

// The byte a one-letter escape stands for (the letter after the
// backslash); 0 for `u`, which takes hex digits, and for anything else.
inline char simple_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// A number's grammar from text[at] (a '-' or a digit). `end` is where the
// number ends, or where the fault was found; `fault_ahead` means the fault
// lies at the byte after `end` rather than at the one before it.
struct NumberScan {
  enum class Fault { none, invalid, eof };
  std::size_t end = 0;
  bool integral = true;
  Fault fault = Fault::none;
  bool fault_ahead = false;
};

inline NumberScan scan_number_text(std::string_view text, std::size_t at) {
  auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  NumberScan r;
  auto fail = [&](NumberScan::Fault f, bool ahead) {
    r.end = at;
    r.fault = f;
    r.fault_ahead = ahead;
    return r;
  };
  if (text[at] == '-') ++at;
  if (at >= text.size()) return fail(NumberScan::Fault::invalid, false);
  const char c = text[at++];
  if (c == '0') {
    if (digit(at)) return fail(NumberScan::Fault::invalid, true);
  } else if (c >= '0' && c <= '9') {
    while (digit(at)) ++at;
  } else {
    return fail(NumberScan::Fault::invalid, false);
  }
  if (at < text.size() && text[at] == '.') {
    r.integral = false;
    ++at;
    if (at >= text.size()) return fail(NumberScan::Fault::eof, true);
    if (!digit(at)) return fail(NumberScan::Fault::invalid, true);
    while (digit(at)) ++at;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    r.integral = false;
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (at >= text.size()) return fail(NumberScan::Fault::eof, false);
    if (!digit(at++)) return fail(NumberScan::Fault::invalid, false);
    while (digit(at)) ++at;
  }
  r.end = at;
  return r;
}

}  // namespace tessarix::json::detail
