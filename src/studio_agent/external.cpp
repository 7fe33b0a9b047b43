/*
 * Locates the assistants' command lines, prepares their environment and works out whether they are
 * ready to use. The folder list feeds resolve_cli_path, whose result goes to probe_cli_login;
 * probe_external_status turns that verdict into a path or an error text, and probe_external_cli
 * into a status word. Lookups go through the EnvLookup passed in, so a caller can replace the
 * environment that is searched.
 */
#include "src/studio_agent/external.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <future>
#include <system_error>

#include "core/json/value.h"
#include "core/text/text.h"

namespace tessarix::studio_agent {
namespace fs = std::filesystem;

namespace {

// The order is a preference within one folder: codebuddy is taken before cbc.
std::vector<std::string_view> program_names(ExternalKind kind) {
  switch (kind) {
    case ExternalKind::codex: return {"codex"};
    case ExternalKind::trae: return {"traecli"};
    case ExternalKind::work_buddy: return {"codebuddy", "cbc"};
  }
  return {};
}

std::vector<std::string_view> desktop_app_names(ExternalKind kind) {
  switch (kind) {
    case ExternalKind::codex: return {"Codex", "ChatGPT"};
    case ExternalKind::trae: return {"TRAE", "TRAE CN", "TraeWork"};
    case ExternalKind::work_buddy: return {"WorkBuddy"};
  }
  return {};
}

// For work_buddy the probe only shows that the program runs, so its sign-in state is not learned
// here.
std::vector<std::string> probe_args(ExternalKind kind) {
  if (kind == ExternalKind::work_buddy) return {"--version"};
  return {"login", "status"};
}

// The error_code form makes an unreadable path count as no match instead of throwing. Symbolic
// links are followed, so a link to a regular file passes.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Entries are returned as they stand, empty and relative ones included, because clean_cli_env
// joins them again; resolve_cli_path does the filtering.
std::vector<std::string> path_entries(const EnvLookup& env) {
  std::vector<std::string> out;
  auto value = env("PATH");
  if (!value) return out;
  for (std::string_view entry : text::split(*value, ":")) out.emplace_back(entry);
  return out;
}

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD),
// by the C.UTF-8 locale's case table, whatever the program's locale.
std::string lower_unicode(std::string_view text) {
  // Made once and kept for the life of the process. Initialization of a local static is
  // thread-safe, which matters because probes run at the same time. If the locale cannot be made,
  // only ASCII letters are lowered.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // From here on the sequences are well formed, so the reads of later bytes below stay inside the
  // string.
  std::string valid = json::to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t n = json::utf8_sequence_length(valid, i);
    if (n == 0) n = 1;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(valid[i + k]); };
    // Joins the payload bits of the sequence into one code point: the bytes C3 89 give (3 << 6) |
    // 9 = 0xC9.
    char32_t c = n == 1 ? b(0)
                 : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                 : n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                          : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    i += n;
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      continue;
    }
    if (utf8) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

}  // namespace

