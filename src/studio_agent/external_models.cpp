/*
 * Asks an assistant's command line which models it offers, over JSON-RPC messages of one line each
 * on the child's standard streams. list_external_models checks the kind and the sign-in, then
 * discover starts the program in a scratch folder and talks to it: codex is asked for pages of
 * models, the others for a new session whose reply names them. The entries are checked, freed of
 * duplicates and sorted before they are kept on the agent. One deadline covers the whole exchange,
 * and an error at any step ends the query and, through ModelQuery's destructor, the program.
 */
#include "src/studio_agent/external_models.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/json/reader.h"
#include "core/version.h"
#include "src/studio_agent/json_member.h"
#include "src/studio_agent/text.h"
#include "studio-core/host/leftovers.h"
#include "studio-core/processes/engine_process.h"

namespace tessarix::studio_agent {
namespace fs = std::filesystem;

namespace {

// 2 << 20 is 2,097,152 bytes. A line that reaches this size is refused, since it may have been cut
// there.
constexpr std::size_t kMaxLine = 2u << 20;
// Request 1 is the handshake and pages use ids 2 to 9, so at most eight pages are asked for.
constexpr std::uint64_t kLastPageId = 9;

// Starts the program as a server on its standard streams with its powers cut down: codex without
// hooks, plugins and shell tool, trae in a read-only sandbox, work_buddy in plan mode with no MCP
// servers configured.
std::vector<std::string> query_args(ExternalKind kind) {
  switch (kind) {
    case ExternalKind::codex:
      return {"app-server", "--listen", "stdio://", "--disable", "hooks", "--disable", "plugins", "--disable",
              "shell_tool"};
    case ExternalKind::trae: return {"--sandbox", "read-only", "--ask-for-approval", "never", "acp", "serve"};
    case ExternalKind::work_buddy:
      return {"--setting-sources", "", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
              "--permission-mode", "plan", "--acp"};
  }
  return {};
}

json::Value client_info() { return json::Value{{"name", "rur_evize"}, {"title", "Tessarin"}, {"version", kAppVersion}}; }

// Only a real boolean counts. An entry without "available" is therefore still offered, and one
// whose "hidden" is the string "true" is not held back.
bool flag_is(const json::Value& v, const char* key, bool value) {
  const json::Value* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>() == value;
}
// Hidden, disabled or unavailable entries are never offered.
bool withheld(const json::Value& v) {
  return flag_is(v, "hidden", true) || flag_is(v, "disabled", true) || flag_is(v, "available", false);
}

// "vendor/model:1" passes; "-model" fails on its first character, so an accepted id cannot look
// like a command-line option. The limit of 180 is in bytes, and bytes outside ASCII are refused.
bool valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > 180) return false;
  auto alnum = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return alnum(static_cast<unsigned char>(c)) || std::string_view("+-./:@_").find(c) != std::string_view::npos;
  });
}

// An entry with a bad id is dropped, not repaired. A missing or blank name falls back to the id,
// and long names are shortened for display.
std::optional<ExternalModel> make_model(const std::string& id, const std::string* name, bool is_default) {
  if (!valid_model_id(id)) return std::nullopt;
  std::string shown = name && !is_blank(*name) ? *name : id;
  return ExternalModel{id, first_chars(shown, 120), is_default};
}

// A reply must carry the id as a number; the string "2" does not answer request 2.
bool is_request_id(const json::Value& v, std::uint64_t id) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == id;
  return false;
}

}  // namespace

// Runs on success and on failure alike, so no path out of discover leaves the program behind. The
// input is closed before the program is ended, and a failed kill is ignored because a destructor
// has nobody to tell.
ModelQuery::~ModelQuery() {
  if (input >= 0) ::close(input);
  if (child.valid()) (void)child.kill_tree(std::chrono::milliseconds(200));
}

