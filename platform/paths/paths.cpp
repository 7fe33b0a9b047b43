/*
 * Answers each path question from a process-wide override first, then from the environment or the
 * system. The getters and setters share one mutex-guarded store of optional paths, where
 * std::nullopt means the normal lookup applies. installation_dir has no override of its own and
 * follows the executable's.
 */
#include "platform/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/errors/system_error.h"

namespace tessarix::platform {

namespace {

struct Overrides {
  std::mutex mu;
  std::optional<std::filesystem::path> exe, app_data, config;
};

// Built on first use, so a setter that runs during another file's static initialization still
// finds it ready.
Overrides& overrides() {
  static Overrides o;
  return o;
}

// Returns a copy made under the lock, so the caller's value stays good if another thread changes
// the override right after.
std::optional<std::filesystem::path> get(std::optional<std::filesystem::path> Overrides::*field) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  return o.*field;
}

void set(std::optional<std::filesystem::path> Overrides::*field, std::optional<std::filesystem::path> v) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  o.*field = std::move(v);
}

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
  // Services started without HOME still have a password-database entry.
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The found entry's strings live in this buffer, so the path must be built before returning. An
  // entry too large for it makes getpwuid_r fail and ends in the error below.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return Error("the user's home directory is unknown");
}

// XDG base directories: a relative value is invalid and ignored.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  // The home folder is looked up only here, so an absolute XDG value works even when no home is
  // known.
  TX_ASSIGN_OR_RETURN(auto home, home_dir());
  return home / fallback;
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  if (auto o = get(&Overrides::exe)) return *o;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("the running program's path is unknown").because(tessarix::system_error(ec));
  return p;
}

Result<std::filesystem::path> installation_dir() {
  TX_ASSIGN_OR_RETURN(auto exe, executable_path());
  auto dir = exe.parent_path();
  // An override without a slash gets here: the parent of "tessarix" is an empty path.
  if (dir.empty()) return Error("the running program's path has no directory");
  return dir;
}

Result<std::filesystem::path> local_app_data_dir() {
  if (auto o = get(&Overrides::app_data)) return *o;
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> user_config_dir() {
  if (auto o = get(&Overrides::config)) return *o;
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

void set_executable_path_override(std::optional<std::filesystem::path> path) { set(&Overrides::exe, std::move(path)); }
void set_local_app_data_dir_override(std::optional<std::filesystem::path> path) {
  set(&Overrides::app_data, std::move(path));
}
void set_user_config_dir_override(std::optional<std::filesystem::path> path) {
  set(&Overrides::config, std::move(path));
}

Result<std::filesystem::path> open_file_path(int fd) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return Error("cannot tell the path of an open file: " + ec.message()).with_kind(tessarix::system_kind(ec));
  return path;
}

}  // namespace tessarix::platform
