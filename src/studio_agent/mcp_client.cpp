/*
 * Talks JSON-RPC over HTTP POST to an MCP server and offers the model its read-only tools. A tool
 * call opens a session, which sends initialize as id 1 and then the initialized notification;
 * tools/list follows as id 2 and, for mcp_call_tool, tools/call as id 3. Each of these goes
 * through mcp_request, which takes the address, bearer and session id from the McpSession and
 * stores the session id that initialize returns. Replies come as plain JSON or as an event stream,
 * and both end in check_mcp_reply. Failures travel back as Error values, and dropping the session
 * ends it.
 */
#include "src/studio_agent/mcp_client.h"

#include <chrono>

#include "core/json/members.h"
#include "core/json/reader.h"
#include "src/studio_agent/text.h"

namespace tessarix::studio_agent {

namespace {

constexpr std::size_t kMaxReply = 65536;
constexpr std::size_t kMaxSessionId = 256;
// Counted before the read-only filter: a read-only tool in place 25 is left out even if none of
// the first 24 was kept.
constexpr std::size_t kToolsLooked = 24;
// Limits one exchange, not the whole tool call. mcp_call_tool makes four exchanges, so they may
// take up to 48 seconds together, besides the wait for the owner.
constexpr auto kExchangeLimit = std::chrono::seconds(12);

bool visible_ascii(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The id must come back as an unsigned number; the string "1" does not match request 1.
bool is_id(const json::Value& v, std::uint64_t id) { return v.is_number_unsigned() && v.get<std::uint64_t>() == id; }

// The reply event of an event stream: the first "data:" line whose JSON
// object carries the request's id.
std::optional<json::Value> matching_event(std::string_view buffer, std::uint64_t id) {
  // A chunk may end in the middle of a character. The buffer then fails this test and nothing is
  // found until a later chunk completes it, when the whole buffer is scanned again.
  if (!json::is_utf8(buffer)) return std::nullopt;
  while (!buffer.empty()) {
    // The last line is tried even without its line feed, so a reply can be found before the event
    // is closed. If its JSON is still incomplete, parsing fails and the line is skipped for now.
    auto feed = buffer.find('\n');
    std::string_view line = buffer.substr(0, feed);
    buffer = feed == std::string_view::npos ? std::string_view() : buffer.substr(feed + 1);
    if (line.substr(0, 5) != "data:") continue;
    auto parsed = json::parse(trim(line.substr(5)), json::Duplicates::keep_last);
    if (!parsed.ok() || !parsed->is_object()) continue;
    auto it = parsed->find("id");
    if (it != parsed->end() && is_id(*it, id)) return std::move(*parsed);
  }
  return std::nullopt;
}

// Stops the transfer once the reply event is in; never shown.
constexpr std::string_view kReplyFound = "mcp reply found";

}  // namespace

Result<http::WebUrl> check_mcp_url(std::string_view text) {
  auto url = http::read_web_url(text);
  if (!url.ok()) return Error("请输入有效的本机 MCP URL").because(url.error());
  const auto& u = *url;
  bool ok = u.scheme == "http" && u.host == "127.0.0.1" && u.port && u.path.size() == 1 && u.path[0] == "mcp" &&
            u.username.empty() && !u.password && !u.query && !u.fragment;
  if (!ok) return Error(std::string(kMcpUrlRuleText));
  return std::move(*url);
}

Result<json::Value> check_mcp_reply(const json::Value& reply, std::uint64_t id) {
  // For a reply that is no object both iterators are just placeholders; the is_object() test leads
  // the condition below so that they are not dereferenced.
  auto jsonrpc = reply.is_object() ? reply.find("jsonrpc") : reply.end();
  auto rid = reply.is_object() ? reply.find("id") : reply.end();
  if (!reply.is_object() || jsonrpc == reply.end() || *jsonrpc != "2.0" || rid == reply.end() || !is_id(*rid, id))
    return Error("MCP 响应编号或协议无效");
  // An error object with a text message wins over a result. With "error": null the result is still
  // returned.
  if (auto error = reply.find("error"); error != reply.end() && error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string())
      return Error("MCP：" + first_chars(message->get_ref<const std::string&>(), 240));
  }
  if (auto result = reply.find("result"); result != reply.end()) return *result;
  return Error("MCP 响应缺少结果");
}

// Passing no id sends a notification, which succeeds with JSON null. The callbacks below capture
// locals by reference, so those must stay alive until send() returns.
Result<json::Value> mcp_request(McpSession& session, std::optional<std::uint64_t> id, const std::string& method,
                                json::Value params) {
  json::Value body{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (id) body["id"] = *id;
  http::Request req;
  req.method = "POST";
  req.url = session.url.serialize();
  req.headers.add("accept", "application/json, text/event-stream");
  req.headers.add("content-type", "application/json");
  // The version is agreed by initialize, so that first request goes out without this header.
  if (method != "initialize") req.headers.add("MCP-Protocol-Version", std::string(kMcpProtocolVersion));
  if (session.bearer) req.headers.add("authorization", *session.bearer);
  if (session.session_id) req.headers.add("Mcp-Session-Id", *session.session_id);
  req.body = json::write(body);
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeLimit);
  if (session.cancelled) req.stop = session.cancelled;

  std::string buffer;
  bool event_stream = false;
  int status = 0;
  std::optional<json::Value> event_reply;
  std::optional<Error> own_failure;
  http::CallbackSink sink;
  sink.on_start = [&](int s, const http::Headers& headers) -> Status {
    status = s;
    if (s >= 400 && s <= 599) {
      std::string phrase(http::reason_phrase(s));
      return http::status_failure(Error("HTTP status " + std::to_string(s) + (phrase.empty() ? "" : " " + phrase))
                                      .because("POST " + http::redact_url(req.url)),
                                  s);
    }
    // The session id is replaced on initialize alone and sent with the requests that follow. A
    // missing, overlong or unprintable one clears the old value.
    if (method == "initialize") {
      auto sid = headers.get("Mcp-Session-Id");
      if (sid && visible_ascii(*sid) && sid->size() <= kMaxSessionId) {
        session.session_id = *sid;
      } else {
        session.session_id.reset();
      }
    }
    // A notification has no reply to wait for, so the transfer is stopped at the headers. The
    // error is a signal that is turned into success after send().
    if (!id) return Error(std::string(kReplyFound));
    auto type = headers.get("content-type");
    // 17 is the length of "text/event-stream". Matching the start lets parameters follow, as in
    // "text/event-stream; charset=utf-8".
    event_stream = type && visible_ascii(*type) && type->size() >= 17 && type->rfind("text/event-stream", 0) == 0;
    return {};
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    buffer.append(chunk);
    // The limit covers the total received, not one chunk: 65536 bytes pass and one more fails. The
    // error is kept in own_failure so that the caller gets this text whatever send() reports.
    if (buffer.size() > kMaxReply) {
      own_failure = Error("MCP 响应超过 64 KiB");
      return *own_failure;
    }
    if (event_stream) {
      event_reply = matching_event(buffer, *id);
      if (event_reply) return Error(std::string(kReplyFound));
    }
    return {};
  };
  req.sink = sink;
  auto sent = session.client->send(req);
  if (!sent.ok()) {
    const Error& e = sent.error();
    // With an id, this signal is raised only after on_data has filled event_reply, so the
    // dereference below holds a value. Raising it elsewhere would break that.
    if (e.text() == kReplyFound) {
      if (!id) return json::Value();
      return check_mcp_reply(*event_reply, *id);
    }
    if (own_failure) return *own_failure;
    if (http::status_of(e) != 0) return e;
    // Before a status line the transport failed; after it, the body did.
    if (status == 0) return Error("无法连接本机 MCP 服务").because(e);
    return e;
  }
  if (sent->status >= 400 && sent->status <= 599)
    return http::status_failure(Error("HTTP status " + std::to_string(sent->status)), sent->status);
  if (!id) return json::Value();
  // Plain JSON is parsed once, when complete. An event stream that ended without a matching event
  // also arrives here, and its "data:" lines fail as JSON.
  auto parsed = json::parse(buffer, json::Duplicates::keep_last);
  if (!parsed.ok()) return Error("无效的 MCP 响应").because(parsed.error());
  return check_mcp_reply(*parsed, *id);
}

Result<McpSession> open_mcp_session(const std::optional<http::WebUrl>& configured,
                                    std::shared_ptr<studio::Studio> studio, std::function<bool()> cancelled) {
  McpSession s;
  s.cancelled = std::move(cancelled);
  if (configured) {
    // A configured server gets no bearer; the token set in the other branch belongs to the
    // built-in endpoint.
    s.url = *configured;
  } else {
    TX_ASSIGN_OR_RETURN(s.endpoint, McpEndpoint::start(std::move(studio)));
    TX_ASSIGN_OR_RETURN(s.url, check_mcp_url(s.endpoint->url()));
    s.bearer = s.endpoint->authorization();
  }
  http::ClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeLimit);
  options.connect_timeout = options.total_timeout;
  s.client = std::make_unique<http::Client>(options);
  json::Value params{{"capabilities", json::Value::object()},
                     {"clientInfo", {{"name", "AI Studio"}, {"version", "1.0"}}},
                     {"protocolVersion", std::string(kMcpProtocolVersion)}};
  TX_ASSIGN_OR_RETURN(json::Value init, mcp_request(s, 1, "initialize", std::move(params)));
  auto version = init.is_object() ? init.find("protocolVersion") : init.end();
  auto caps = init.is_object() ? init.find("capabilities") : init.end();
  // The version must be equal, so a server answering "2025-03-26" is refused. For tools the key's
  // presence is enough, even with an empty object.
  bool supported = init.is_object() && version != init.end() && *version == kMcpProtocolVersion &&
                   caps != init.end() && caps->is_object() && caps->contains("tools");
  if (!supported) return Error("MCP 服务未提供受支持协议版本的工具能力");
  // Sent before the session is handed out, so tools/list cannot overtake it. If it fails, the
  // session is dropped along with an endpoint started here.
  TX_TRY(mcp_request(s, std::nullopt, "notifications/initialized", json::Value::object()));
  return s;
}