EnvLookup process_env() {
  // Unset gives nothing, while set but empty gives an empty string; callers that need a folder
  // test for both.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

ExternalTimes& external_times() {
  static ExternalTimes times;
  return times;
}

std::vector<fs::path> cli_search_dirs(const EnvLookup& env) {
  std::vector<fs::path> dirs;
  for (auto& entry : path_entries(env)) dirs.emplace_back(entry);
  if (auto home = env("HOME"); home && !home->empty()) {
    for (const char* sub : {".local/bin", ".cargo/bin", ".trae/bin", ".traecli/bin", "bin"})
      dirs.push_back(fs::path(*home) / sub);
  }
  // A configured npm prefix comes before the usual folder, which is searched even when the prefix
  // is set.
  if (auto prefix = env("NPM_CONFIG_PREFIX"); prefix && !prefix->empty()) dirs.push_back(fs::path(*prefix) / "bin");
  if (auto home = env("HOME"); home && !home->empty()) dirs.push_back(fs::path(*home) / ".npm-global/bin");
  return dirs;
}

std::optional<fs::path> resolve_cli_path(ExternalKind kind, const EnvLookup& env) {
  for (const fs::path& dir : cli_search_dirs(env)) {
    // A relative entry would depend on the current working folder.
    if (!dir.is_absolute()) continue;
    for (auto name : program_names(kind)) {
      fs::path candidate = dir / std::string(name);
      // Folders can carry the execute permission too, hence the second test.
      if (platform::is_executable_file(candidate) && is_regular(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

platform::ProcessOptions clean_cli_env(const fs::path& program, const EnvLookup& env) {
  platform::ProcessOptions o;
  o.program = program;
  std::vector<std::string> entries = path_entries(env);
  // Added last, so inherited folders win: with PATH "/usr/bin" and the program in "/opt/tool", the
  // child gets "/usr/bin:/opt/tool".
  entries.push_back(program.parent_path().string());
  bool joinable = true;
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) joinable = false;
    if (i) joined += ':';
    joined += entries[i];
  }
  if (joinable) o.env_set.emplace_back("PATH", joined);
  for (auto name : kRemovedCliVariables) o.env_unset.emplace_back(name);
  return o;
}

std::optional<SignIn> probe_cli_login(ExternalKind kind, const fs::path& program, const EnvLookup& env) {
  platform::ProcessOptions o = clean_cli_env(program, env);
  o.args = probe_args(kind);
  // With no input to read, a program that prompts meets end of file instead of waiting for an
  // answer.
  o.in = platform::Stdio::null();
  platform::RunLimits limits;
  limits.timeout = external_times().probe;
  auto run = platform::run_process(o, limits);
  // A failed start, a timeout or a missing exit status says nothing about the login, so it is not
  // reported as signed out.
  if (!run.ok() || run->timed_out || !run->status) return SignIn::unavailable;
  const bool zero = run->status->success();
  if (kind == ExternalKind::work_buddy) return zero ? std::nullopt : std::optional(SignIn::unavailable);
  if (!zero) return SignIn::sign_in;
  // An exit code of zero is not enough, since the program may succeed in reporting that nobody is
  // signed in. Lowering first lets "Not logged in" match.
  std::string text = lower_unicode(run->out);
  for (std::string_view signed_out : {"not logged in", "not authenticated", "未登录"})
    if (text.find(signed_out) != std::string::npos) return SignIn::sign_in;
  return std::nullopt;
}

std::string cli_missing_message(ExternalKind kind) {
  return "请先安装 " + std::string(external_kind_label(kind)) + " 官方命令行";
}

Result<fs::path> probe_external_status(ExternalKind kind, const EnvLookup& env) {
  auto program = resolve_cli_path(kind, env);
  if (!program) return Error(cli_missing_message(kind));
  auto state = probe_cli_login(kind, *program, env);
  const std::string label(external_kind_label(kind));
  if (!state) return *program;
  if (*state == SignIn::sign_in) return Error("请先登录 " + label + " 官方命令行");
  return Error(label + " 官方命令行暂不可用");
}

ExternalStatusEntry probe_external_cli(ExternalKind kind, const EnvLookup& env) {
  // The status stays "not_installed" unless one of the searches below finds something.
  ExternalStatusEntry entry{std::string(external_kind_label(kind)), "not_installed", kind};
  if (auto program = resolve_cli_path(kind, env)) {
    auto state = probe_cli_login(kind, *program, env);
    entry.status = !state ? "available" : *state == SignIn::sign_in ? "sign_in" : "unavailable";
    return entry;
  }
  std::vector<fs::path> roots;
  if (auto home = env("HOME"); home && !home->empty()) {
    roots.push_back(fs::path(*home) / "Applications");
    roots.push_back(fs::path(*home) / ".local/opt");
  }
  roots.emplace_back("/opt");
  for (const fs::path& root : roots)
    for (auto name : desktop_app_names(kind))
      if (is_regular(root / std::string(name) / std::string(name))) {
        entry.status = "cli_required";
        return entry;
      }
  return entry;
}

json::Value external_status_json(const EnvLookup& env) {
  std::vector<std::future<ExternalStatusEntry>> probes;
  // The threads share env by reference. That holds because each future is waited for before this
  // function returns, but the lookup must bear calls from several threads at once.
  for (ExternalKind kind : kExternalKinds)
    probes.push_back(std::async(std::launch::async, [kind, &env] { return probe_external_cli(kind, env); }));
  json::Value out = json::Value::array();
  // Results are collected in launch order, whichever probe ends first. The wait is about that of
  // the slowest probe, not the sum.
  for (auto& probe : probes) {
    ExternalStatusEntry e = probe.get();
    out.push_back(json::Value{{"id", external_kind_to_json(e.kind)}, {"label", e.label}, {"status", e.status}});
  }
  return out;
}

}  // namespace tessarix::studio_agent
