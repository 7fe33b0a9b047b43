/*
 * Builds a chat-completions request, sends it and gathers the streamed answer into one reply,
 * while fragments go to the caller's sink as they arrive. Bytes flow from the HTTP client's
 * callbacks into a stream reader, whose own callbacks raise the events; after the transfer the
 * reader's state, not the client's result, decides whether the reply is complete. Failures before
 * a 2xx reply may be tried again with growing pauses, later ones may not. Helpers above that loop
 * word a failure as the engine's or the provider's and mask the key. The waits sit in one
 * process-wide object.
 */
#include "src/studio_agent/provider_stream.h"

#include <algorithm>
#include <cstdlib>

#include "core/errors/owner_text.h"
#include "core/http/client.h"
#include "core/json/reader.h"
#include "core/util/test_switches.h"
#include "src/studio_agent/text.h"

namespace tessarix::studio_agent {

namespace {

using Clock = std::chrono::steady_clock;

// Text of the error with which the sink stops the transfer once the reader is finished. It does
// not reach the caller, because a finished reader is checked before the client's result.
constexpr std::string_view kDoneSentinel = "end of stream";

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  auto text = util::test_switch(name);
  if (!text || text->empty()) return fallback;
  const char* v = text->c_str();
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // The whole text must be a number of zero or more: "250" gives 250 ms, while "250ms" and "-5"
  // give the fallback.
  return end && *end == '\0' && n >= 0 ? std::chrono::milliseconds(n) : fallback;
}

// Only `text` is lowered, so `needle` must already be lower case.
bool ascii_lower_contains(std::string_view text, std::string_view needle) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find(needle) != std::string::npos;
}

// What a header value may hold: visible ASCII, the space and the tab.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

std::string status_text(int status) {
  std::string_view phrase = http::reason_phrase(status);
  return std::to_string(status) + (phrase.empty() ? "" : " " + std::string(phrase));
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json::as_u64(*it);
}

// The failure is worded as the side that answered: the studio's own engine
// or the owner's remote provider.
Error status_failure_text(const http::Response& res, const ChatEndpoint& endpoint,
                          std::optional<ContextOverflow>* overflow) {
  auto body = json::parse(res.body);
  std::optional<std::string> message = body.ok() ? provider_error_message(*body) : std::nullopt;
  // A provider may quote the key in its message, so it is masked before the message becomes part
  // of an error.
  if (message) message = without_secret(std::move(*message), endpoint.api_key);
  if (overflow && body.ok()) *overflow = read_context_overflow(res.status, *body);
  const std::string_view prefix = endpoint.engine ? kTextRequestFailedPrefix : kTextRemoteRequestFailedPrefix;
  return http::status_failure(
      Error(std::string(prefix) + status_text(res.status) + "）" + error_detail_suffix(message, "")), res.status);
}

// The host a remote failure names, so the owner sees which service failed.
std::string endpoint_host(const std::string& base_url) {
  std::string url = http::redact_url(trim_trailing_slashes(base_url));
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool retried_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

// Replaces the first `slot` only and leaves a text without it unchanged, so the engine's texts,
// which name no host, can pass through the same calls.
void fill(std::string& text, std::string_view slot, const std::string& value) {
  if (auto at = text.find(slot); at != std::string::npos) text.replace(at, slot.size(), value);
}

// "180 秒", or "300 毫秒" for a wait of no whole seconds.
std::string wait_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " 秒" : std::to_string(ms) + " 毫秒";
}

// The first number after `lead` in `text`.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view lead) {
  const std::size_t at = text.find(lead);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + lead.size();
  std::uint64_t n = 0;
  std::size_t digits = 0;
  // Digits must follow `lead` directly. Stopping after 12 of them keeps `n` below 10^12, so the
  // sum cannot overflow.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 12; ++i, ++digits) n = n * 10 + (text[i] - '0');
  return digits > 0 ? std::optional(n) : std::nullopt;
}

// The prompt's tokens in "…you requested 9000 tokens (4904 in the messages, …".
std::optional<std::uint64_t> messages_figure(std::string_view text) {
  const std::size_t at = text.find(" in the messages");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  // No digits right before the phrase means no figure. More than 12 are refused too, which keeps
  // std::stoull within range so that it cannot throw.
  if (start == at || at - start > 12) return std::nullopt;
  return std::stoull(std::string(text.substr(start, at - start)));
}

}  // namespace

TurnTimings& turn_timings() {
  // The switches are read once, at the first call. Later changes go through the returned reference
  // and are seen by the whole process.
  static TurnTimings t = [] {
    TurnTimings d;
    d.retry_step = env_ms("TESSARIX_ASSISTANT_RETRY_MS", d.retry_step);
    d.approval_wait = env_ms("TESSARIX_ASSISTANT_APPROVAL_MS", d.approval_wait);
    return d;
  }();
  return t;
}