std::vector<json::Value> keep_read_only_tools(const json::Value& tools) {
  std::vector<json::Value> kept;
  if (!tools.is_array()) return kept;
  for (std::size_t i = 0; i < tools.size() && i < kToolsLooked; ++i) {
    const json::Value& t = tools[i];
    if (!t.is_object()) continue;
    auto a = t.find("annotations");
    if (a == t.end() || !a->is_object()) continue;
    auto hint = a->find("readOnlyHint");
    // A tool without annotations or without this hint is left out, not assumed to be read-only.
    if (hint != a->end() && *hint == true) kept.push_back(t);
  }
  return kept;
}

Result<std::vector<json::Value>> mcp_list_tools(McpSession& session) {
  TX_ASSIGN_OR_RETURN(json::Value result, mcp_request(session, 2, "tools/list", json::Value::object()));
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array()) return Error("MCP 工具目录缺失");
  return keep_read_only_tools(*tools);
}

namespace {

using json::member_or_null;

// A configured server is outside the application: the owner allows each call.
Status approve_configured(const McpToolContext& context, const json::Value& args) {
  // No configured server means the built-in endpoint is used, and nobody is asked.
  if (!context.server) return {};
  json::Value details{{"arguments", member_or_null(args, "arguments")},
                      {"name", member_or_null(args, "name")},
                      {"server", context.server->serialize()}};
  // Without a way to ask, the answer is no. An error from the callback is passed on as it is,
  // while false becomes the refusal below.
  if (!context.approve) return Error("机主未允许本次 MCP 操作");
  TX_ASSIGN_OR_RETURN(bool allowed, context.approve(details));
  if (!allowed) return Error("机主未允许本次 MCP 操作");
  return {};
}

}  // namespace

