/*
 * Answers a few fixed commands with file system calls and wraps the text in a shell-like result. A
 * command passes check_terminal_command first; run_terminal_command then compares its text as it
 * stands. Paths are treated in two ways: confine_workspace_path only joins names, while cat and wc
 * resolve links and then test that the target is still inside the workspace.
 */
#include "src/studio_agent/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors/owner_text.h"
#include "core/fs/read_file.h"
#include "src/studio_agent/text.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio_agent {
namespace fs = std::filesystem;

namespace {


// Windows rules: both slashes separate components.
std::vector<std::string_view> split_components(std::string_view path) {
  // Empty pieces are dropped, so "a//b\c" gives a, b and c. The views point into the caller's text
  // and must not outlive it.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The index runs one past the end so that the last component is closed by the same branch;
  // testing the size first keeps path[i] in range.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A drive ("C:") or a stream name would change what the name means there.
bool has_prefix(std::string_view component) { return component.find(':') != std::string_view::npos; }

bool control_or_shell(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080 to U+009F are control characters too, written in UTF-8 as C2 followed by 80 to 9F.
    // Other bytes above 7F pass, so Chinese file names work.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
    if (std::string_view(";&|`$<>").find(static_cast<char>(b)) != std::string_view::npos) return true;
  }
  return false;
}

// The exit code is fixed at 0 because a command that fails returns an Error and never gets here.
json::Value terminal_result(const std::string& command, std::string stdout_text) {
  return json::Value{{"command", command},
                     {"exit_code", 0},
                     {"sandbox", std::string(kTerminalSandbox)},
                     {"stderr", ""},
                     {"stdout", std::move(stdout_text)}};
}

Result<std::string> list_workspace(const fs::path& workspace) {
  std::error_code ec;
  fs::directory_iterator it(workspace, ec);
  if (ec) return system_error(ec);
  std::vector<std::string> names;
  std::size_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return system_error(ec);
    std::string name = json::to_utf8_lossy(it->path().filename().native());
    if (name.starts_with('.')) continue;
    // Counts the newline with the name, so the total equals the length of the finished listing and
    // the limit stops the loop early.
    total += name.size() + 1;
    if (total > kTerminalOutputLimit) return Error(std::string(kTextListingTooLong));
    names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop; this test
  // is what tells an error from a complete listing.
  if (ec) return system_error(ec);
  // Directory order is unspecified; sorting makes the listing repeatable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

// A file argument names a file below the workspace by plain names only.
bool plain_relative(std::string_view arg) {
  if (arg.empty() || arg.starts_with('-')) return false;
  if (arg.starts_with('/') || arg.starts_with('\\')) return false;
  for (auto c : split_components(arg))
    if (c.starts_with('.') || has_prefix(c)) return false;
  return true;
}

}  // namespace

// Purely textual: "/a/./b" becomes a/b below the workspace, and "a/../b" is refused, not folded.
// Links are not resolved, so the result may still pass through one.
Result<fs::path> confine_workspace_path(const fs::path& workspace, std::string_view requested) {
  std::string_view rest = trim(requested);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty() || rest == ".") return workspace;
  if (rest.starts_with('\\')) return Error(std::string(kTextPathEscapes));
  fs::path out = workspace;
  for (auto c : split_components(rest)) {
    if (c == ".") continue;
    if (c == ".." || has_prefix(c)) return Error(std::string(kTextPathEscapes));
    out /= std::string(c);
  }
  return out;
}

Result<std::string> check_terminal_command(std::string_view command) {
  std::string_view trimmed = trim(command);
  if (trimmed.size() > 512 || control_or_shell(trimmed)) return Error(std::string(kTextSingleCommand));
  return std::string(trimmed);
}

Result<std::string> read_bounded(const fs::path& file, std::size_t limit, std::string_view too_long) {
  // The extra byte tells a full file from one that is too long: with a limit of 8192, a file of
  // 8192 bytes passes and one of 8193 fails.
  TX_ASSIGN_OR_RETURN(auto bytes, tessarix::fs::read_file_prefix(file, limit + 1));
  if (!bytes) return Error(std::string(kTextNoSuchFile));
  if (bytes->size() > limit) return Error(std::string(too_long));
  return std::move(*bytes);
}

Result<json::Value> run_terminal_command(const fs::path& workspace, const std::string& command) {
  if (command == "pwd") return terminal_result(command, workspace.string() + "\n");
  if (command == "ls") {
    TX_ASSIGN_OR_RETURN(std::string listing, list_workspace(workspace));
    return terminal_result(command, std::move(listing));
  }
  const bool cat = command.starts_with("cat ");
  const bool wc = command.starts_with("wc -l ");
  if (!cat && !wc) return Error(std::string(kTextUnsupportedCommand));
  const std::string arg(trim(std::string_view(command).substr(cat ? 4 : 6)));
  if (!plain_relative(arg)) return Error(std::string(kTextRelativeFileOnly));

  std::error_code ec;
  // Needs an existing file and follows its links, so the test below sees the real target. That
  // test compares with `workspace`, which must therefore be canonical as well.
  fs::path target = fs::canonical(workspace / arg, ec);
  if (ec) return Error(std::string(kTextNoSuchFile)).because(system_error(ec));
  struct stat st {};
  // Folders, pipes and devices are refused before the read, which could block on a pipe.
  if (!studio::path_within(target, workspace) || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error(std::string(kTextRegularFileOnly));
  if (static_cast<std::uint64_t>(st.st_size) > kTerminalFileLimit) return Error(std::string(kTextFileTooLarge));
  // The limit applies again during the read, as the file may have grown since stat. cat gets the
  // smaller limit because it returns the content; wc returns just a number.
  TX_ASSIGN_OR_RETURN(std::string bytes,
                      read_bounded(target, cat ? kTerminalOutputLimit : kTerminalFileLimit, kTextReadTooLong));
  if (cat) return terminal_result(command, json::to_utf8_lossy(bytes));
  // Counts newline characters, as wc does: "a\nb" gives 1.
  const auto lines = std::count(bytes.begin(), bytes.end(), '\n');
  return terminal_result(command, std::to_string(lines) + " " + arg + "\n");
}

}  // namespace tessarix::studio_agent
