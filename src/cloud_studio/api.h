// The shared road of every call to the maker's cloud API: which origin a
// call goes to, the client it is sent with, the credential headers, and
// how a reply is judged (by its JSON body, never by its HTTP status).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

// Passed over when an authorisation still names it.
inline constexpr std::string_view kLegacyCloudApiOrigin = "https://cloud.norvell.cn";
// Used when nothing else names an origin.
inline constexpr std::string_view kDefaultCloudApiOrigin = "https://api.norvell.cn";
inline constexpr std::string_view kCloudUserAgent = "Tessarin/0.1.49";
inline constexpr std::string_view kBadOriginMessage = "请输入有效的 HTTPS 平台 API 地址。";

// The origin a cloud call goes to. Every source is normalised the way a
// saved platform address is (https, or http on a loopback host; no path),
// since each of them receives a password, a token or a developer key. An
// explicit origin that names something but is not such an address is an
// error, never silently replaced; a recorded one that is not is passed
// over. Without an explicit origin this never fails. Takes the auth lock
// itself: the caller must not hold it.
Result<std::string> resolve_cloud_api_origin(CloudStudioState& state,
                                             std::optional<std::string_view> explicit_origin);
std::string resolve_cloud_api_origin(CloudStudioState& state);

// A client for one call: the user agent and a total timeout. Connections
// are not kept between calls.
http::Client cloud_http_client(std::chrono::seconds timeout);
http::ClientOptions cloud_client_options(std::chrono::seconds timeout);

// A request with the developer key as bearer credential.
http::Request bearer_request(std::string method, std::string url, std::string_view key);

// The reply body as JSON, whatever the status; an error names why not.
Result<json::OrderedValue> reply_json(const http::Response& response);

// The payload of a cloud reply, or the error text it carries.
Result<json::OrderedValue> check_cloud_reply(const json::OrderedValue& reply);

// Sends, reads the body as JSON and checks it: `send_prefix` before a
// transport error, `parse_prefix` before a body that is not JSON.
Result<json::OrderedValue> cloud_call(const http::Client& client, const http::Request& request,
                                  std::string_view send_prefix, std::string_view parse_prefix);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper case).
std::string percent_encode_component(std::string_view text);

// Unix seconds now; 0 before 1970.
std::uint64_t now_unix_seconds();

// How the cloud studio tells the front end that something changed: the
// shell hands in the application's event emission.
using EventSink = std::function<void(const std::string& event, const json::Value& payload)>;

// Refuses event names with anything but letters, digits and "-/:_".
Status emit_json_event(const EventSink& sink, std::string_view name, const json::Value& payload);

// "cloud-studio-updated" with {"job_id": id}; a failure is ignored.
void announce_job(const EventSink& sink, std::string_view job_id);

}  // namespace tessarix::cloud_studio
