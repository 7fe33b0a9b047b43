#include "src/studio_agent/context_budget.h"

#include <algorithm>

#include "core/http/client.h"
#include "core/json/reader.h"
#include "src/studio_agent/provider.h"

namespace tessarix::studio_agent {

namespace {

json::Value request_json(const std::vector<json::Value>& messages, const std::vector<json::Value>& tools) {
  json::Value body{{"messages", json::Value(messages)}};
  if (!tools.empty()) body["tools"] = json::Value(tools);
  return body;
}

std::string where_to_choose(bool local) {
  return local ? "请在「模型运行」中选择 " : "请在模型菜单的云端模型设置中把上下文调到 ";
}

}  // namespace

RequestMeter::RequestMeter(ChatEndpoint endpoint, bool engine) : endpoint_(std::move(endpoint)), engine_(engine) {
  if (engine_)
    client_ = std::make_unique<http::Client>(http::ClientOptions{.total_timeout = std::chrono::seconds(10),
                                                                 .connect_timeout = std::chrono::seconds(2),
                                                                 .max_body_bytes = 64ull << 20});
}
RequestMeter::~RequestMeter() = default;
RequestMeter::RequestMeter(RequestMeter&&) noexcept = default;

std::uint64_t RequestMeter::estimate(const std::vector<json::Value>& messages, const std::vector<json::Value>& tools) {
  // The length of {"messages":[…],"tools":[…]} written out, without
  // copying the messages into one value.
  std::uint64_t bytes = 14 + messages.size() + (tools.empty() ? 0 : 10 + tools.size());
  for (const auto& m : messages) bytes += json::write(m).size();
  for (const auto& t : tools) bytes += json::write(t).size();
  return (bytes + kBytesPerToken - 1) / kBytesPerToken;
}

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
    counted_messages_ = messages;
    counted_tools_ = tools;
    counted_ = counted;
  }
  const std::uint64_t tokens = counted ? *counted : estimate(messages, tools);
  return tokens + extra_;
}

std::optional<std::uint64_t> RequestMeter::bound(const std::vector<json::Value>& messages,
                                                 const std::vector<json::Value>& tools) const {
  if (!counted_ || messages.size() < counted_messages_.size() || tools != counted_tools_ ||
      !std::equal(counted_messages_.begin(), counted_messages_.end(), messages.begin()))
    return std::nullopt;
  std::uint64_t added = 0;
  for (std::size_t i = counted_messages_.size(); i < messages.size(); ++i)
    added += json::write(messages[i]).size() + 16;  // and the template's markers around it
  return *counted_ + added + extra_;
}

std::uint64_t reply_room(const ChatEndpoint& endpoint, std::uint64_t context) {
  const std::uint64_t max_tokens = is_loopback_endpoint(endpoint.base_url) ? 512 : 4096;
  return std::min(max_tokens, context / 4);
}

std::uint64_t suggested_context(std::uint64_t tokens, const ChatEndpoint& endpoint) {
  for (std::uint64_t c : {2048u, 4096u, 8192u, 16384u})
    if (tokens + reply_room(endpoint, c) <= c) return c;
  return 32768;
}

std::string too_small_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint) {
  return "当前模型的上下文只有 " + std::to_string(context) + " 个 token，放不下系统提示和回复（约需 " +
         std::to_string(needed + reply_room(endpoint, context)) + " 个）。" + where_to_choose(local) +
         std::to_string(suggested_context(needed, endpoint)) + " 或更大的上下文后再试。";
}

std::string tools_left_out_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint) {
  return "当前模型的上下文只有 " + std::to_string(context) + " 个 token，放不下工具列表，本轮只作普通对话回答。需要使用工具时，" +
         where_to_choose(local) + std::to_string(suggested_context(needed, endpoint)) + " 或更大的上下文。";
}

std::string overflow_retry_text(const ContextOverflow& overflow, std::uint64_t context) {
  std::string detail;
  if (overflow.prompt_tokens)
    detail = "（请求 " + std::to_string(*overflow.prompt_tokens) + " 个 token，上下文 " +
             std::to_string(overflow.context.value_or(context)) + " 个）";
  return "请求超出了模型的上下文" + detail + "，已自动压缩上下文后重试。";
}

std::string overflow_again_text(std::uint64_t context, std::uint64_t needed, bool local, const ChatEndpoint& endpoint) {
  return "压缩后的对话仍超出模型的上下文：这段对话约需 " + std::to_string(needed + reply_room(endpoint, context)) +
         " 个 token 的上下文，当前只有 " + std::to_string(context) + " 个。" + where_to_choose(local) +
         std::to_string(suggested_context(needed, endpoint)) + " 或更大的上下文，或新建对话后再试。";
}

}  // namespace tessarix::studio_agent
