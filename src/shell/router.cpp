/*
 * Turns a named call from the page into one handler run and one reply. route_command finds the row
 * in an index built over command_table(), dispatch_command picks the thread, and run_command takes
 * the inputs, finds the handler and answers through call.reply. A failed input check ends the call
 * there, so a handler sees only arguments that read_arg has accepted. The index and the router's
 * handler table are built on first use and only read afterwards, so pool threads share them
 * without a lock.
 */
#include "src/shell/router.h"

#include <algorithm>

#include "core/errors/owner_text.h"
#include "core/json/value.h"
#include "platform/desktop/command_args.h"
#include "src/shell/neighbours.h"
#include "studio-core/workflows/pin_conflict.h"

namespace tessarix::desktop {
namespace pd = platform::desktop;

namespace {

Error bad_type(std::string_view command, const char* key, const json::Value& v, const char* expected) {
  return Error(pd::invalid_args_text(key, command, std::string("invalid type: ") + pd::json_type_name(v) + ", expected " + expected));
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  // The index holds pointers into command_table() and views of its names, so the table must not
  // move or change after the first lookup. With two rows of one name, emplace keeps the first.
  static const auto index = [] {
    std::map<std::string_view, const CommandSpec*> m;
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

Result<json::Value> read_arg(const json::Value& args, std::string_view command, const char* key, ArgKind kind) {
  bool optional = kind == ArgKind::kOptText || kind == ArgKind::kOptU32 || kind == ArgKind::kOptU64 ||
                  kind == ArgKind::kOptNumber ||
                  kind == ArgKind::kOptBool || kind == ArgKind::kOptValue || kind == ArgKind::kOptCloudModels;
  auto it = args.find(key);
  if (it == args.end()) {
    if (optional) return json::Value();
    return Error(pd::invalid_args_text(key, command,
                                       "command " + std::string(command) + " missing required key " + key));
  }
  const json::Value& v = *it;
  // Null counts as absent for an optional kind and is a legal kValue. For the remaining kinds it
  // goes on to the switch, where the type check refuses it.
  if (v.is_null()) {
    if (optional || kind == ArgKind::kValue) return json::Value();
  }
  switch (kind) {
    case ArgKind::kText:
    case ArgKind::kOptText:
      if (!v.is_string()) return bad_type(command, key, v, "a string");
      return v;
    case ArgKind::kU64:
    case ArgKind::kOptU64:
      if (!json::as_u64(v)) return bad_type(command, key, v, "u64");
      return v;
    case ArgKind::kOptU32: {
      auto n = json::as_u64(v);
      if (!n) return bad_type(command, key, v, "u32");
      // -1 and 12.5 have already failed as the wrong type; 4294967296 is a good u64 but one past
      // the u32 maximum, so it gets the range text.
      if (*n > 4294967295ULL)
        return Error(pd::invalid_args_text(key, command, "invalid value: integer `" + std::to_string(*n) + "`, expected u32"));
      return v;
    }
    case ArgKind::kOptNumber:
      if (!v.is_number()) return bad_type(command, key, v, "f64");
      // Integers become doubles here, so 12 reads back as 12.0.
      return json::Value(v.get<double>());
    case ArgKind::kBool:
    case ArgKind::kOptBool:
      if (!v.is_boolean()) return bad_type(command, key, v, "a boolean");
      return v;
    case ArgKind::kTexts:
      if (!v.is_array()) return bad_type(command, key, v, "a sequence");
      for (const auto& e : v)
        if (!e.is_string()) return bad_type(command, key, e, "a string");
      return v;
    case ArgKind::kValue:
    case ArgKind::kOptValue:
      return v;
    case ArgKind::kOptCloudModels:
      if (!v.is_array()) return bad_type(command, key, v, "a sequence");
      // Only the outer shape is checked: [{}] passes and [1] fails, while the fields inside an
      // element go unchecked.
      for (const auto& e : v)
        if (!e.is_object() && !e.is_array()) return bad_type(command, key, e, "struct CloudWorkflowModel");
      return v;
  }
  return v;
}

// A key that was not set reads as a shared null, so a handler can index an optional argument
// without testing for it first.
const json::Value& Args::operator[](const std::string& key) const {
  static const json::Value kNull;
  auto it = values_.find(key);
  return it == values_.end() ? kNull : it->second;
}

// take_inputs stores a null for an absent optional, so finding the key is not enough to call it
// present.
bool Args::has(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() && !it->second.is_null();
}

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& c : command_table()) out.push_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

void register_handlers(HandlerTable& table) {
  // An empty handler is left out, so the lookup in run_command yields nullptr and the
  // not-available text instead of a call on an empty std::function, which would throw.
  for (const auto& c : command_table())
    if (c.handler) table.add(c.name, c.handler);
}

void HandlerTable::add(std::string_view name, Handler h) { handlers_[std::string(name)] = std::move(h); }

const Handler* HandlerTable::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::string not_available_text(std::string_view command) {
  return "此功能尚未在本版本中提供：" + std::string(command);
}

namespace {

bool state_present(pd::App& app, const pd::Invoke& call, StateKind k) {
  auto& s = app.states();
  switch (k) {
    case StateKind::kApp: return true;
    // Looked up by the label of the calling window, so the answer depends on the call and not on
    // the app alone.
    case StateKind::kWindow: return app.get_window(call.window_label) != nullptr;
    case StateKind::kDesktopAgent: return s.get<DesktopAgent>() != nullptr;
    case StateKind::kStudioHost: return s.get<StudioHost>() != nullptr;
    case StateKind::kStudioAgent: return s.get<StudioAgent>() != nullptr;
    case StateKind::kCloudStudioState: return s.get<CloudStudioState>() != nullptr;
    case StateKind::kMachineIdentity: return s.get<MachineIdentity>() != nullptr;
  }
  return false;
}

}  // namespace

Result<Args> take_inputs(pd::App& app, const pd::Invoke& call, const CommandSpec& spec) {
  Args out;
  for (const auto& in : spec.inputs) {
    if (in.is_state) {
      if (!state_present(app, call, in.state)) {
        return Error("state not managed for field `" + std::string(in.key) + "` on command `" +
                     std::string(spec.name) + "`");
      }
      // States are only checked for presence; Args carries JSON values alone, so a handler fetches
      // the states itself.
      continue;
    }
    // JSON arguments need a JSON object; raw bytes carry none.
    if (!call.args.is_object()) {
      return Error(pd::invalid_args_text(in.key, spec.name,
                                         "command " + std::string(spec.name) + " expected a JSON object, got raw bytes"));
    }
    TX_ASSIGN_OR_RETURN(json::Value v, read_arg(call.args, spec.name, in.key, in.kind));
    out.set(in.key, std::move(v));
  }
  return out;
}

namespace {

// What the page is thrown for a failure: the owner's text, or for a
// refusal it acts on {message, code} and the names the refusal holds.
json::OrderedValue refusal(const Error& error) {
  if (auto conflict = studio::model_pin_conflict(error))
    return {{"message", error.text()},
            {"code", "model_pin_conflict"},
            {"workflow", conflict->workflow},
            {"model", conflict->model}};
  return owner_reply_text(error);
}

}  // namespace

void run_command(pd::App& app, const pd::Invoke& call, const CommandSpec& spec, const HandlerTable& handlers) {
  auto args = take_inputs(app, call, spec);
  if (!args.ok()) return call.reply->reject(args.error().text());
  const Handler* h = handlers.find(spec.name);
  if (!h) return call.reply->reject(not_available_text(spec.name));
  // cc only refers to args and call, so a handler must not keep it for work that goes on after it
  // returns.
  CommandCall cc{app, call, *args};
  auto r = (*h)(cc);
  if (r.ok())
    call.reply->resolve(std::move(*r));
  else
    call.reply->reject(refusal(r.error()));
}

void dispatch_command(pd::App& app, pd::Invoke call, const CommandSpec& spec, const HandlerTable& handlers) {
  if (spec.runs == Runs::kInline) return run_command(app, call, spec, handlers);
  // The task holds bare pointers to the app, the row and the table, which must all outlive it; the
  // call is owned by the task.
  pd::App* a = &app;
  const CommandSpec* row = &spec;
  const HandlerTable* table = &handlers;
  // Shared, not copied: the task queue may copy its function.
  auto held = std::make_shared<pd::Invoke>(std::move(call));
  app.runtime().spawn_blocking([a, held, row, table] { run_command(*a, *held, *row, *table); });
}

bool route_command(pd::App& app, pd::Invoke& call) {
  // Never freed, so a pool thread still running at exit does not lose the table to static
  // destruction.
  static const HandlerTable* handlers = [] {
    auto* t = new HandlerTable;
    register_handlers(*t);
    return t;
  }();
  const CommandSpec* spec = find_command(call.command);
  // Checked before the move, so an unknown name leaves the call whole for the framework.
  if (!spec) return false;
  dispatch_command(app, std::move(call), *spec, *handlers);
  return true;
}

}  // namespace tessarix::desktop
