// The outside coding-assistant programs (Codex, TRAE, WorkBuddy): finding
// them on disk, starting them with a cleaned environment, and probing
// whether each is installed and signed in.
//
// Finding, as this system lays programs out: the names are tried without
// any ending ("codex"; "traecli"; "codebuddy", then "cbc"), and a match is
// a regular file this user may execute. The folders, in order: every
// absolute entry of PATH (split at ":"; relative and empty entries are
// skipped), then under HOME ".local/bin", ".cargo/bin", ".trae/bin",
// ".traecli/bin" and "bin", then npm's global bin: "$NPM_CONFIG_PREFIX/bin"
// when that is set, and "~/.npm-global/bin". The search is folder-major:
// every name is tried in one folder before the next folder.
//
// A vendor's desktop application without its command line ("cli_required")
// is told by "<root>/<Name>/<Name>" being a regular file, the roots being
// "~/Applications", "~/.local/opt" and "/opt".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/process/process.h"
#include "src/studio_agent/values.h"

namespace tessarix::studio_agent {

// The environment as the finder reads it, at every call.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

// How long each use of an outside program may take; process-wide so that
// tests can shorten them.
struct ExternalTimes {
  std::chrono::milliseconds probe{6000};
  std::chrono::milliseconds model_query{18000};
  std::chrono::milliseconds turn{180000};
};
ExternalTimes& external_times();

// Folders searched, in order (see above).
std::vector<std::filesystem::path> cli_search_dirs(const EnvLookup& env);
std::optional<std::filesystem::path> resolve_cli_path(ExternalKind kind, const EnvLookup& env = process_env());

// The child's start for a found program, with no arguments, working folder
// or streams chosen yet: the environment of the desktop less the variables
// of an enclosing assistant session, and a search path that also holds the
// program's own folder (a script installed beside its interpreter, as npm
// and node version managers lay them out, finds it). An entry holding ":"
// cannot be written into a search path: PATH is then left as inherited.
// The started child leads its own process group, ended whole when its
// handle is let go of.
platform::ProcessOptions clean_cli_env(const std::filesystem::path& program, const EnvLookup& env = process_env());

// The variables removed from every outside program's environment.
inline constexpr std::string_view kRemovedCliVariables[] = {"CODEX_THREAD_ID", "CODEX_SESSION_ID",
                                                            "CODEBUDDY_IS_SANDBOX", "CODEBUDDY_SKIP_PERMISSIONS"};

// The probe's verdict: absent means ready.
enum class SignIn { sign_in, unavailable };
std::optional<SignIn> probe_cli_login(ExternalKind kind, const std::filesystem::path& program,
                                     const EnvLookup& env = process_env());

std::string cli_missing_message(ExternalKind kind);
// The program's path when it is found and signed in, else "请先安装 {} 官方命令行",
// "请先登录 {} 官方命令行" or "{} 官方命令行暂不可用".
Result<std::filesystem::path> probe_external_status(ExternalKind kind, const EnvLookup& env = process_env());

struct ExternalStatusEntry {
  std::string label;
  std::string_view status;  // available, sign_in, unavailable, cli_required, not_installed
  ExternalKind kind;
};
ExternalStatusEntry probe_external_cli(ExternalKind kind, const EnvLookup& env = process_env());

// The `external_status` action: the three probes at once, answered in kind
// order as {id, label, status}.
json::Value external_status_json(const EnvLookup& env = process_env());

}  // namespace tessarix::studio_agent