Error endpoint_transport_failure(const ChatEndpoint& endpoint, const Error& error, bool mid_stream, bool connected,
                                 std::chrono::milliseconds waited) {
  const http::ErrorKind kind = http::kind_of(error);
  // Errors that did not come from the transfer, such as the one for a key unfit for a header, pass
  // through as they are.
  if (kind == http::ErrorKind::kNone) return error;
  // A timeout while still connecting fails this test and is worded below as a server that cannot
  // be reached.
  if (kind == http::ErrorKind::kTimeout && (mid_stream || connected)) {
    std::string fixed(endpoint.engine ? (mid_stream ? kTextEngineStalled : kTextEngineSilent)
                                      : (mid_stream ? kTextRemoteStalled : kTextRemoteSilent));
    fill(fixed, "{host}", endpoint_host(endpoint.base_url));
    fill(fixed, "{wait}", wait_text(waited));
    return owner_error(fixed, error);
  }
  if (endpoint.engine) return owner_error(mid_stream ? kTextEngineCut : kTextEngineUnreachable, error);
  std::string fixed(mid_stream ? kTextRemoteCut : kTextRemoteUnreachable);
  // Both remote texts end in "：", so the host goes in just before it. The size is taken in bytes,
  // as the colon takes several in UTF-8.
  fixed.insert(fixed.size() - std::string_view("：").size(), "（" + endpoint_host(endpoint.base_url) + "）");
  return owner_error(fixed, error);
}

std::uint64_t reply_room(const ChatEndpoint& endpoint, std::uint64_t context) {
  const std::uint64_t max_tokens = endpoint.engine ? 512 : 4096;
  // An engine context of 1024 leaves 256 tokens for the reply; from 2048 on the full 512 are asked
  // for. A provider reaches its 4096 at a context of 16384.
  return std::min(max_tokens, context / 4);
}

bool is_loopback_endpoint(std::string_view base_url) {
  std::string base = trim_trailing_slashes(base_url);
  return base.starts_with("http://127.0.0.1") || base.starts_with("http://localhost");
}

std::string chat_completions_url(std::string_view base_url) {
  std::string base = trim_trailing_slashes(base_url);
  return base + (base.ends_with("/v1") ? "/chat/completions" : "/v1/chat/completions");
}

json::Value chat_request_body(const ChatEndpoint& endpoint, std::vector<json::Value> messages,
                              const std::vector<json::Value>& tools, std::uint64_t context) {
  const bool loopback = endpoint.engine;
  json::Value list = json::Value::array();
  // Moves the vector into the array's own storage, so long conversations are not copied message by
  // message.
  list.get_ref<json::Value::array_t&>() = std::move(messages);
  json::Value body{{"max_tokens", reply_room(endpoint, context)},
                   {"messages", std::move(list)},
                   {"model", endpoint.model},
                   {"stream", true},
                   {"stream_options", {{"include_usage", true}}},
                   {"temperature", loopback ? 0.1 : 0.3}};
  // Timings with each token are a llama.cpp extension and feed the live usage updates, so a
  // provider is not sent this member.
  if (loopback)
    body["timings_per_token"] = true;
  else if (ascii_lower_contains(endpoint.model, "omni"))
    body["modalities"] = json::Value::array({"text"});
  // Both members are left out together when there are no tools, so `tool_choice` is not sent
  // without a list to choose from.
  if (!tools.empty()) {
    body["tool_choice"] = "auto";
    body["tools"] = tools;
  }
  return body;
}

std::optional<ContextOverflow> read_context_overflow(int status, const json::Value& body) {
  if (status != 400 && status != 413) return std::nullopt;
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  // The default is a JSON value, so a member of another type is compared and not converted: a
  // numeric "code" of 400 simply differs from the string.
  const bool llama = error->value("type", json::Value()) == "exceed_context_size_error";
  const bool openai = error->value("code", json::Value()) == "context_length_exceeded";
  if (!llama && !openai) return std::nullopt;
  // Figures given as members win; the message is searched only for those still absent. Both may
  // stay empty, and the result still says that the request was too long.
  ContextOverflow out{unsigned_member(*error, "n_prompt_tokens"), unsigned_member(*error, "n_ctx")};
  const auto message = error->find("message");
  if (message != error->end() && message->is_string()) {
    const std::string& text = message->get_ref<const std::string&>();
    if (!out.context) out.context = number_after(text, "maximum context length is ");
    if (!out.prompt_tokens) out.prompt_tokens = messages_figure(text);
  }
  return out;
}

std::string without_secret(std::string text, std::string_view secret) {
  // An empty secret would be found at every position, and the loop below would insert masks
  // without end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
    text.replace(at, secret.size(), "••••");
  return text;
}

