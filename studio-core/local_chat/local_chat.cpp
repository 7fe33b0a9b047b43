#include "studio-core/local_chat/local_chat.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "core/http/client.h"
#include "core/json/reader.h"
#include "core/text/text.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {

namespace {

constexpr std::uint64_t kMaxStreamBytes = 64ull << 20;
constexpr auto kAfterEndMarker = std::chrono::seconds(2);

// The message of an OpenAI-style error object, or the object's text.
std::string error_message(const json::Value& error) {
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return m->get<std::string>();
  }
  if (error.is_string()) return error.get<std::string>();
  return json::write(error);
}

json::Value chat_request_body(const std::vector<ChatMessage>& messages) {
  json::Value list = json::Value::array();
  for (const auto& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  return {{"max_tokens", 384}, {"messages", std::move(list)}, {"stream", true}, {"temperature", 0.5}};
}

Error status_error(const http::Response& res, const std::string& url) {
  std::string phrase(res.reason.empty() ? http::reason_phrase(res.status) : res.reason);
  Error e = Error("HTTP " + std::to_string(res.status) + (phrase.empty() ? "" : " " + phrase))
                .because("POST " + http::redact_url(url));
  auto body = json::parse(res.body);
  if (body.ok() && body->is_object() && body->contains("error")) e = e.because(error_message((*body)["error"]));
  return e;
}

}  // namespace

ChatLimits& chat_limits() {
  static ChatLimits limits;
  return limits;
}

Status clear_chat_history(Studio& studio) {
  std::unique_lock engine(studio.operation_lock, std::try_to_lock);
  if (!engine.owns_lock()) return Error("请先停止生成再清空对话");
  return studio.store().put_text("chat", "active", "[]");
}

Result<std::string> run_local_chat(Studio& studio, const std::string& text, const FragmentSink& on_fragment) {
  if (text.size() > kMaxChatTextBytes || tessarix::text::trim_unicode_space(text).empty()) return Error("请输入有效提示词");
  // A stop from here on counts, also while the chat waits for its turn; a
  // running job holds the studio for its whole run, so the chat is refused
  // at once instead of waiting for it.
  studio.chat_stop = false;
  auto operation = take_operation_lock(studio, [&studio]() -> Status {
    TX_ASSIGN_OR_RETURN(bool busy, has_active_jobs(studio.store()));
    if (busy) return Error("请先等待本地工作流结束");
    return {};
  }, &studio.chat_stop);
  if (!operation.ok()) {
    if (operation.error().text() == kOperationWaitStoppedText) return std::string();
    return operation.error();
  }
  std::optional<LocalChatEndpoint> endpoint = local_chat_endpoint(studio);
  if (!endpoint) return Error("请从运行页启动模型");

  TX_ASSIGN_OR_RETURN(std::optional<std::vector<ChatMessage>> stored, get_chat_messages(studio.store()));
  std::vector<ChatMessage> messages = stored ? std::move(*stored) : std::vector<ChatMessage>{};
  messages.push_back({"user", text});

  // One client for every chat of the process: a later chat reuses the
  // connection that the last one left open.
  static const http::Client client(http::ClientOptions{.total_timeout = std::chrono::milliseconds(180'000)});
  http::Request req;
  req.method = "POST";
  req.url = endpoint->base + "/v1/chat/completions";
  req.headers.add("Authorization", "Bearer " + endpoint->api_key);
  req.headers.add("Content-Type", "application/json");
  req.body = json::write(chat_request_body(messages));
  req.total_timeout = chat_limits().chat_request;
  req.max_body_bytes = kMaxStreamBytes;
  // A stop ends the wait as well, even while the server sends nothing.
  req.cancel = &studio.chat_stop;
  // llama.cpp's error events end the chat; empty fragments show nothing.
  ChatStreamReader reader({.text = [&on_fragment](const std::string& f) {
                             if (!f.empty() && on_fragment) on_fragment(f);
                           }},
                          {.server_errors = true});
  const auto stop = [&studio] { return studio.chat_stop.load(); };
  // After the end marker the rest of the body is read unlooked-at, so the
  // connection stays open for the next chat; a server that then keeps the
  // body open is left after a moment, the answer being whole already.
  std::optional<std::chrono::steady_clock::time_point> ended;
  req.stop = [&ended] { return ended && std::chrono::steady_clock::now() - *ended > kAfterEndMarker; };
  req.sink = http::CallbackSink{
      .on_start = nullptr,
      .on_data = [&](std::string_view chunk) -> Status {
        TX_TRY(reader.feed(chunk, stop));
        if (reader.finished() && !ended) ended = std::chrono::steady_clock::now();
        if (reader.stopped()) return Error("stopped");
        return {};
      }};
  auto res = client.send(req);

  const bool cancelled = !res.ok() && http::kind_of(res.error()) == http::ErrorKind::kCancelled;
  const bool stopped = !reader.finished() && (reader.stopped() || cancelled);
  if (!reader.finished() && !stopped) {
    if (!res.ok()) return res.error();
    if (res->status >= 400) return status_error(*res, req.url);
    TX_TRY(reader.finish());
    // Without its end marker the answer may be cut anywhere: it is no answer.
    if (!reader.finished()) {
      return Error("本地模型的回答中断，未收到结束标记")
          .because(reader.answer().empty() ? "no text arrived" : "the stream ended mid-answer");
    }
  }

  const std::string& answer = reader.answer();
  if (answer.empty()) {
    if (stopped) return std::string();
    return Error("本地模型未返回文本");
  }
  messages.push_back({"assistant", answer});
  TX_TRY(save_chat_messages(studio.store(), messages));
  return answer;
}

}  // namespace tessarix::studio