Result<ModelQuery> start_model_query(ExternalKind kind, const fs::path& program, const fs::path& workspace,
                                     const fs::path& data_dir, const platform::PipeWaits& waits) {
  platform::ProcessOptions o = clean_cli_env(program);
  o.args = query_args(kind);
  o.cwd = workspace;
  // Marked as the studio's engines are, so a studio killed meanwhile ends
  // the program and all it started when it opens again.
  o.env_set.emplace_back(studio::kEngineDataVariable, data_dir.string());
  o.in = platform::Stdio::pipe();
  o.out = platform::Stdio::pipe();
  // Nothing here reads the error stream, and an unread pipe could fill up and stall the program.
  o.err = platform::Stdio::null();
  auto started = platform::spawn_process(o);
  if (!started.ok()) return Error("无法启动助手的模型查询接口").because(started.error());
  // The child is handed to q before the checks below, so an early return ends it through the
  // destructor.
  ModelQuery q;
  q.child = std::move(*started);
  q.waits = waits;
  if (q.child.stdin_fd() < 0) return Error("模型查询输入不可用");
  if (q.child.stdout_fd() < 0) return Error("模型查询输出不可用");
  q.input = q.child.take_stdin_fd();
  q.output = std::make_unique<platform::LineReader>(q.child.take_stdout_fd());
  return q;
}

// The newline marks the end of a message, so the value must be written without raw line breaks. A
// write cut off by the wait limits is reported as a timeout.
Status send_jsonrpc_line(ModelQuery& query, const json::Value& value) {
  std::string line;
  line.reserve(128);
  line += json::write(value);
  line += '\n';
  TX_ASSIGN_OR_RETURN(platform::WaitEnd end, platform::write_all(query.input, line, query.waits));
  if (end != platform::WaitEnd::done) return Error(std::string(kModelQueryTimeoutText));
  return {};
}

// Sends one request and reads until the reply with the same id arrives, passing over whatever else
// the program prints. The loop counts no lines; what bounds it is the deadline in query.waits.
// Requests must go one at a time, because a reply to another id is dropped.
Result<json::Value> query_models_jsonrpc(ModelQuery& query, const std::string& method, json::Value params,
                                         std::uint64_t id) {
  TX_TRY(send_jsonrpc_line(query,
                           json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}));
  for (;;) {
    TX_ASSIGN_OR_RETURN(platform::LineRead read, query.output->read_line(kMaxLine, query.waits));
    if (read.ended != platform::WaitEnd::done) return Error(std::string(kModelQueryTimeoutText));
    if (read.line.empty()) return Error("助手结束了模型查询，请检查 CLI 版本和登录状态");
    if (read.line.size() >= kMaxLine) return Error("助手返回的模型数据过大");
    // Lines that are not JSON objects, such as log output, are skipped instead of failing the
    // query.
    auto parsed = json::parse(read.line, json::Duplicates::keep_last);
    if (!parsed.ok() || !parsed->is_object() || parsed->empty()) continue;
    const json::Value& msg = *parsed;
    // Tested before the id, because the program numbers its own requests and one of them could
    // carry the id awaited here. Its requests are answered with an error so that it does not wait
    // for a result; notifications have no id and get no answer.
    if (text_member(msg, "method")) {
      const json::Value* their_id = member(msg, "id");
      if (their_id && !their_id->is_null()) {
        TX_TRY(send_jsonrpc_line(
            query, json::Value{{"jsonrpc", "2.0"},
                               {"id", *their_id},
                               {"error", {{"code", -32601}, {"message", "Only model discovery is supported"}}}}));
      }
      continue;
    }
    const json::Value* reply_id = member(msg, "id");
    if (!reply_id || !is_request_id(*reply_id, id)) continue;
    // Only an object counts as an error, so a reply with "error": null beside a result still
    // succeeds.
    if (const json::Value* error = member(msg, "error"); error && error->is_object()) {
      const std::string* m = text_member(*error, "message");
      std::string message = m ? *m : "";
      // Lowered only to search for the two phrases below. The program's own message is not passed
      // on; the caller gets one of two fixed texts.
      std::transform(message.begin(), message.end(), message.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
      const json::Value* code = member(*error, "code");
      bool sign_in = (code && code->is_number_integer() && code->get<std::int64_t>() == -32000) ||
                     message.find("authentication required") != std::string::npos ||
                     message.find("not logged") != std::string::npos;
      if (sign_in) return Error("请登录该助手的官方 CLI 后刷新模型");
      return Error("助手拒绝了模型查询，请检查 CLI 版本和登录状态");
    }
    if (const json::Value* result = member(msg, "result")) return *result;
    return Error("助手返回的模型查询结果无效");
  }
}

