// The one router of front-end commands: matches the name, takes each input
// in the order of the command's row (states, then JSON arguments of their
// declared kinds), and runs the handler inline or on the blocking pool.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/desktop/app.h"

namespace tessarix::desktop {

enum class ArgKind {
  kText,
  kOptText,
  kU64,
  kOptU32,
  kOptU64,
  kOptNumber,
  kBool,
  kOptBool,
  kTexts,
  kValue,
  kOptValue,
  kOptCloudModels,
};

enum class StateKind {
  kApp,
  kWindow,
  kDesktopAgent,
  kStudioHost,
  kStudioAgent,
  kCloudStudioState,
  kMachineIdentity,
};

// Inline commands answer on the event-loop thread; tasks on the blocking pool.
enum class Runs { kInline, kTask };

// One input of a command, in the order the command takes it.
struct Input {
  bool is_state;
  StateKind state;       // when is_state
  const char* key;       // the JSON key, or the state's parameter name
  ArgKind kind;          // when !is_state
};

// Reads one argument of `kind`: the value (null for an absent optional),
// or the rejection naming the command and the key.
Result<json::Value> read_arg(const json::Value& args, std::string_view command, const char* key,
                             ArgKind kind);

// The JSON arguments after every input has been taken.
class Args {
 public:
  const json::Value& operator[](const std::string& key) const;
  bool has(const std::string& key) const;  // present and not null
  void set(const std::string& key, json::Value v) { values_[key] = std::move(v); }

 private:
  std::map<std::string, json::Value> values_;
};

struct CommandCall {
  platform::desktop::App& app;
  const platform::desktop::Invoke& invoke;
  const Args& args;
};

using Handler = std::function<Result<json::OrderedValue>(CommandCall&)>;

// One command: its name, where it runs, its inputs and its handler (none:
// it answers that it is not available yet).
struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::vector<Input> inputs;
  Handler handler;
};

// Every command, one row each.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Handlers by command name, as the router runs them: the rows' own, or a
// test's. A command without one answers that it is not available yet,
// after its inputs have been checked.
class HandlerTable {
 public:
  void add(std::string_view name, Handler h);
  const Handler* find(std::string_view name) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Adds the handler of every row.
void register_handlers(HandlerTable& table);

// Takes the inputs of `spec` from the call: the first one that cannot be
// had is the error.
Result<Args> take_inputs(platform::desktop::App& app, const platform::desktop::Invoke& call,
                         const CommandSpec& spec);

// Answers the call with the handler's result (or the input error).
void run_command(platform::desktop::App& app, const platform::desktop::Invoke& call, const CommandSpec& spec,
                 const HandlerTable& handlers);

// Runs an inline command before it returns; hands any other to the
// runtime's blocking pool, whose thread answers it, and returns at once.
// Every task command waits on the network, a child, a lock or the disk, so
// none of them may hold up the event loop or the task pool. `handlers`
// must outlive every call it serves. The call moves into its task whole.
void dispatch_command(platform::desktop::App& app, platform::desktop::Invoke call, const CommandSpec& spec,
                      const HandlerTable& handlers);

// The command handler registered with the framework: false when no command
// has that name (the framework then rejects the call as not found).
bool route_command(platform::desktop::App& app, platform::desktop::Invoke& call);

std::string not_available_text(std::string_view command);

}  // namespace tessarix::desktop
