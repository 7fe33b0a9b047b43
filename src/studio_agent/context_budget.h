// Whether a step's request fits the context of the model that answers it.
// The studio's own engine counts the request itself (its chat template,
// then its tokenizer), system prompt and tool list included; a remote
// provider is estimated from the request's bytes, erring on the long side.
//
//   RequestMeter meter(endpoint, /*engine=*/!use_remote);
//   std::uint64_t tokens = meter.count(messages, tools);
//   if (tokens + reply_room(endpoint, context) > context) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "src/studio_agent/provider_stream.h"

namespace tessarix::http {
class Client;
}

namespace tessarix::studio_agent {

// The bytes a token is taken to cover where the model's own tokenizer
// cannot be asked: few, so that the estimate comes out long, not short.
inline constexpr std::uint64_t kBytesPerToken = 3;
// What a chat template wraps around each message, at most.
inline constexpr std::uint64_t kTemplateTokensPerMessage = 16;
// What a template adds once around the messages (its opening, the
// generation prompt), at most.
inline constexpr std::uint64_t kTemplateTokensPerRequest = 256;
// The bytes a request's JSON frame adds around its measured messages and
// tools, at most.
inline constexpr std::uint64_t kRequestFrameBytes = 64;
// The context kept for the system prompt and the tool list when the
// history is sized without a count.
inline constexpr std::uint64_t kPromptReserveTokens = 900;
// The owner's message takes at most this many bytes, whatever the context;
// within it, what fits is counted in the model's tokens.
inline constexpr std::size_t kMessageMaxBytes = 32000;

// Whether a request of `bytes` in `messages` messages surely fits with
// `room` for the reply, without counting it: every token stands for at
// least a byte.
inline bool fits_by_bytes(std::uint64_t bytes, std::size_t messages, std::uint64_t room, std::uint64_t context) {
  return bytes + kTemplateTokensPerMessage * messages + kTemplateTokensPerRequest + room <= context;
}

// How many bytes the history (without the system prompt) may take before
// it is compacted.
std::uint64_t history_budget_bytes(std::uint64_t context);

class RequestMeter {
 public:
  // `engine`: the endpoint is the studio's llama.cpp server, which counts.
  RequestMeter(ChatEndpoint endpoint, bool engine);
  ~RequestMeter();
  RequestMeter(RequestMeter&&) noexcept;

  // The request's tokens: the engine's own count, or the estimate when the
  // endpoint is remote or the engine could not count. Never fails.
  std::uint64_t count(const std::vector<json::Value>& messages, const std::vector<json::Value>& tools) const;
  // A bound on the request's tokens without asking the engine, when the
  // request only adds messages to the one it counted last: an added byte
  // is at most one token. None otherwise.
  std::optional<std::uint64_t> bound(const std::vector<json::Value>& messages,
                                     const std::vector<json::Value>& tools) const;
  // Whether counts come from the engine; otherwise they are estimates.
  bool engine() const { return engine_; }
  // The estimate of a request of this many bytes, with what was added to counts.
  std::uint64_t estimate_bytes(std::uint64_t bytes) const { return (bytes + kBytesPerToken - 1) / kBytesPerToken + extra_; }
  // The estimate alone.
  static std::uint64_t estimate(const std::vector<json::Value>& messages, const std::vector<json::Value>& tools);
  // Every later count gets this many tokens more: what the engine counted
  // beyond us when it refused a request (its template can add what
  // /apply-template leaves out).
  void add_to_counts(std::uint64_t tokens) { extra_ = std::max(extra_, tokens); }

 private:
  std::optional<std::uint64_t> engine_count(const std::vector<json::Value>& messages,
                                            const std::vector<json::Value>& tools) const;
  ChatEndpoint endpoint_;
  bool engine_;
  std::uint64_t extra_ = 0;
  // The last request the engine counted, and its count.
  mutable std::vector<json::Value> counted_messages_;
  mutable std::vector<json::Value> counted_tools_;
  mutable std::optional<std::uint64_t> counted_;
  std::unique_ptr<http::Client> client_;
};

// The largest context the model can be given: the engine's model's
// training context (32768 at most); for a provider 256000, or the limit it
// stated.
std::uint64_t context_ceiling(const ChatEndpoint& endpoint);
// The context worth choosing for a request of `tokens` and its reply: the
// first of 2048, 4096, 8192, ... up to the ceiling that holds them; none
// when even the ceiling cannot.
std::optional<std::uint64_t> suggested_context(std::uint64_t tokens, const ChatEndpoint& endpoint);

// The sentences the owner reads. `local`: the context is chosen in 模型运行;
// otherwise in 模型提供方.
// `message`: `needed` counts the owner's message too.
std::string too_small_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint,
                           bool message = true);
std::string tools_left_out_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint);
// `compacted`: the history was compacted for the retry; otherwise only the
// tool list was left out.
std::string overflow_retry_text(const ContextOverflow& overflow, std::uint64_t context, bool compacted = true);
// `compacted`: the conversation was compacted before this refusal.
std::string overflow_again_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint,
                                bool compacted = true);
// A provider refused for length without saying by how much: nothing is
// guessed. `configured`: the context its settings name; `refusal`: its
// words; `compacted`: it refused again after the conversation was compacted.
std::string overflow_unmeasured_text(std::uint64_t configured, std::string_view refusal, bool compacted);

}  // namespace tessarix::studio_agent