// "model" is preferred and "id" is the fallback. An entry that gives neither as text is dropped.
std::optional<ExternalModel> parse_listed_model(const json::Value& entry) {
  if (!entry.is_object() || withheld(entry)) return std::nullopt;
  const std::string* id = text_member(entry, "model");
  if (!id) id = text_member(entry, "id");
  if (!id) return std::nullopt;
  const json::Value* is_default = member(entry, "isDefault");
  return make_model(*id, text_member(entry, "displayName"), is_default && is_default->is_boolean() && is_default->get<bool>());
}

// Reads two layouts of the same information, and a reply may use both. A model can then appear
// twice; discover keeps the first, which is the one from configOptions.
std::vector<ExternalModel> parse_acp_models(const json::Value& result) {
  std::vector<ExternalModel> out;
  if (!result.is_object()) return out;
  auto keep = [&](std::optional<ExternalModel> m) {
    if (m) out.push_back(std::move(*m));
  };
  if (const json::Value* options = member(result, "configOptions"); options && options->is_array()) {
    for (const json::Value& option : *options) {
      if (!option.is_object()) continue;
      const std::string* category = text_member(option, "category");
      const std::string* id = text_member(option, "id");
      // Other options, which may also have choices, must not be taken for models. Either mark is
      // enough.
      if (!((category && *category == "model") || (id && *id == "model"))) continue;
      const std::string* current = text_member(option, "currentValue");
      const json::Value* choices = member(option, "options");
      if (!choices || !choices->is_array()) continue;
      auto take = [&](const json::Value& candidate) {
        if (withheld(candidate)) return;
        const std::string* value = text_member(candidate, "value");
        if (!value) return;
        keep(make_model(*value, text_member(candidate, "name"), current && *current == *value));
      };
      // A choice may itself be a group: a group holding two models followed by a single model
      // gives three entries in that order. Holding back a group holds back everything in it.
      for (const json::Value& element : *choices) {
        if (withheld(element)) continue;
        const json::Value* group = member(element, "options");
        if (group && group->is_array()) {
          for (const json::Value& candidate : *group) take(candidate);
        } else {
          take(element);
        }
      }
    }
  }
  // Both keys are read if present. The default is the entry whose id equals currentModelId;
  // without that member none is marked.
  for (const char* key : {"models", "modelState"}) {
    const json::Value* state = member(result, key);
    if (!state || !state->is_object()) continue;
    const std::string* current = text_member(*state, "currentModelId");
    const json::Value* available = member(*state, "availableModels");
    if (!available || !available->is_array()) continue;
    for (const json::Value& m : *available) {
      if (withheld(m)) continue;
      const std::string* id = text_member(m, "modelId");
      if (!id) continue;
      keep(make_model(*id, text_member(m, "name"), current && *current == *id));
    }
  }
  return out;
}

// The stable sort leaves the program's own order otherwise untouched: a, b (default), c becomes b,
// a, c.
void sort_models_default_first(std::vector<ExternalModel>& models) {
  std::stable_sort(models.begin(), models.end(),
                   [](const ExternalModel& a, const ExternalModel& b) { return a.is_default && !b.is_default; });
}

