/*
 * Measures a chat request in tokens and turns the result into context sizes and owner-facing
 * messages. RequestMeter::count asks the engine where there is one and otherwise falls back to a
 * byte estimate; a successful engine count is remembered, and bound extends it for requests that
 * only append messages. suggested_context looks for a context that holds a request plus its reply,
 * and the text functions build their advice on it. Token figures passed to them exclude the reply,
 * whose room is added here.
 */
#include "src/studio_agent/context_budget.h"

#include <algorithm>

#include "core/http/client.h"
#include "core/json/reader.h"
#include "src/studio_agent/provider.h"

namespace tessarix::studio_agent {

namespace {

json::Value request_json(const std::vector<json::Value>& messages, const std::vector<json::Value>& tools) {
  // `tools` is left out entirely when empty, and estimate counts its bytes on the same condition.
  json::Value body{{"messages", json::Value(messages)}};
  if (!tools.empty()) body["tools"] = json::Value(tools);
  return body;
}

std::string where_to_choose(bool local) {
  return local ? "请在「模型运行」中选择 " : "请在「模型提供方」中把上下文调到 ";
}

}  // namespace

// The HTTP client exists only for an engine, so engine_count may run only when engine_ is true.
// The time limit applies to each request, and one count makes two of them.
RequestMeter::RequestMeter(ChatEndpoint endpoint, bool engine) : endpoint_(std::move(endpoint)), engine_(engine) {
  if (engine_)
    client_ = std::make_unique<http::Client>(http::ClientOptions{.total_timeout = std::chrono::seconds(10),
                                                                 .connect_timeout = std::chrono::seconds(2),
                                                                 .max_body_bytes = 64ull << 20});
}
// Defined here, like the move constructor, because the header only forward-declares http::Client
// and unique_ptr needs the complete type to destroy it.
RequestMeter::~RequestMeter() = default;
RequestMeter::RequestMeter(RequestMeter&&) noexcept = default;

std::uint64_t RequestMeter::estimate(const std::vector<json::Value>& messages, const std::vector<json::Value>& tools) {
  // The length of {"messages":[…],"tools":[…]} written out, without
  // copying the messages into one value.
  std::uint64_t bytes = 14 + messages.size() + (tools.empty() ? 0 : 10 + tools.size());
  for (const auto& m : messages) bytes += json::write(m).size();
  for (const auto& t : tools) bytes += json::write(t).size();
  // Rounds up: two messages of 50 bytes without tools make 14 + 2 + 100 = 116 bytes, which counts
  // as 39 tokens.
  return (bytes + kBytesPerToken - 1) / kBytesPerToken;
}

// Renders the messages and tools into one prompt, tokenizes that prompt and returns the length of
// the token list. A failed send, a status other than 200 or an unexpected reply shape gives none,
// which count answers with the estimate.
std::optional<std::uint64_t> RequestMeter::engine_count(const std::vector<json::Value>& messages,
                                                        const std::vector<json::Value>& tools) const {
  auto post = [&](const char* path, const json::Value& body) -> std::optional<json::Value> {
    http::Request req;
    req.method = "POST";
    req.url = trim_trailing_slashes(endpoint_.base_url) + path;
    req.headers.add("Content-Type", "application/json");
    if (!endpoint_.api_key.empty()) req.headers.add("Authorization", "Bearer " + endpoint_.api_key);
    req.body = json::write(body);
    auto res = client_->send(req);
    if (!res.ok() || res->status != 200) return std::nullopt;
    auto parsed = json::parse(res->body);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
  };
  auto prompt = post("/apply-template", request_json(messages, tools));
  if (!prompt) return std::nullopt;
  auto text = prompt->find("prompt");
  if (text == prompt->end() || !text->is_string()) return std::nullopt;
  auto tokens = post("/tokenize", json::Value{{"content", std::move(*text)}, {"add_special", true}});
  if (!tokens) return std::nullopt;
  auto list = tokens->find("tokens");
  if (list == tokens->end() || !list->is_array()) return std::nullopt;
  return list->size();
}

std::uint64_t RequestMeter::count(const std::vector<json::Value>& messages, const std::vector<json::Value>& tools) const {
  std::optional<std::uint64_t> counted = engine_ ? engine_count(messages, tools) : std::nullopt;
  if (counted) {
    // Only a successful engine count replaces the remembered request; after a failure the earlier
    // one still serves bound. The count is stored without extra_, which count and bound each add
    // on return, so a later add_to_counts applies once to both.
    counted_messages_ = messages;
    counted_tools_ = tools;
    counted_ = counted;
  }
  const std::uint64_t tokens = counted ? *counted : estimate(messages, tools);
  return tokens + extra_;
}

std::optional<std::uint64_t> RequestMeter::bound(const std::vector<json::Value>& messages,
                                                 const std::vector<json::Value>& tools) const {
  // The remembered messages must be an exact prefix and the tools unchanged, since an edit or
  // removal would make the old count meaningless.
  if (!counted_ || messages.size() < counted_messages_.size() || tools != counted_tools_ ||
      !std::equal(counted_messages_.begin(), counted_messages_.end(), messages.begin()))
    return std::nullopt;
  std::uint64_t added = 0;
  for (std::size_t i = counted_messages_.size(); i < messages.size(); ++i)
    added += json::write(messages[i]).size() + kTemplateTokensPerMessage;
  // After a count of 1000, adding messages of 200 and 300 bytes gives 1000 + 216 + 316 = 1532,
  // plus extra_.
  return *counted_ + added + extra_;
}

std::uint64_t history_budget_bytes(std::uint64_t context) {
  // The comparison guards the unsigned subtraction: a context of 4096 allows 3 * 3196 = 9588
  // bytes, and one of 900 or less allows none.
  return context > kPromptReserveTokens ? kBytesPerToken * (context - kPromptReserveTokens) : 0;
}

std::uint64_t context_ceiling(const ChatEndpoint& endpoint) {
  // A stated limit can lower the cap but not raise it: a provider naming 1000000 still gets
  // 256000.
  if (!endpoint.engine) return std::min<std::uint64_t>(endpoint.context_limit.value_or(256000), 256000);
  return std::min<std::uint64_t>(endpoint.context_limit.value_or(32768), 32768);
}

std::optional<std::uint64_t> suggested_context(std::uint64_t tokens, const ChatEndpoint& endpoint) {
  const std::uint64_t ceiling = context_ceiling(endpoint);
  // The steps ascend, so the first fit is the smallest. Reply room is worked out anew for each
  // candidate. With a ceiling of 100000 the loop stops at 131072, and the ceiling itself is tried
  // afterwards.
  for (std::uint64_t c : {2048u, 4096u, 8192u, 16384u, 32768u, 65536u, 131072u, 256000u}) {
    if (c > ceiling) break;
    if (tokens + reply_room(endpoint, c) <= c) return c;
  }
  // A training context between the steps is a choice too.
  if (tokens + reply_room(endpoint, ceiling) <= ceiling) return ceiling;
  return std::nullopt;
}

namespace {

// What would help, without its end: a larger context where the model can
// run at one that holds `needed`, otherwise a model with a larger context.
struct Advice {
  std::string text;
  // True when the text tells the owner to pick a larger context, false when it asks for another
  // model; callers choose the sentence ending by it.
  bool choice = false;
};

Advice advice(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint) {
  // A suggestion no larger than the current context would not help, so it falls through to the
  // advice to change models.
  if (auto c = suggested_context(needed, endpoint); c && *c > context)
    return {where_to_choose(local) + std::to_string(*c) + " 或更大的上下文", true};
  if (local)
    return {"这个模型最多只能运行 " + std::to_string(context_ceiling(endpoint)) +
                " 个 token 的上下文，放不下这段对话，需要换用上下文更大的模型",
            false};
  return {"需要换用上下文更大的云端模型", false};
}

}  // namespace

std::string too_small_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint,
                           bool message) {
  const Advice a = advice(context, needed, local, endpoint);
  // The figure shown uses the reply room of the current context, while the suggested size was
  // tested with its own, so the two need not add up alike.
  return "当前模型的上下文只有 " + std::to_string(context) + " 个 token，放不下" +
         (message ? "系统提示、这条消息和回复" : "系统提示和回复") + "（约需 " +
         std::to_string(needed + reply_room(endpoint, context)) + " 个）。" + a.text + (a.choice ? "后再试。" : "。");
}

