// Small text helpers shared by the agent's modules.
#pragma once

#include <cctype>
#include <string>

#include "core/text/text.h"

namespace tessarix::agent {

inline std::string trim(const std::string& s) { return std::string(text::trim(s)); }

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// At most `limit` bytes of `s`, cut at a character boundary and marked with
// "…" when something was left out.
inline std::string cap_text(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit >= 3 ? limit - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  return s.substr(0, cut) + "\xE2\x80\xA6";
}

}  // namespace tessarix::agent
