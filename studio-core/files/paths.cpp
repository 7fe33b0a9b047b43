/*
 * Paths are compared as text, component by component: one splitter turns a path into spans, and
 * equality, order, containment and remainder are all built on it. These need no disk access;
 * path_relative_to goes to the disk only when the texts do not match. PathSet keeps a sorted
 * vector on top of the same equality and order, which must agree for its entries to stay unique
 * and sorted.
 */
#include "studio-core/files/paths.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "core/json/value.h"
#include "core/text/text.h"

namespace tessarix::studio {
namespace {

struct Span {
  std::string_view name;
  size_t begin;
  size_t end;
};

// Keeps ".." as a name, since folding it by text would be wrong across a link. "/a//b/./" gives
// "/" at 0..1, "a" at 1..2 and "b" at 4..5. The names are views into `path`, which must outlive
// them.
std::vector<Span> spans(std::string_view path) {
  std::vector<Span> out;
  if (!path.empty() && path[0] == '/') out.push_back({"/", 0, 1});
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view name = path.substr(start, i - start);
    if (!name.empty() && name != ".") out.push_back({name, start, i});
  }
  return out;
}

std::optional<std::string> rest_of(std::string_view path, std::string_view base) {
  auto p = spans(path);
  auto b = spans(base);
  if (b.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i].name != b[i].name) return std::nullopt;
  if (b.size() == p.size()) return std::string();
  // Cut from the original text, so inner separators stay: "/m//a/./b/" below "/m" gives "a/./b".
  return std::string(path.substr(p[b.size()].begin, p.back().end - p[b.size()].begin));
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& s : spans(path)) out.emplace_back(s.name);
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return path_components(a.native()) == path_components(b.native());
}

// Puts "/a/b" before "/a-b", which plain byte order would reverse, so a folder stays next to what
// lies below it.
bool path_less(const fs::path& a, const fs::path& b) {
  return path_components(a.native()) < path_components(b.native());
}

std::optional<std::string> path_rest(const fs::path& path, const fs::path& base) {
  return rest_of(path.native(), base.native());
}

std::optional<std::string> path_relative_to(const fs::path& path, const fs::path& base) {
  if (auto r = path_rest(path, base)) return r;
  // Canonical forms need existing entries, so a `path` that is not there can still match through
  // the base alone.
  auto cb = canonical_path(base);
  if (!cb) return std::nullopt;
  if (auto r = path_rest(path, *cb)) return r;
  auto cp = canonical_path(path);
  if (!cp) return std::nullopt;
  return path_rest(*cp, *cb);
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  return path_rest(inner, outer).has_value();
}

bool is_safe_relative_path(std::string_view path) {
  // The length 3 is given because the literal would otherwise end at its NUL.
  if (path.empty() || path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  for (std::string_view part : text::split(path, "/"))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

bool plain_relative(std::string_view rest) {
  if (rest.empty() || rest[0] == '/') return false;
  for (const auto& s : spans(rest))
    if (s.name == "..") return false;
  return !spans(rest).empty();
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string final_component(std::string_view name) {
  auto parts = path_components(name);
  if (parts.empty() || parts.back() == "/") return {};
  return parts.back();
}

std::optional<std::string> name_extension(std::string_view name) {
  std::string file = final_component(name);
  if (file.empty() || file == "..") return std::nullopt;
  auto dot = file.rfind('.');
  // ".png" has none, "a.tar.gz" gives "gz", and "a." gives an empty extension, not none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return file.substr(dot + 1);
}

size_t utf8_length(std::string_view s, size_t i) {
  // `i` must be below the size of `s`.
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  return json::utf8_sequence_length(s, i);
}

bool valid_utf8(std::string_view s) { return json::is_utf8(s); }

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at a link itself, not at its target.
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() == fs::file_type::regular;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

void PathSet::insert(const fs::path& p) {
  // An equal folder keeps the spelling it was first inserted with.
  if (contains(p)) return;
  auto at = std::lower_bound(items_.begin(), items_.end(), p, path_less);
  items_.insert(at, p);
}

void PathSet::erase(const fs::path& p) {
  std::erase_if(items_, [&](const fs::path& q) { return same_path(p, q); });
}

bool PathSet::contains(const fs::path& p) const {
  return std::any_of(items_.begin(), items_.end(), [&](const fs::path& q) { return same_path(p, q); });
}

}  // namespace tessarix::studio
