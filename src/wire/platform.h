// Every call to the compute platform: build the request, add the
// credential, send it, turn the status into one fixed message, read the
// reply within 1 MiB and unwrap its {code, data} envelope.
//
//   auto req = build_platform_request(client, "GET", origin + "/api/agent/v1/jobs/history");
//   req.add_header("X-Tenant-Id", tenant);
//   TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), token));
//   auto history = send_platform_request<HistoryResponse>(std::move(req), true, read_history);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/result.h"
#include "platform/secret/secret.h"
#include "src/wire/id.h"

namespace tessarix::wire {

inline constexpr std::string_view kKeyMessage = "请输入有效的开发者密钥。";
inline constexpr std::string_view kConnectionMessage = "无法连接平台，请检查 API 地址和网络。";
inline constexpr std::string_view kUnrecognisedMessage = "平台返回了无法识别的数据。";
inline constexpr std::string_view kRefusedMessage = "平台拒绝了请求，请检查开发者权限与接入申请状态。";
inline constexpr std::string_view kMissingDataMessage = "平台响应缺少接入数据。";
inline constexpr std::string_view kNotFoundMessage = "当前平台暂未提供此接口。";
inline constexpr std::string_view kDeviceAuthMessage = "设备认证已失效，暂时无法查看接单记录。";
inline constexpr std::string_view kBadPlatformUrlMessage = "请输入有效的 HTTPS 平台 API 地址。";

inline constexpr std::uint64_t kMaxReplyBytes = 1u << 20;

// The platform client: 18 s for a whole exchange, no redirects, no proxy,
// no User-Agent. The ComfyUI probe uses the same with 4 s.
std::shared_ptr<const http::Client> make_platform_client(
    std::chrono::milliseconds limit = std::chrono::seconds(18));

// The fixed message of a non-2xx status.
std::string status_message(int status, bool device_credential);

class PlatformRequest {
 public:
  PlatformRequest() = default;
  PlatformRequest(PlatformRequest&&) = default;
  PlatformRequest& operator=(PlatformRequest&&) = default;
  ~PlatformRequest();

  // Headers added after an error are dropped; the error surfaces on send.
  void add_header(std::string name, std::string value);
  void set_json_body(std::string body);

  std::shared_ptr<const http::Client> client;
  http::Request request;
  std::optional<Error> error;
};

PlatformRequest build_platform_request(std::shared_ptr<const http::Client> client, std::string method,
                                       std::string url);

// Adds "Authorization: Bearer <trimmed credential>" and Accept. The
// credential must be 1 to 512 visible ASCII bytes after trimming.
Result<PlatformRequest> set_bearer_auth(PlatformRequest request, std::string_view credential);

// The body of a 2xx reply, or the status/connection message. Used by
// send_platform_request and by the ComfyUI probe with its own limit.
struct RawReply {
  int status = 0;
  std::string body;
  ~RawReply() { platform::secure_wipe(body); }
};
enum class SendFailure { kConnection, kStatus, kBody };
struct SendError {
  SendFailure kind;
  int status = 0;
};
std::variant<RawReply, SendError> send_raw(PlatformRequest request, std::uint64_t max_body);

// Parses a reply body as the envelope; `read_data` reads `data` when present.
using DataReader = std::function<Status(const Value& data)>;
Status read_envelope(std::string_view body, const DataReader& read_data);

template <class T>
Result<T> send_platform_request(PlatformRequest request, bool device_credential,
                                const std::function<Result<T>(const Value&)>& reader) {
  auto sent = send_raw(std::move(request), kMaxReplyBytes);
  if (auto* failure = std::get_if<SendError>(&sent)) {
    if (failure->kind == SendFailure::kConnection) return Error(std::string(kConnectionMessage));
    if (failure->kind == SendFailure::kStatus) return Error(status_message(failure->status, device_credential));
    return Error(std::string(kUnrecognisedMessage));
  }
  std::optional<T> data;
  Status parsed = read_envelope(std::get<RawReply>(sent).body, [&](const Value& v) -> Status {
    auto read = reader(v);
    if (!read.ok()) return std::move(read).error();
    data = std::move(read).value();
    return ok_status();
  });
  if (!parsed.ok()) return parsed.error();
  return std::move(*data);
}

}  // namespace tessarix::wire