Result<StepReply> stream_chat_step(const ChatEndpoint& endpoint, std::vector<json::Value> messages,
                                   const std::vector<json::Value>& tools, std::uint64_t context, const StreamSink& sink,
                                   const CancelSignal& cancel, std::optional<ContextOverflow>* overflow) {
  // Clears what an earlier call left, so a figure found there afterwards belongs to this request.
  if (overflow) overflow->reset();
  const TurnTimings& timings = turn_timings();
  const bool loopback = endpoint.engine;
  // A fresh client per step; its retries reuse the connection.
  const http::Client client(http::ClientOptions{
      .total_timeout = std::chrono::hours(24 * 365),
      .connect_timeout = loopback ? timings.loopback_connect : timings.remote_connect,
      .max_body_bytes = 1ull << 40});
  http::Request req;
  req.method = "POST";
  req.url = chat_completions_url(endpoint.base_url);
  req.headers.add("Content-Type", "application/json");
  if (!endpoint.api_key.empty()) req.headers.add("Authorization", "Bearer " + endpoint.api_key);
  req.body = json::write(chat_request_body(endpoint, std::move(messages), tools, context));
  // Silence is what limits a running reply: the client's total limit is a year, so a slow answer
  // may go on as long as bytes keep coming.
  req.stall_timeout = timings.read_timeout;
  req.max_error_body_bytes = 1u << 20;
  req.stop = [&cancel] { return cancel.cancelled(); };

  auto notify = [&](StreamEvent e) {
    if (sink) sink(e);
  };

  // Leaves only by a return. The third attempt cannot set `retry`, so three requests are the most
  // that go out.
  for (int attempt = 1;; ++attempt) {
    if (cancel.cancelled()) return cancelled_error();
    bool streaming = false;
    bool connected = false;
    // This callback and the sink below refer to locals of the current attempt, so both are set
    // anew before each send.
    req.on_connected = [&connected] { connected = true; };
    // What the reply itself broke is said as it is, not as a failed request.
    std::optional<Error> unreadable;
    std::optional<Clock::time_point> last_usage;
    studio::ChatStreamReader reader(
        {.text = [&](const std::string& f) { notify({StreamEvent::Kind::text, f, {}}); },
         .reasoning = [&](const std::string& f) { notify({StreamEvent::Kind::reasoning, f, {}}); },
         .usage =
             [&](const Usage& u, bool usage_object) {
               const auto now = Clock::now();
               // With a spacing of 150 ms, updates at 0, 100 and 160 ms pass the first and the
               // third. A chunk with a usage object always passes, since it holds the server's own
               // figures, and restarts the spacing.
               if (!usage_object && last_usage && now - *last_usage < timings.usage_spacing) return;
               last_usage = now;
               notify({StreamEvent::Kind::usage, {}, u});
             }},
        {.bad_chunk_text = kTextBadStreamChunk});
    req.sink = http::CallbackSink{
        .on_start = [&](int, const http::Headers&) -> Status {
          streaming = true;
          return {};
        },
        .on_data = [&](std::string_view bytes) -> Status {
          if (Status fed = reader.feed(bytes); !fed.ok()) {
            // Kept outside the client's result, so it can be returned in its own words after the
            // transfer has been stopped.
            unreadable = fed.error();
            return fed;
          }
          // The rest of the body is not read.
          if (reader.finished()) return Error(std::string(kDoneSentinel));
          return {};
        }};

    // An unfit key is refused here without touching the network; the error then takes the same
    // path as a failed transfer.
    Result<http::Response> res = header_safe(endpoint.api_key)
                                     ? client.send(req)
                                     : Result<http::Response>(Error(std::string(kTextBadHeader)));
    // Comes before the other checks because a cancelled transfer also returns as a failure, which
    // would otherwise be worded or retried as one.
    if (cancel.cancelled()) return cancelled_error();
    if (unreadable) return std::move(*unreadable);

    if (streaming || reader.finished()) {
      // From the first byte of a 2xx reply on, nothing is retried.
      if (!reader.finished()) {
        // Fragments may already have reached the sink, and another attempt would deliver them
        // twice. A failed transfer and a body that ended normally without its end mark get
        // different texts.
        if (!res.ok()) return endpoint_transport_failure(endpoint, res.error(), true, true, timings.read_timeout);
        return Error(std::string(loopback ? kTextStreamClosedEarly : kTextRemoteStreamClosedEarly));
      }
      StepReply reply{reader.usage(), reader.answer(), reader.reasoning(), finish_tool_calls(reader.calls()),
                      reader.finish_reason()};
      // Reasoning alone does not count as an answer, but tool calls without text do.
      if (is_blank(reply.text) && reply.calls.empty()) return Error(std::string(kTextEmptyReply));
      return reply;
    }

    bool retry = false;
    Error failure("");
    if (!res.ok()) {
      failure = std::move(res).error();
      // A server that took the request and stayed silent would only keep
      // the turn waiting as long again.
      if (connected && http::kind_of(failure) == http::ErrorKind::kTimeout)
        return endpoint_transport_failure(endpoint, failure, false, true, timings.read_timeout);
      retry = attempt < 3;
    } else {
      failure = status_failure_text(*res, endpoint, overflow);
      retry = attempt < 3 && retried_status(res->status);
    }
    // A status failure already has its wording, while a transfer failure gets it only here, once
    // no attempt is left.
    if (!retry) return res.ok() ? failure : endpoint_transport_failure(endpoint, failure, false);
    notify({StreamEvent::Kind::retry, {}, {}});
    // The pause grows with the attempt: at a step of 300 ms it is 300 ms, then 600 ms. A cancel
    // ends it early.
    if (cancel.wait_for(timings.retry_step * attempt)) return cancelled_error();
  }
}

}  // namespace tessarix::studio_agent
