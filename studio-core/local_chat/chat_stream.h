// The one reader of a streamed OpenAI-style chat completion, shared by the
// studio's local chat and the assistant's model client: it splits the body
// into server-sent-event lines, and from each "data:" chunk gathers the
// reply text, the reasoning text, the tool calls (whose id, name and
// arguments arrive in pieces by index), the finish reason and the token
// usage (the `usage` object, or llama.cpp's `timings`).
//
//   ChatStreamReader reader({.text = show});
//   TX_TRY(reader.feed(bytes));      // per body chunk
//   if (reader.finished()) use(reader.answer(), reader.calls());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::studio {

// Token usage of one reply as the stream reports it; each may be unknown.
struct ChatUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> timed_tokens;
  std::optional<double> generation_ms;
  bool operator==(const ChatUsage&) const = default;
};

// Fills `usage` from one parsed chunk: `usage.prompt_tokens` and
// `completion_tokens` first, else `timings.prompt_n` (+ `cache_n`) and
// `predicted_n`; the timed tokens and milliseconds only together.
void parse_llama_timings(ChatUsage& usage, const json::Value& chunk);

// One tool call as its pieces arrived; the texts start empty.
struct StreamedCall {
  std::string id, name, arguments;
};

inline constexpr std::size_t kMaxStreamLineBytes = 0x80000;
// The calls one reply may carry; how many of them run is the caller's rule.
inline constexpr std::size_t kMaxStreamedCalls = 64;
inline constexpr std::size_t kMaxCallArgumentBytes = 32768;

inline constexpr std::string_view kTextStreamLineTooLong = "模型流事件超过限制";
inline constexpr std::string_view kTextCallWithoutIndex = "工具调用缺少序号";
inline constexpr std::string_view kTextTooManyCalls = "单步工具调用数量超过限制";
inline constexpr std::string_view kTextCallArgumentsTooLong = "工具参数超过限制";
inline constexpr std::string_view kTextStreamNotUtf8 = "本地模型返回的文本不是有效的 UTF-8";

struct ChatStreamSink {
  // Every text fragment, also an empty one, as it arrives.
  std::function<void(const std::string& fragment)> text = nullptr;
  // Every non-empty reasoning fragment.
  std::function<void(const std::string& fragment)> reasoning = nullptr;
  // After a chunk changed the usage: the whole usage so far, and whether
  // that chunk carried a `usage` object.
  std::function<void(const ChatUsage& usage, bool usage_object)> usage = nullptr;
};

struct ChatStreamOptions {
  // The text of an unparsable "data:" payload; the parser's message follows.
  std::string_view bad_chunk_text = "本地模型返回的数据无效";
  // llama.cpp reports a failure inside the stream as an "error:" line or an
  // `error` member; with this set either ends the stream with its message.
  bool server_errors = false;
};

class ChatStreamReader {
 public:
  explicit ChatStreamReader(ChatStreamSink sink, ChatStreamOptions options = {})
      : sink_(std::move(sink)), options_(options) {}

  // Consumes body bytes. An error ends the stream. `stop` is asked before
  // every line.
  Status feed(std::string_view bytes, const std::function<bool()>& stop = nullptr);
  // The end of the body: a last line without its line feed still counts.
  Status finish();

  bool finished() const { return finished_; }  // "data: [DONE]" seen
  bool stopped() const { return stopped_; }
  const std::string& answer() const { return answer_; }
  const std::string& reasoning() const { return reasoning_; }
  const std::map<std::uint64_t, StreamedCall>& calls() const { return calls_; }
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }
  const ChatUsage& usage() const { return usage_; }

 private:
  Status line(std::string_view line);
  Status chunk(const json::Value& chunk);

  ChatStreamSink sink_;
  ChatStreamOptions options_;
  std::string pending_;
  std::string answer_;
  std::string reasoning_;
  std::map<std::uint64_t, StreamedCall> calls_;
  std::optional<std::string> finish_reason_;
  ChatUsage usage_;
  bool finished_ = false;
  bool stopped_ = false;
};

}  // namespace tessarix::studio