std::string tools_left_out_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint) {
  return "当前模型的上下文只有 " + std::to_string(context) + " 个 token，放不下工具列表，本轮只作普通对话回答。需要使用工具时，" +
         advice(context, needed, local, endpoint).text + "。";
}

std::string overflow_retry_text(const ContextOverflow& overflow, std::uint64_t context, bool compacted) {
  std::string detail;
  // The figures appear only if the refusal stated the prompt's size; a context it did not state is
  // filled in from the caller's value.
  if (overflow.prompt_tokens)
    detail = "（请求 " + std::to_string(*overflow.prompt_tokens) + " 个 token，上下文 " +
             std::to_string(overflow.context.value_or(context)) + " 个）";
  return "请求超出了模型的上下文" + detail + (compacted ? "，已自动压缩上下文后重试。" : "，已去掉工具列表后重试。");
}

std::string overflow_again_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint,
                                bool compacted) {
  const Advice a = advice(context, needed, local, endpoint);
  // Starting a new conversation is offered only beside a larger context, not beside a change of
  // model.
  return std::string(compacted ? "压缩后的对话仍超出模型的上下文" : "对话超出了模型的上下文") + "：这段对话约需 " +
         std::to_string(needed + reply_room(endpoint, context)) + " 个 token 的上下文，当前只有 " +
         std::to_string(context) + " 个。" + a.text + (a.choice ? "，或新建对话后再试。" : "。");
}

// With no token count to work from, this skips advice and quotes the configured context and the
// provider's own words instead.
std::string overflow_unmeasured_text(std::uint64_t configured, std::string_view refusal, bool compacted) {
  return std::string("云端模型以超出上下文为由拒绝了这次请求") + (compacted ? "，压缩对话后仍被拒绝" : "") +
         "。「模型提供方」中的上下文设置为 " + std::to_string(configured) +
         " 个 token，请核对它与该模型是否相符，或新建对话后再试。（" + std::string(refusal) + "）";
}

}  // namespace tessarix::studio_agent
