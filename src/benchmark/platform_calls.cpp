/*
 * Sends the benchmark's four requests to the compute platform and turns the replies into data or
 * an error for the owner. Each public request function picks the origin with platform_api_origin,
 * builds its query or body and goes through call, which adds the machine headers, sends, parses
 * and unwraps the envelope. The asset downloads share benchmark_http_client, so its timeout and
 * redirect rules apply to them too.
 */
#include "src/benchmark/platform_calls.h"

#include <cmath>

#include "core/errors/owner_text.h"
#include "core/fs/path_text.h"
#include "core/http/address_rule.h"
#include "core/http/web_url.h"
#include "core/json/reader.h"
#include "core/version.h"
#include "src/benchmark/assets.h"
#include "src/cloud_studio/connection.h"
#include "src/wire/url.h"

namespace tessarix::benchmark {
using OV = json::OrderedValue;
// Request bodies go out with their keys in ascending order.

namespace {

constexpr std::string_view kPrefix = "/api/v1/idle-compute/desktop/benchmark";

// `connect_message` opens errors where no usable answer came, `parse_message` those where a reply
// arrived but could not be read.
struct Endpoint {
  std::string_view method;
  std::string_view path;
  int timeout_seconds;
  std::string_view connect_message;
  std::string_view parse_message;
};

// The path ends in "?" because call appends the query directly to it.
constexpr Endpoint kCases{"GET", "/cases?", 20, "连接平台考题服务失败：", "解析考题响应失败："};
constexpr Endpoint kStart{"POST", "/start", 20, "无法连接评估服务端：", "解析开考响应失败："};
constexpr Endpoint kFinish{"POST", "/finish", 30, "提交评估结果失败：", "解析评估结果响应失败："};
constexpr Endpoint kSubscribe{"POST", "/subscribe", 20, "订阅开放提醒失败：", "解析订阅响应失败："};

// A non-finite figure has no JSON number: it goes out as null.
json::Value real(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// `body` may be null, which sends neither content nor a Content-Type.
Result<OV> call(const CallContext& c, const std::string& origin, const Endpoint& e, std::string query,
                const json::Value* body) {
  TX_ASSIGN_OR_RETURN(auto client, benchmark_http_client(e.timeout_seconds));
  http::Request req;
  req.method = std::string(e.method);
  req.url = origin + std::string(kPrefix) + std::string(e.path) + query;
  // Plain http reaches only this machine: the reply decides what the owner
  // is told and the report carries the machine's hash.
  if (!http::is_https_or_loopback(req.url))
    return Error(std::string(e.connect_message) + "平台地址必须使用 HTTPS（本机地址除外）");
  req.headers.add("X-Machine-Hash", c.identity.machine_hash);
  req.headers.add("X-Client-Version", kAppVersion);
  if (body) {
    req.headers.add("Content-Type", "application/json");
    // Invalid UTF-8, possible in a device name or a failure reason, is replaced; the default
    // handler would throw.
    req.body = body->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
  // 8 MiB.
  req.max_body_bytes = 8u << 20;
  auto res = client.send(req);
  if (!res.ok()) {
    // A reply that began but could not be read whole is a parse failure.
    auto kind = http::kind_of(res.error());
    bool began = kind == http::ErrorKind::kInterrupted || kind == http::ErrorKind::kTooLarge;
    return owner_error(began ? e.parse_message : e.connect_message, res.error());
  }
  // Parsed before the status is looked at, so an error status with an envelope still yields the
  // platform's own message. If a key occurs twice, the last one counts.
  auto reply = json::parse_ordered(res->body, json::Duplicates::keep_last);
  if (!reply.ok()) {
    // A refusal without an envelope (a 404 page, an empty 502) is the
    // service's answer, not a reply we failed to read.
    if (res->status < 200 || res->status > 299) {
      // The server's own reason phrase comes first, the standard one fills in when it sent none.
      Error refused("HTTP " + std::to_string(res->status) + " " + (res->reason.empty() ? std::string(http::reason_phrase(res->status)) : res->reason));
      // The request line is attached as the cause, with the address redacted because the query of
      // the cases request carries the machine hash.
      return owner_error(e.connect_message, http::status_failure(std::move(refused).because(req.method + " " + http::redact_url(req.url)), res->status));
    }
    return Error(std::string(e.parse_message) + reply.error().chain());
  }
  return parse_platform_envelope(*reply);
}

}  // namespace

// Tries the caller's origin, then the saved cloud connection, then the stored origin, and falls
// back to the default. A candidate that clean_origin rejects is passed over without an error, as
// is a saved connection that cannot be read.
std::string platform_api_origin(std::optional<std::string_view> api_origin, const OriginSources& sources) {
  if (api_origin)
    if (auto o = wire::clean_origin(*api_origin)) return *o;
  if (auto saved = cloud_studio::read_cloud_connection_summary(sources.state_dir); saved.ok() && *saved)
    if (auto o = wire::clean_origin((*saved)->base_url)) return *o;
  // A stored legacy origin is treated as if none were stored, so such installations move to the
  // default.
  if (auto o = wire::clean_origin(sources.stored_origin); o && *o != kLegacyPlatformOrigin) return *o;
  return std::string(kDefaultPlatformOrigin);
}

// The same number of seconds limits the connection and the whole request, so a slow connection
// uses up time meant for the transfer.
Result<http::Client> benchmark_http_client(int seconds) {
  http::ClientOptions o;
  o.total_timeout = std::chrono::seconds(seconds);
  o.connect_timeout = std::chrono::seconds(seconds);
  o.default_headers.add("User-Agent", std::string("Tessarin/") + kAppVersion);
  o.follow_redirects = true;
  o.max_redirects = 10;
  // Judges each redirect target by the same scheme rule as the first address, so an https request
  // cannot be led on to plain http on another host.
  o.redirect_policy = [](const std::vector<std::string>&, const std::string& next) -> Status {
    if (http::is_https_or_loopback(next)) return ok_status();
    return Error("redirect to an address that is not https refused");
  };
  o.redirect_address_filter = http::public_address_filter(false);
  return http::Client(std::move(o));
}

// Success is the integer 1 in "code"; the string "1" or 1.0 does not count. Success without "data"
// gives an empty object. Otherwise the platform's text becomes the error, or a general message if
// there is none.
Result<OV> parse_platform_envelope(const OV& reply) {
  if (!reply.is_object() || reply.empty()) return Error(std::string(kEnvelopeError));
  auto code = reply.find("code");
  if (code != reply.end() && code->is_number_integer() && code->get<std::int64_t>() == 1) {
    auto data = reply.find("data");
    return data == reply.end() ? OV::object() : *data;
  }
  auto msg = reply.find("msg");
  // Looked up only when "msg" is absent; a "msg" that is not a string leads to the general error
  // even if "message" exists.
  if (msg == reply.end()) msg = reply.find("message");
  if (msg != reply.end() && msg->is_string()) return Error(msg->get<std::string>());
  return Error(std::string(kEnvelopeError));
}

Result<OV> benchmark_fetch_cases(const CallContext& c) {
  std::string origin = platform_api_origin(c.api_origin, c.sources);
  // Encoded, so a hash with "&" or "#" cannot change the request.
  std::string query = http::form_encode({{"machine_hash", c.identity.machine_hash}});
  TX_ASSIGN_OR_RETURN(auto data, call(c, origin, kCases, query, nullptr));
  // Data of another type goes back as it came, since setting members on an array or a string would
  // throw.
  if (!data.is_object()) return data;
  // Replaces members of the same name in the platform's data, so the caller sees the origin and
  // hardware used here.
  data["api_origin"] = origin;
  data["hardware"] = {{"device_name", c.identity.device_name},
                      {"gpu_name", c.identity.gpu_name},
                      {"machine_hash", c.identity.machine_hash},
                      {"os", c.identity.os}};
  return data;
}

Result<OV> benchmark_start_run(const CallContext& c, const StartRun& run) {
  json::Value body = {{"case_id", run.case_id},
                      {"client_version", kAppVersion},
                      {"device_name", c.identity.device_name},
                      {"gpu_model", run.gpu_model.value_or(c.identity.gpu_name)},
                      {"machine_hash", c.identity.machine_hash},
                      {"vram_gb", real(run.vram_gb.value_or(0.0))},
                      {"workflow_slug", run.workflow_slug}};
  return call(c, platform_api_origin(c.api_origin, c.sources), kStart, "", &body);
}

// Kept apart from the sending, so the body can be built without a connection.
json::Value finish_body(const MachineIdentity& id, const FinishRun& run) {
  json::Value meta = json::Value::object();
  // The file's size and digest are extras: if the path is blank or unreadable, both are left out
  // and the report is still built.
  if (run.output_path) {
    std::string path(wire::trim_space(*run.output_path));
    std::error_code ec;
    // A name cut at a NUL would describe another file.
    if (!path.empty() && tessarix::fs::check_path_text(path).ok() && ((void)std::filesystem::status(path, ec), !ec))
      if (auto d = file_sha256_and_size(path); d.ok()) {
        meta["bytes"] = d->size;
        meta["sha256"] = d->hex;
      }
  }
  // An absent figure leaves out its key, so unknown stays distinct from zero.
  if (run.output_duration_sec) meta["duration_sec"] = real(*run.output_duration_sec);
  if (run.output_width) meta["width"] = *run.output_width;
  if (run.output_height) meta["height"] = *run.output_height;
  return {{"elapsed_ms", run.elapsed_ms},
          {"failure_reason", run.failure_reason.value_or("")},
          {"gpu_model", run.gpu_model.value_or(id.gpu_name)},
          {"machine_hash", id.machine_hash},
          {"output_meta", std::move(meta)},
          {"run_no", run.run_no},
          {"status", run.status},
          {"vram_gb", real(run.vram_gb.value_or(0.0))}};
}

Result<OV> benchmark_finish_run(const CallContext& c, const FinishRun& run) {
  json::Value body = finish_body(c.identity, run);
  return call(c, platform_api_origin(c.api_origin, c.sources), kFinish, "", &body);
}

// Without a run number the key is still sent, with an empty string.
Result<OV> benchmark_subscribe_notify(const CallContext& c, std::string_view workflow_slug,
                                      std::optional<std::string_view> run_no) {
  json::Value body = {{"machine_hash", c.identity.machine_hash},
                      {"run_no", std::string(run_no.value_or(""))},
                      {"workflow_slug", std::string(workflow_slug)}};
  return call(c, platform_api_origin(c.api_origin, c.sources), kSubscribe, "", &body);
}

}  // namespace tessarix::benchmark