namespace {

Result<std::vector<ExternalModel>> discover(studio::Studio& studio, ExternalKind kind, const fs::path& program) {
  platform::PipeWaits waits;
  // Fixed before the program starts, so startup, handshake and paging share the 18 seconds allowed
  // by default instead of getting them anew for each request.
  waits.deadline = std::chrono::steady_clock::now() + external_times().model_query;
  // Remembered while it lives, so the next open removes what a killed
  // studio left of it.
  auto workspace = studio::RememberedScratchFolder::create(studio.store(), "tessarix-models-");
  if (!workspace.ok()) return Error("无法创建模型查询工作区").because(workspace.error());
  std::vector<ExternalModel> found;
  {
    // Declared after workspace and in its own block, so the program has been ended before its
    // folder is removed, also when a step below fails.
    TX_ASSIGN_OR_RETURN(ModelQuery query,
                        start_model_query(kind, program, workspace->path(), studio.data_dir(), waits));
    if (kind == ExternalKind::codex) {
      TX_TRY(query_models_jsonrpc(query, "initialize", json::Value{{"clientInfo", client_info()}}, 1));
      // Sent only after the reply to "initialize". It carries no id, so there is no answer to wait
      // for.
      TX_TRY(send_jsonrpc_line(query, json::Value{{"jsonrpc", "2.0"}, {"method", "initialized"}}));
      std::optional<std::string> cursor;
      for (std::uint64_t id = 2; id <= kLastPageId; ++id) {
        json::Value params{{"limit", 100}, {"includeHidden", false}};
        if (cursor) params["cursor"] = *cursor;
        TX_ASSIGN_OR_RETURN(json::Value page, query_models_jsonrpc(query, "model/list", std::move(params), id));
        if (const json::Value* data = member(page, "data"); data && data->is_array())
          for (const json::Value& entry : *data)
            if (auto m = parse_listed_model(entry)) found.push_back(std::move(*m));
        const std::string* next = text_member(page, "nextCursor");
        // Paging ends when no cursor comes back, or when the same one does, which would only fetch
        // the same page again.
        if (!next || next->empty() || (cursor && *next == *cursor)) break;
        cursor = *next;
      }
    } else {
      TX_TRY(query_models_jsonrpc(query, "initialize",
                                  json::Value{{"protocolVersion", 1},
                                              {"clientCapabilities", json::Value::object()},
                                              {"clientInfo", client_info()}},
                                  1));
      // The session is opened just for its reply, which lists the models; no prompt is ever sent
      // in it.
      TX_ASSIGN_OR_RETURN(json::Value session,
                          query_models_jsonrpc(query, "session/new",
                                               json::Value{{"cwd", workspace->path().string()},
                                                           {"mcpServers", json::Value::array()}},
                                               2));
      found = parse_acp_models(session);
    }
  }
  // The first entry with an id wins, along with its name and default mark. This runs before the
  // sort, so "first" means the order in which the program listed them.
  std::set<std::string> seen;
  std::vector<ExternalModel> unique;
  for (auto& m : found)
    if (seen.insert(m.id).second) unique.push_back(std::move(m));
  sort_models_default_first(unique);
  return unique;
}

}  // namespace

Result<json::Value> list_external_models(StudioAgent& agent, studio::Studio& studio, const json::Value& assistant,
                                         const EnvLookup& env) {
  auto kind = parse_external_kind(assistant);
  if (!kind.ok()) return Error("未知的外部助手").because(kind.error());
  // A missing or signed-out program is reported here with its own message, before a scratch folder
  // or a query is started.
  TX_ASSIGN_OR_RETURN(fs::path program, probe_external_status(*kind, env));
  TX_ASSIGN_OR_RETURN(std::vector<ExternalModel> models, discover(studio, *kind, program));
  // An empty list is an error and returns before put_models, so this call does not replace the
  // agent's models with nothing.
  if (models.empty())
    return Error(std::string(external_kind_label(*kind)) + " 没有公开可用模型，请确认 CLI 已登录并刷新");
  json::Value out = json::Value::array();
  // The answer is built first because the next step moves the models into the agent.
  for (const auto& m : models) out.push_back(serialize_external_model(m));
  agent.put_models(*kind, std::move(models));
  return out;
}

}  // namespace tessarix::studio_agent
