/*
 * Carries out the session, terminal and workspace tools for one tool call. The handlers that touch
 * files obtain the session's workspace, creating it if needed, and list, read and write then turn
 * the requested path into a resolved one that must lie inside it. Failures come back as error
 * results, often with the system's cause chained on. Writing waits for the owner's approval, so
 * its path is checked before the question and again after it, and the opened descriptor is checked
 * before content goes in.
 */
#include "src/studio_agent/workspace_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors/owner_text.h"
#include "core/fs/atomic_write.h"
#include "src/studio_agent/command.h"
#include "src/studio_agent/terminal.h"
#include "src/studio_agent/text.h"
#include "src/studio_agent/worker_tools.h"
#include "src/studio_agent/workspace.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio_agent {
namespace fs = std::filesystem;

namespace {


Result<fs::path> session_workspace(ToolInvocation& t) {
  return ensure_session_workspace(t.turn.studio->data_dir(), t.turn.session());
}

// The confined path with every link of its existing part resolved; it must
// still lie inside the workspace.
Result<fs::path> resolve_inside(const fs::path& workspace, std::string_view requested) {
  TX_ASSIGN_OR_RETURN(fs::path confined, confine_workspace_path(workspace, requested));
  std::error_code ec;
  // weakly_canonical accepts a tail that does not exist yet, which lets a write name a new file
  // such as new/sub/a.txt. The inside check has to follow it, since a path that looks confined as
  // text can still lead out through a link.
  fs::path resolved = fs::weakly_canonical(confined, ec);
  if (ec == std::errc::too_many_symbolic_link_levels) return Error(std::string(kTextPathLinkLoop));
  if (ec) return system_error(ec);
  if (!studio::path_within(resolved, workspace)) return Error(std::string(kTextPathEscapes));
  return resolved;
}

// A path to write: absent, or a regular file. The resolved path is still
// a link only when that link leads nowhere or round in a loop.
Status writable_target(const fs::path& file) {
  struct stat st {};
  // A failed lstat counts as absent; if the cause was something else and persists, creating or
  // opening the file later runs into it.
  if (::lstat(file.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return Error(std::string(kTextWriteThroughLink));
  if (!S_ISREG(st.st_mode)) return Error(std::string(kTextWriteRegularOnly));
  return {};
}

}  // namespace

Result<json::Value> agent_session_info_tool(ToolInvocation& t) {
  return json::Value{{"session_id", t.turn.session()}, {"plugins", t.turn.plugins}, {"events", t.turn.events().size()}};
}

Result<json::Value> terminal_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(std::string command, json_require_str(t.args, "command"));
  TX_ASSIGN_OR_RETURN(fs::path workspace, session_workspace(t));
  // The command runs in the form the check returns, not as typed: "  wc -l README.txt " becomes
  // "wc -l README.txt".
  TX_ASSIGN_OR_RETURN(std::string checked, check_terminal_command(command));
  // The job captures copies, so it holds no reference to this call's locals, whenever it runs.
  return race_cancelled<json::Value>(t.turn.studio->threads, t.turn.cancel(),
                                     [workspace, checked] { return run_terminal_command(workspace, checked); });
}

Result<json::Value> workspace_list_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(fs::path workspace, session_workspace(t));
  const json::Value& p = action_arg(t.args, "path");
  // A path that is absent or not a string, such as 3, lists the workspace itself instead of
  // failing.
  TX_ASSIGN_OR_RETURN(fs::path dir, resolve_inside(workspace, p.is_string() ? p.get_ref<const std::string&>() : ""));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(std::string(kTextCannotListDir)).because(system_error(ec));
  std::vector<json::Value> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return system_error(ec);
    struct stat st {};
    // lstat describes a link, not its target: a link to a folder is listed with is_dir false and
    // the link's own size. An entry that vanishes after being enumerated fails the whole listing.
    if (::lstat(it->path().c_str(), &st) != 0) return system_error(errno);
    entries.push_back(json::Value{{"name", json::to_utf8_lossy(it->path().filename().native())},
                                  {"is_dir", S_ISDIR(st.st_mode)},
                                  {"bytes", static_cast<std::uint64_t>(st.st_size)}});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it had
  // finished. Without this check a partial listing would be returned as a complete one.
  if (ec) return system_error(ec);
  // Byte order puts capitals before lower case, so README.txt precedes notes. Names that become
  // equal after the lossy conversion keep the order they were read in.
  std::stable_sort(entries.begin(), entries.end(), [](const json::Value& a, const json::Value& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  json::Value list = json::Value::array();
  for (auto& e : entries) list.push_back(std::move(e));
  return json::Value{{"workspace", workspace.string()}, {"entries", std::move(list)}};
}

Result<json::Value> workspace_read_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(fs::path workspace, session_workspace(t));
  TX_ASSIGN_OR_RETURN(std::string path, json_require_str(t.args, "path"));
  TX_ASSIGN_OR_RETURN(fs::path file, resolve_inside(workspace, path));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return Error(std::string(kTextCannotReadFile)).because(system_error(errno));
  if (!S_ISREG(st.st_mode)) return Error(std::string(kTextRegularFileOnly));
  // Read no further than the limit, whatever the file has grown to.
  auto bytes = read_bounded(file, kTerminalFileLimit, kTextReadOver256k);
  // read_bounded is handed the limit message to fail with, and that error is recognised here by
  // its text. It goes back as it is, while other failures are wrapped as causes of a general read
  // error.
  if (!bytes.ok() && bytes.error().text() != kTextReadOver256k)
    return Error(std::string(kTextCannotReadFile)).because(std::move(bytes).error());
  if (!bytes.ok()) return std::move(bytes).error();
  // bytes counts what was read, before invalid sequences are replaced, so it can differ from the
  // length of content.
  return json::Value{{"path", path}, {"bytes", bytes->size()}, {"content", json::to_utf8_lossy(*bytes)}};
}

Result<json::Value> workspace_write_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(fs::path workspace, session_workspace(t));
  TX_ASSIGN_OR_RETURN(std::string path, json_require_str(t.args, "path"));
  TX_ASSIGN_OR_RETURN(std::string content, json_require_str(t.args, "content"));
  TX_ASSIGN_OR_RETURN(fs::path file, resolve_inside(workspace, path));
  if (t.permission == SessionPermission::chat || t.permission == SessionPermission::read_only)
    return Error(std::string(kTextWriteForbidden));
  // A path such as "." resolves to the workspace folder, which can be listed but not written.
  if (file == workspace) return Error(std::string(kTextRegularFileOnly));
  // What cannot be written is refused before the owner is asked.
  TX_TRY(writable_target(file));
  // The card shows the preview and lets the owner read the whole text.
  TX_TRY(t.approve(json::Value{
      {"path", path}, {"bytes", content.size()}, {"preview", first_chars(content, 240)}, {"content", content}}));