Result<json::Value> mcp_list_tool(const McpToolContext& context, const json::Value& args) {
  // Asked before the session is opened, so a refusal means the configured server is not contacted
  // at all.
  TX_TRY(approve_configured(context, args));
  TX_ASSIGN_OR_RETURN(McpSession session, open_mcp_session(context.server, context.studio, context.cancelled));
  TX_ASSIGN_OR_RETURN(auto tools, mcp_list_tools(session));
  return json::Value(tools);
}

Result<json::Value> mcp_call_tool(const McpToolContext& context, const json::Value& args) {
  const json::Value& name = member_or_null(args, "name");
  if (!name.is_string() || is_blank(name.get_ref<const std::string&>())) return Error("缺少 name");
  const json::Value& given = member_or_null(args, "arguments");
  // A present value that is no object is refused rather than silently
  // replaced: the model learns its call was not what it meant.
  if (!given.is_null() && !given.is_object()) return Error("MCP 工具参数必须为对象");
  TX_ASSIGN_OR_RETURN(McpSession session, open_mcp_session(context.server, context.studio, context.cancelled));
  json::Value arguments = given.is_object() ? given : json::Value::object();
  TX_ASSIGN_OR_RETURN(auto tools, mcp_list_tools(session));
  const std::string& wanted = name.get_ref<const std::string&>();
  // The name is looked up in the list just fetched in this session, already filtered and cut by
  // keep_read_only_tools, so a tool dropped there cannot be called by name.
  bool declared = std::any_of(tools.begin(), tools.end(), [&](const json::Value& t) {
    auto n = t.find("name");
    return n != t.end() && n->is_string() && n->get_ref<const std::string&>() == wanted;
  });
  // The owner is asked only for a call that will run.
  if (!declared) return Error("该工具不在已声明的 MCP 只读目录中");
  TX_TRY(approve_configured(context, args));
  TX_ASSIGN_OR_RETURN(json::Value result, mcp_request(session, 3, "tools/call",
                                                      json::Value{{"arguments", std::move(arguments)}, {"name", wanted}}));
  // A tool's own failure comes inside a successful JSON-RPC reply, marked by isError. It becomes
  // an Error with the content as JSON text, cut to 500 characters, or "null" if there is no
  // content.
  if (result.is_object()) {
    auto is_error = result.find("isError");
    if (is_error != result.end() && *is_error == true) {
      auto content = result.find("content");
      std::string text = json::write(content == result.end() ? json::Value() : *content);
      return Error("MCP 工具返回失败：" + first_chars(text, 500));
    }
  }
  return result;
}

}  // namespace tessarix::studio_agent
