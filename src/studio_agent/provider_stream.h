// One step of a conversation with an OpenAI-compatible chat-completions
// endpoint (the studio's llama.cpp server, or the owner's remote
// provider): the request, up to two retries while the server cannot serve,
// and the streamed reply, handed fragment by fragment to a sink and
// returned whole. Every wait gives way to the run's cancel signal.
//
//   auto reply = stream_chat_step(endpoint, messages, tools, context, sink, run.cancel_signal);
//   if (!reply.ok() && is_cancelled(reply.error())) ...
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/provider.h"
#include "src/studio_agent/registry.h"
#include "src/studio_agent/values.h"

namespace tessarix::studio_agent {

// The waits of a turn. Tests shorten them; the environment variables
// TESSARIX_ASSISTANT_RETRY_MS (the retry step, 300) and
// TESSARIX_ASSISTANT_APPROVAL_MS (the owner's time to answer, 300000) set
// them for a program started with --automation.
struct TurnTimings {
  std::chrono::milliseconds retry_step{300};
  std::chrono::milliseconds approval_wait{300'000};
  std::chrono::milliseconds read_timeout{180'000};
  std::chrono::milliseconds loopback_connect{3'000};
  std::chrono::milliseconds remote_connect{15'000};
  // Live usage updates come at most this often unless a chunk carries usage.
  std::chrono::milliseconds usage_spacing{150};
};
TurnTimings& turn_timings();

struct ChatEndpoint {
  std::string base_url;
  std::string model;
  std::string api_key;  // sent as a bearer token when not empty
  // The llama.cpp server the studio started. A model server of the owner's
  // own on a loopback address is a provider like any other.
  bool engine = false;
  // The most context the model takes, when known: the training context of
  // the engine's model (its header says; the engine runs at no more), or
  // the limit a provider stated when it refused a request.
  std::optional<std::uint64_t> context_limit = std::nullopt;
};

// The tokens a request asks for its reply (`max_tokens`) and the budget
// keeps free for it: 512 for the engine, 4096 for a provider, at most a
// quarter of the context.
std::uint64_t reply_room(const ChatEndpoint& endpoint, std::uint64_t context);

// A plain prefix test on the base without its trailing "/".
bool is_loopback_endpoint(std::string_view base_url);
std::string chat_completions_url(std::string_view base_url);
// `context`: the context the request is fitted into.
json::Value chat_request_body(const ChatEndpoint& endpoint, std::vector<json::Value> messages,
                              const std::vector<json::Value>& tools, std::uint64_t context);

struct StreamEvent {
  enum class Kind { text, reasoning, usage, retry };
  Kind kind;
  std::string text;  // text and reasoning
  Usage usage;       // the reply's usage so far
};
using StreamSink = std::function<void(const StreamEvent&)>;

struct StepReply {
  Usage usage;
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> calls;
  std::optional<std::string> finish_reason;
};

inline constexpr std::string_view kTextStreamClosedEarly = "本地模型的流式回复提前关闭";
inline constexpr std::string_view kTextRemoteStreamClosedEarly = "云端模型的流式回复提前关闭";
inline constexpr std::string_view kTextBadStreamChunk = "模型流事件格式无效";
inline constexpr std::string_view kTextEmptyReply = "模型没有返回文本或工具调用";
inline constexpr std::string_view kTextRequestFailedPrefix = "本地模型请求失败（";
inline constexpr std::string_view kTextRemoteRequestFailedPrefix = "云端模型请求失败（";
inline constexpr std::string_view kTextBadHeader = "API Key 含有不能放入请求头的字符";
inline constexpr std::string_view kTextEngineUnreachable = "无法连接本地模型，它可能已停止或崩溃，请在「模型运行」中重新启动：";
inline constexpr std::string_view kTextEngineCut = "本地模型在回复中途断开，它可能已停止或崩溃：";
inline constexpr std::string_view kTextRemoteUnreachable = "无法连接云端模型服务：";
inline constexpr std::string_view kTextRemoteCut = "云端模型服务在回复中途断开：";
// A server that took the connection and then said nothing for the read
// timeout ("{wait}" is that time).
inline constexpr std::string_view kTextEngineSilent = "本地模型已连接，但 {wait}内没有任何回复，它可能已卡住，请在「模型运行」中重新启动：";
inline constexpr std::string_view kTextEngineStalled = "本地模型在回复中途 {wait}没有新内容：";
inline constexpr std::string_view kTextRemoteSilent = "云端模型服务（{host}）已连接，但 {wait}内没有任何回复：";
inline constexpr std::string_view kTextRemoteStalled = "云端模型服务（{host}）在回复中途 {wait}没有新内容：";

// A transfer's failure worded as the side that failed, its cause after it.
// `connected`: the request went out on an open connection, so a timeout
// is a server that did not answer within `waited`.
Error endpoint_transport_failure(const ChatEndpoint& endpoint, const Error& error, bool mid_stream,
                                 bool connected = false, std::chrono::milliseconds waited = {});

// What the server's refusal of a too long request says, when it is one:
// llama.cpp's "exceed_context_size_error" with its figures, or the
// "context_length_exceeded" of OpenAI-style providers, whose figures are
// in their message ("maximum context length is 8192 tokens", "(5000 in
// the messages").
struct ContextOverflow {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> context;
};
std::optional<ContextOverflow> read_context_overflow(int status, const json::Value& body);

// The messages are moved into the request, fitted into `context` with
// room for the reply. A refusal for the request's length fails as any
// other status does and, with `overflow` given, is also described there.
// A server that connected and then stayed silent is not asked again.
Result<StepReply> stream_chat_step(const ChatEndpoint& endpoint, std::vector<json::Value> messages,
                                   const std::vector<json::Value>& tools, std::uint64_t context, const StreamSink& sink,
                                   const CancelSignal& cancel, std::optional<ContextOverflow>* overflow = nullptr);

// The stored form of a usage: all four members, null where unknown.
inline json::Value serialize_step_usage(const Usage& u) { return usage_to_json(u); }

// `text` with every occurrence of `secret` masked; a provider that echoes
// the key back must not put it into a stored failure.
std::string without_secret(std::string text, std::string_view secret);

}  // namespace tessarix::studio_agent