  // Resolved again after the wait: the owner may have taken minutes.
  TX_ASSIGN_OR_RETURN(file, resolve_inside(workspace, path));
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return system_error(ec);
  // The parent exists by now, so it can be resolved in full, including links that appeared since
  // the path was last checked.
  fs::path parent = fs::canonical(file.parent_path(), ec);
  if (ec) return system_error(ec);
  if (!studio::path_within(parent, workspace)) return Error(std::string(kTextPathEscapes));
  // O_NOFOLLOW: a link put there meanwhile is refused, not written through.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0 && errno == ELOOP) return Error(std::string(kTextWriteThroughLink));
  if (fd < 0) return Error(std::string(kTextWriteFailed)).because(system_error(errno));
  struct stat st {};
  // Asks the descriptor, not the path, so the answer concerns the file actually opened even if the
  // name was replaced since. O_NONBLOCK keeps the open from waiting on a pipe with no reader.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(std::string(kTextRegularFileOnly));
  }
  if (int err = tessarix::fs::write_fully(fd, content)) {
    ::close(fd);
    return Error(std::string(kTextWriteFailed)).because(system_error(err));
  }
  // Some file systems report a failed write only at close, so success is claimed after it.
  if (::close(fd) != 0) return Error(std::string(kTextWriteFailed)).because(system_error(errno));
  return json::Value{{"written", path}, {"bytes", content.size()}};
}

}  // namespace tessarix::studio_agent
