/*
 * Turns the bytes of a streamed chat reply into collected text, tool calls and token usage. feed()
 * buffers bytes until a line is complete, line() decides what the line means, and chunk() adds a
 * parsed payload to the running totals and tells the sink. Once the done marker or a stop request
 * is seen, later calls to feed() and finish() do nothing. finish() belongs after the last feed(),
 * to read a line left without a line feed.
 */
#include "studio-core/local_chat/chat_stream.h"

#include <cmath>
#include <limits>

#include "core/json/reader.h"
#include "core/util/numbers.h"

namespace tessarix::studio {

namespace {

constexpr std::string_view kData = "data:";
constexpr std::string_view kError = "error:";

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A signed number is accepted when it is not negative; a negative, fractional or text value counts
// as absent rather than as zero.
std::optional<std::uint64_t> count_of(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The message of an OpenAI-style error object, or the object's text.
std::string error_message(const json::Value& error) {
  if (const auto* m = member(error, "message"); m && m->is_string()) return m->get<std::string>();
  if (error.is_string()) return error.get<std::string>();
  return json::write(error);
}

Error server_error(const json::Value& error) { return Error("本地模型出错：" + error_message(error)); }

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void parse_llama_timings(ChatUsage& usage, const json::Value& chunk) {
  const json::Value* u = member(chunk, "usage");
  if (u && !u->is_object()) u = nullptr;
  const json::Value* t = member(chunk, "timings");
  auto from_usage = [&](const char* key) { return u ? count_of(member(*u, key)) : std::nullopt; };
  auto from_timings = [&](const char* key) { return t ? count_of(member(*t, key)) : std::nullopt; };

  if (auto prompt = from_usage("prompt_tokens")) {
    usage.input_tokens = prompt;
  } else if (auto prompt_n = from_timings("prompt_n")) {
    // Both parts of the prompt count: prompt_n 10 and cache_n 90 give 100 input tokens. Near the
    // 64-bit limit the sum stays at the maximum instead of wrapping.
    usage.input_tokens = util::saturating_add(*prompt_n, from_timings("cache_n").value_or(0));
  }
  if (auto completion = from_usage("completion_tokens")) {
    usage.output_tokens = completion;
  } else if (auto predicted = from_timings("predicted_n")) {
    usage.output_tokens = predicted;
  }
  auto predicted = from_timings("predicted_n");
  const json::Value* ms = t ? member(*t, "predicted_ms") : nullptr;
  if (predicted && ms && ms->is_number()) {
    const double v = ms->get<double>();
    // Tokens and time must both be positive or both zero. 12 tokens in 0 ms, or 0 tokens in 5 ms,
    // are dropped, and the pair from an earlier chunk stays.
    if (std::isfinite(v) && ((*predicted > 0 && v > 0) || (*predicted == 0 && v == 0))) {
      usage.timed_tokens = predicted;
      usage.generation_ms = v;
    }
  }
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
    // A view into pending_, so the buffer is cut only after the loop. start moves on before the
    // line is read, so a line that fails is consumed too.
    std::string_view l(pending_.data() + start, end - start);
    start = end + 1;
    status = line(l);
    if (!status.ok()) break;
  }
  pending_.erase(0, start);
  // The unfinished tail is measured against 524288 bytes, so a body that never sends a line feed
  // cannot grow the buffer without end.
  if (status.ok() && !finished_ && !stopped_ && pending_.size() > kMaxStreamLineBytes)
    return Error(std::string(kTextStreamLineTooLong));
  return status;
}

Status ChatStreamReader::finish() {
  if (finished_ || stopped_ || pending_.empty()) return {};
  std::string last = std::move(pending_);
  pending_.clear();
  return line(last);
}

Status ChatStreamReader::line(std::string_view l) {
  // Checked on a whole line, since a body chunk may end in the middle of a multi-byte character.
  if (!json::is_utf8(l)) return Error(std::string(kTextStreamNotUtf8));
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  if (l.empty()) return {};
  if (options_.server_errors && l.starts_with(kError)) {
    auto error = json::parse(l.substr(kError.size()));
    return server_error(error.ok() ? *error : json::Value(std::string(l.substr(kError.size()))));
  }
  // Other event-stream lines, such as comments and event names, are skipped, as is an error line
  // when server_errors is off.
  if (!l.starts_with(kData)) return {};
  std::string_view payload = l.substr(kData.size());
  while (!payload.empty() && is_white(payload.front())) payload.remove_prefix(1);
  if (payload == "[DONE]") {
    finished_ = true;
    return {};
  }
  auto parsed = json::parse(payload);
  if (!parsed.ok()) return Error(std::string(options_.bad_chunk_text)).because(parsed.error());
  if (options_.server_errors) {
    if (const auto* error = member(*parsed, "error"); error && !error->is_null()) return server_error(*error);
  }
  return chunk(*parsed);
}

Status ChatStreamReader::chunk(const json::Value& c) {
  // Usage is read before choices because a closing usage chunk may come with an empty choices
  // list, which returns early below.
  const ChatUsage before = usage_;
  parse_llama_timings(usage_, c);
  if (usage_ != before && sink_.usage) {
    const json::Value* u = member(c, "usage");
    sink_.usage(usage_, u && u->is_object());
  }

  const json::Value* choices = member(c, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return {};
  const json::Value& first = (*choices)[0];
  if (const auto* reason = member(first, "finish_reason"); reason && reason->is_string())
    finish_reason_ = reason->get<std::string>();
  const json::Value* delta = member(first, "delta");
  if (!delta || !delta->is_object()) return {};

  if (const auto* r = member(*delta, "reasoning_content"); r && r->is_string() && !r->get_ref<const std::string&>().empty()) {
    reasoning_ += r->get_ref<const std::string&>();
    if (sink_.reasoning) sink_.reasoning(r->get_ref<const std::string&>());
  }
  if (const auto* text = member(*delta, "content"); text && text->is_string()) {
    answer_ += text->get_ref<const std::string&>();
    if (sink_.text) sink_.text(text->get_ref<const std::string&>());
  }

  const json::Value* calls = member(*delta, "tool_calls");
  if (!calls || !calls->is_array()) return {};
  for (const auto& element : *calls) {
    // Pieces join by index: arguments {"a" and then :1} under index 0 become {"a":1}. Indexes 0 to
    // 63 are accepted, and a piece without one is refused because its call is unknown.
    auto index = count_of(member(element, "index"));
    if (!index) return Error(std::string(kTextCallWithoutIndex));
    if (*index >= kMaxStreamedCalls) return Error(std::string(kTextTooManyCalls));
    StreamedCall& call = calls_[*index];
    if (const auto* id = member(element, "id"); id && id->is_string()) call.id += id->get_ref<const std::string&>();
    const json::Value* function = member(element, "function");
    if (function && function->is_object()) {
      if (const auto* name = member(*function, "name"); name && name->is_string())
        call.name += name->get_ref<const std::string&>();
      if (const auto* args = member(*function, "arguments"); args && args->is_string())
        call.arguments += args->get_ref<const std::string&>();
    }
    if (call.arguments.size() > kMaxCallArgumentBytes) return Error(std::string(kTextCallArgumentsTooLong));
  }
  return {};
}

}  // namespace tessarix::studio
