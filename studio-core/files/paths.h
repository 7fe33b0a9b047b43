// Folder comparisons of the studio. Two paths are the same folder when their
// components are equal: repeated and trailing "/" and "." components do not
// count, every other component compares byte for byte. Only "/" separates.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarix::studio {

namespace fs = std::filesystem;

// "/" for an absolute path, then its names.
std::vector<std::string> path_components(std::string_view path);
bool same_path(const fs::path& a, const fs::path& b);
// Component order; sorts sets of folders.
bool path_less(const fs::path& a, const fs::path& b);
// The text of `path` below `base`, without leading or trailing separators
// (empty when both are the same folder), compared component by component.
std::optional<std::string> path_rest(const fs::path& path, const fs::path& base);
// Like path_rest, but also compares the canonical forms when the texts
// differ: first the canonical base, then both canonical.
std::optional<std::string> path_relative_to(const fs::path& path, const fs::path& base);
// `inner` is `outer` or lies below it (components).
bool path_within(const fs::path& inner, const fs::path& outer);
// Non-empty, no NUL, ":" or "\", and "/"-separated parts that are all
// non-empty and neither "." nor "..": a name that stays inside the folder it
// is joined to.
bool is_safe_relative_path(std::string_view path);
// A rest made only of ordinary names (no "..", no empty remainder).
bool plain_relative(std::string_view rest);
// One ordinary file name: not empty, not "." or "..", no "/".
bool plain_name(std::string_view name);

// The last name of a "/"-separated path; empty when it ends in the root.
std::string final_component(std::string_view name);
// The name's extension and stem by the path rules: "..", names without a
// dot and names whose only dot leads have no extension.
std::optional<std::string> name_extension(std::string_view name);

// Well-formed UTF-8: the paths and names that can be stored as text.
bool valid_utf8(std::string_view text);
// Bytes of the UTF-8 sequence starting at `i`; 0 when it is not one.
size_t utf8_length(std::string_view text, size_t i);

// A directory entry that is neither a folder nor a symbolic link.
bool is_plain_file(const fs::path& path);
// Lexical canonical form: absolute, "." and ".." folded, links resolved.
std::optional<fs::path> canonical_path(const fs::path& path);

// A set of folders under path equality, kept in component order.
class PathSet {
 public:
  void insert(const fs::path& p);
  void erase(const fs::path& p);
  bool contains(const fs::path& p) const;
  const std::vector<fs::path>& items() const { return items_; }

 private:
  std::vector<fs::path> items_;
};

}  // namespace tessarix::studio
