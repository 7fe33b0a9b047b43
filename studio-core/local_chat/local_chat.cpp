#include "studio-core/local_chat/local_chat.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "core/http/client.h"
#include "core/json/reader.h"
#include "studio-core/local_chat/chat_text.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {

namespace {

constexpr std::uint64_t kMaxStreamBytes = 64ull << 20;
constexpr auto kAfterEndMarker = std::chrono::seconds(2);
constexpr std::string_view kData = "data: ";
constexpr std::string_view kError = "error:";

// The message of an OpenAI-style error object, or the object's text.
std::string error_message(const json::Value& error) {
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return m->get<std::string>();
  }
  if (error.is_string()) return error.get<std::string>();
  return json::write(error);
}

Error server_error(const json::Value& error) { return Error("本地模型出错：" + error_message(error)); }

// The fragment of one streamed chunk: choices[0].delta.content.
const json::Value* delta_content(const json::Value& chunk) {
  if (!chunk.is_object()) return nullptr;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return nullptr;
  const json::Value& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return nullptr;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return nullptr;
  return &*content;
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

Status ChatStreamReader::feed(std::string_view bytes, const std::function<bool()>& stop) {
  if (finished_ || stopped_) return {};
  pending_.append(bytes);
  std::size_t start = 0;
  Status status;
  while (!finished_ && !stopped_) {
    std::size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    if (stop && stop()) {
      stopped_ = true;
      break;
    }
    std::string_view l(pending_.data() + start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    start = end + 1;
    status = line(l);
    if (!status.ok()) break;
  }
  pending_.erase(0, start);
  return status;
}

Status ChatStreamReader::finish() {
  if (finished_ || stopped_ || pending_.empty()) return {};
  std::string last = std::move(pending_);
  pending_.clear();
  std::string_view l(last);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return line(l);
}

Status ChatStreamReader::line(std::string_view l) {
  if (!json::is_utf8(l)) return Error("本地模型返回的文本不是有效的 UTF-8");
  // llama.cpp's server reports a failure inside the stream as an error event.
  if (l.starts_with(kError)) {
    auto error = json::parse(l.substr(kError.size()));
    return server_error(error.ok() ? *error : json::Value(std::string(l.substr(kError.size()))));
  }
  if (!l.starts_with(kData)) return {};
  std::string_view payload = l.substr(kData.size());
  if (payload == "[DONE]") {
    finished_ = true;
    return {};
  }
  auto chunk = json::parse(payload);
  if (!chunk.ok()) return Error("本地模型返回的数据无效").because(chunk.error());
  if (chunk->is_object()) {
    auto error = chunk->find("error");
    if (error != chunk->end() && !error->is_null()) return server_error(*error);
  }
  if (const json::Value* content = delta_content(*chunk)) {
    const std::string& fragment = content->get_ref<const std::string&>();
    answer_ += fragment;
    if (on_fragment_) on_fragment_(fragment);
  }
  return {};
}

Status clear_chat_history(Studio& studio) {
  std::unique_lock engine(studio.operation_lock, std::try_to_lock);
  if (!engine.owns_lock()) return Error("请先停止生成再清空对话");
  return studio.store().put_text("chat", "active", "[]");
}

Result<std::string> run_local_chat(Studio& studio, const std::string& text, const FragmentSink& on_fragment) {
  if (text.size() > kMaxChatTextBytes || trim_white_space(text).empty()) return Error("请输入有效提示词");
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
  ChatStreamReader reader(on_fragment);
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
