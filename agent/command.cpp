// Subcommand choice, flag parsing and the short subcommands. The run loop
// itself lives in run.cpp.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>

#include "agent/hardware.h"
#include "agent/main.h"
#include "agent/state.h"
#include "core/errors/system_error.h"
#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/json/value.h"
#include "core/util/test_switches.h"
#include "platform/paths/paths.h"

namespace tessarix::agent {

Status run_agent(const CommandLine& cl);  // run.cpp

namespace {

// Looked up for the first argument alone. A name missing here is not rejected as such: it is left
// over after parsing and ends in the usage error.
constexpr const char* kSubcommands[] = {"run", "status", "pause", "resume", "version", "hardware"};

struct FlagSpec {
  const char* name;
  // A switch takes a value only in the form -name=value, so the argument after it is never
  // consumed.
  bool is_switch;
  const char* help;
};

// The order here is the order in the help text. The parser writes a value flag other than "config"
// to the state directory, so a new value flag needs its own branch there.
constexpr FlagSpec kFlags[] = {
    {"config", false, "path to installation configuration (default state-dir/install.json)"},
    {"state-dir", false, "existing installation state directory"},
    {"tray", true, "enable Windows tray controls"},
};

std::string usage_text(const std::string& set, const std::string& root) {
  std::string out = "Usage of " + set + ":\n";
  for (const auto& f : kFlags) {
    out += std::string("  -") + f.name + (f.is_switch ? "" : " string") + "\n    \t" + f.help;
    if (std::string(f.name) == "state-dir") out += " (default \"" + root + "\")";
    out += "\n";
  }
  return out;
}

// Takes these spellings and no others, so "yes" or "tRuE" is an error. The message names -tray,
// the one switch in the table.
Result<bool> parse_switch(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return Error("invalid boolean value \"" + v + "\" for -tray: parse error");
}

}  // namespace

// If the data folder cannot be found the result is the relative path Norvell/Agent/state, which
// then depends on the working directory.
std::string default_root() {
  // The local application-data folder is the user's data home here.
  auto base = platform::local_app_data_dir();
  std::filesystem::path p = base.ok() ? *base : std::filesystem::path();
  return (p / "Norvell" / "Agent" / "state").string();
}

// Reads an optional subcommand and then flags, with one or two dashes alike. Later flags overwrite
// earlier ones, and whatever remains after the flags is a usage error.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args, std::string* usage) {
  CommandLine cl;
  cl.state_dir = default_root();
  size_t i = 0;
  if (!args.empty()) {
    for (const char* s : kSubcommands)
      if (args[0] == s) {
        cl.subcommand = s;
        i = 1;
      }
  }
  // Filled before anything can fail, so the caller has it for each parse error, and before
  // -state-dir is read, so it shows the true default.
  if (usage) *usage = usage_text(cl.subcommand, cl.state_dir);

  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or a word without a dash ends the flags, and the check after the loop then
    // refuses it.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Only the first "=" splits, so -config=a=b gives the value "a=b", and -config= gives an empty
    // value that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Handled apart from the table and so not listed in the help. With a value it falls through
    // and is refused as undefined.
    if (name == "automation" && !value) {
      cl.automation = true;
      continue;
    }
    const FlagSpec* spec = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) spec = &f;
    if (!spec) {
      if (name == "h" || name == "help") return Error("flag: help requested");
      return Error("flag provided but not defined: -" + name);
    }
    if (spec->is_switch) {
      bool on = true;
      if (value) {
        TX_ASSIGN_OR_RETURN(on, parse_switch(*value));
      }
      cl.tray = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name);
      // The next argument is taken as it stands, even if it begins with a dash.
      value = args[++i];
    }
    if (name == "config") cl.config = *value;
    else cl.state_dir = *value;
  }
  if (i < args.size()) return Error(kUsageError);
  return cl;
}

// Writes to stderr, which keeps stdout for the output of the subcommands.
void log_line(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::fflush(stderr);
}

namespace {

// The nearest directory of the path that exists, walking up; the path's
// root at worst.
std::string nearest_existing(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) p = dir;
  while (!std::filesystem::is_directory(p, ec)) {
    // The root is its own parent, so without this check the walk would not end there.
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return p.string();
}

Status print_status(const std::string& root) {
  std::string path = (std::filesystem::path(root) / "status.json").string();
  // The largest possible size stands for no limit, so the file is printed whole.
  TX_ASSIGN_OR_RETURN(std::optional<std::string> read,
                      fs::read_file_prefix(path, std::numeric_limits<std::size_t>::max()));
  // An absent file is not an error to the reader, so it is turned into one here.
  if (!read) return fs::system_failure("open", path, ENOENT);
  const std::string& bytes = *read;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return ok_status();
}

}  // namespace

// Parses the line, then runs the short subcommands in place. Whatever is not one of them goes to
// the run loop.
Status command(const std::vector<std::string>& args) {
  std::string usage;
  auto parsed = parse_command_line(args, &usage);
  if (!parsed.ok()) {
    // The plain usage error is returned without being printed here. Other parse errors are printed
    // together with the flag list.
    if (parsed.error().text() != kUsageError)
      std::fprintf(stderr, "%s\n%s", parsed.error().text().c_str(), usage.c_str());
    return std::move(parsed).error();
  }
  const CommandLine& cl = *parsed;
  // Done before any subcommand runs, so the switches are already on for all of them.
  if (cl.automation) util::enable_test_switches();
  if (cl.subcommand == "version") {
    std::printf("%s\n", kAgentVersion);
    return ok_status();
  }
  if (cl.subcommand == "pause" || cl.subcommand == "resume")
    return set_sharing(cl.state_dir, cl.subcommand == "resume");
  if (cl.subcommand == "status") return print_status(cl.state_dir);
  if (cl.subcommand == "hardware") {
    // The state directory may not exist yet, so the closest existing directory above it is given
    // instead.
    auto inv = collect_hardware(system_hardware_sources(), nearest_existing(cl.state_dir));
    std::string text = json::write_indented(inv.to_json(), 2);
    std::printf("%s\n", text.c_str());
    return ok_status();
  }
  return run_agent(cl);
}

}  // namespace tessarix::agent
