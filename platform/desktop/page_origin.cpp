/*
 * Splits an address into scheme and authority and decides from those parts alone whether it is the
 * application's page, a web address or neither. An address that split cannot take apart matches no
 * rule and so ends in refusal.
 */
#include "platform/desktop/page_origin.h"

#include <cctype>

namespace tessarix::platform::desktop {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// authority is a view into the caller's string and must not outlive it.
struct Parts {
  std::string scheme;
  std::string_view authority;  // between "//" and the path, as written
  bool hierarchical = false;
};

Parts split(std::string_view uri) {
  Parts p;
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return p;
  for (char c : uri.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return p;
  p.scheme = lower(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return p;
  rest.remove_prefix(2);
  p.hierarchical = true;
  p.authority = rest.substr(0, rest.find_first_of("/?#"));
  return p;
}

}  // namespace

bool is_app_page(std::string_view uri) {
  Parts p = split(uri);
  return p.hierarchical && p.scheme == kAppScheme && lower(p.authority) == "localhost";
}

bool is_app_origin(std::string_view origin) { return lower(origin) == kAppOrigin; }

Navigation decide_navigation(std::string_view uri, bool user_gesture) {
  if (is_app_page(uri)) return Navigation::kAllow;
  Parts p = split(uri);
  bool web = p.hierarchical && (p.scheme == "http" || p.scheme == "https") && !p.authority.empty();
  return web && user_gesture ? Navigation::kOpenExternally : Navigation::kRefuse;
}

std::string app_page_pattern() { return std::string(kAppOrigin) + "/*"; }

}  // namespace tessarix::platform::desktop
