#include "src/wire/platform.h"
#include "platform/secret/secret.h"

#include "core/json/reader.h"
#include "core/util/numbers.h"
#include "src/wire/url.h"

namespace tessarix::wire {

namespace {
// Internal signal that the envelope was read but not accepted.
constexpr std::string_view kCodeNotOne = "code not 1";
constexpr std::string_view kNoData = "no data";
}  // namespace

std::shared_ptr<const http::Client> make_platform_client(std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.total_timeout = limit;
  options.connect_timeout = limit;
  options.max_body_bytes = kMaxReplyBytes;
  options.follow_redirects = false;
  options.use_env_proxy = false;
  return std::make_shared<const http::Client>(options);
}

std::string status_message(int status, bool device) {
  switch (status) {
    case 400: return "接入参数无效或当前设备架构尚未开放。";
    case 401: return device ? std::string(kDeviceAuthMessage) : "开发者密钥无效或已失效。";
    case 403: return device ? std::string(kDeviceAuthMessage) : "接入未获授权，请检查开发者密钥的闲置算力设备绑定权限。";
    case 404: return std::string(kNotFoundMessage);
    case 409: return "此接入申请状态已变更，请在平台查看后重试。";
    case 429: return "请求过于频繁，请稍后重试。";
    case 503: return "平台闲置算力绑定服务暂不可用。";
    default: return "平台请求失败（HTTP " + std::to_string(status) + "）。";
  }
}

PlatformRequest::~PlatformRequest() {
  for (const auto& h : request.headers) {
    if (http::iequals(h.name, "Authorization")) {
      // Headers are immutable through the list; wipe through a copy-free cast.
      auto& value = const_cast<std::string&>(h.value);
      platform::secure_wipe(value);
    }
  }
  platform::secure_wipe(request.body);
}

void PlatformRequest::add_header(std::string name, std::string value) {
  if (error) return;
  request.headers.add(std::move(name), std::move(value));
}

void PlatformRequest::set_json_body(std::string body) {
  if (error) return;
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
}

PlatformRequest build_platform_request(std::shared_ptr<const http::Client> client, std::string method,
                                       std::string url) {
  PlatformRequest req;
  req.client = std::move(client);
  req.request.method = std::move(method);
  req.request.url = std::move(url);
  req.request.max_body_bytes = kMaxReplyBytes;
  return req;
}

Result<PlatformRequest> set_bearer_auth(PlatformRequest req, std::string_view credential) {
  std::string_view key = trim_space(credential);
  if (key.empty() || key.size() > 512) return Error(std::string(kKeyMessage));
  for (char c : key) {
    if (c < 0x21 || c > 0x7e) return Error(std::string(kKeyMessage));
  }
  if (req.error) return req;
  std::string value = "Bearer ";
  value += key;
  req.request.headers.add("Authorization", value);
  platform::secure_wipe(value);
  req.request.headers.add("Accept", "application/json");
  return req;
}

std::variant<RawReply, SendError> send_raw(PlatformRequest req, std::uint64_t max_body) {
  if (req.error || !req.client) return SendError{SendFailure::kConnection};
  RawReply reply;
  bool body_failed = false;
  std::uint64_t held = 0;
  std::optional<std::uint64_t> announced;
  req.request.sink = http::CallbackSink{
      [&](int status, const http::Headers& headers) -> Status {
        reply.status = status;
        if (auto length = headers.get("Content-Length")) {
          // An announced length over the limit is refused before reading.
          std::optional<std::uint64_t> n = util::parse_u64(*length);
          // Digits past 64 bits announce more than any limit.
          if (!n && !length->empty() && length->find_first_not_of("0123456789") == std::string::npos) {
            n = UINT64_MAX;
          }
          if (n && *n > max_body) {
            body_failed = true;
            return Error("too large");
          }
          // The announced size, so the body arrives without a regrowth.
          if (n) announced = n;
        }
        // Every byte reserved is wiped when the reply goes: a small reply
        // (a ComfyUI queue, asked each second) gets a small buffer.
        reply.body.reserve(std::min<std::uint64_t>(max_body, announced.value_or(4 * 1024)));
        return ok_status();
      },
      [&](std::string_view chunk) -> Status {
        held = held + chunk.size() < held ? UINT64_MAX : held + chunk.size();
        if (held > max_body) {
          body_failed = true;
          return Error("too large");
        }
        if (reply.body.size() + chunk.size() > reply.body.capacity()) {
          // Grow by hand so no unwiped copy of the body is left behind.
          std::string bigger;
          bigger.reserve(std::max<std::size_t>(reply.body.capacity() * 2, reply.body.size() + chunk.size()));
          bigger.append(reply.body);
          platform::secure_wipe(reply.body);
          reply.body.swap(bigger);
        }
        reply.body.append(chunk);
        return ok_status();
      }};
  // The client refuses a 2xx body over the cap (announced or received) and
  // only truncates the body of another status, which is never read.
  req.request.max_body_bytes = max_body;
  auto sent = req.client->send(req.request);
  if (sent.ok() && (sent->status < 200 || sent->status > 299)) {
    return SendError{SendFailure::kStatus, sent->status};
  }
  if (body_failed) return SendError{SendFailure::kBody};
  if (!sent.ok()) {
    // Failing before the status line is a connection failure; after it,
    // the body could not be read.
    bool body = reply.status != 0 || http::kind_of(sent.error()) == http::ErrorKind::kTooLarge;
    return SendError{body ? SendFailure::kBody : SendFailure::kConnection};
  }
  reply.status = sent->status;
  return reply;
}

namespace {
// The reply around every platform answer: an object or an array of exactly
// the two values.
struct Envelope {
  std::optional<std::int64_t> code;
  std::optional<Value> data;
};
const json::Record<Envelope>& envelope_record() {
  static const auto r = json::Record<Envelope>("Envelope")
                            .optional("code", &Envelope::code)
                            .required_in_array()
                            .optional("data", &Envelope::data)
                            .required_in_array();
  return r;
}
}  // namespace

Status read_envelope(std::string_view body, const DataReader& read_data) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return Error(std::string(kUnrecognisedMessage)).because(parsed.error());
  auto envelope = json::read_json<Envelope>(*parsed, json::RecordCodec<Envelope, &envelope_record>{});
  if (!envelope.ok()) return Error(std::string(kUnrecognisedMessage)).because(std::move(envelope).error());
  const std::optional<std::int64_t>& code_value = envelope->code;
  const Value* data = envelope->data ? &*envelope->data : nullptr;
  // The whole reply is read before the code is judged.
  bool have_data = data != nullptr;
  if (have_data) {
    Status read = read_data(*data);
    if (!read.ok()) return Error(std::string(kUnrecognisedMessage)).because(read.error());
  }
  if (code_value != 1) return Error(std::string(kRefusedMessage)).because(std::string(kCodeNotOne));
  if (!have_data) return Error(std::string(kMissingDataMessage)).because(std::string(kNoData));
  return ok_status();
}

}  // namespace tessarix::wire
