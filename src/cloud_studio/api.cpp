/*
 * Carries a cloud call from choosing its origin to a checked payload. The origin is the explicit
 * one, else the one recorded in the authorisation, else the default; the first two pass through
 * the same address rule. cloud_call sends the request, gives the body to reply_json and the parsed
 * value to check_cloud_reply, so a caller gets either the payload or one error text. The auth
 * record is the only shared state read here. The event helpers do no HTTP: they check the name and
 * then call the sink.
 */
#include "src/cloud_studio/api.h"

#include <chrono>

#include "core/errors/owner_text.h"
#include "core/json/reader.h"
#include "src/wire/url.h"

namespace tessarix::cloud_studio {
namespace {

// A recorded origin that is usable, else none.
std::optional<std::string> recorded_origin(std::string_view text) {
  // The legacy comparison runs on the cleaned text, so the legacy origin written with a trailing
  // slash is passed over too.
  auto cleaned = wire::clean_origin(text);
  if (!cleaned || *cleaned == kLegacyCloudApiOrigin) return std::nullopt;
  return wire::normalize_api_url(*cleaned, false);
}

}  // namespace

Result<std::string> resolve_cloud_api_origin(CloudStudioState& state, std::optional<std::string_view> explicit_origin) {
  if (explicit_origin) {
    if (auto cleaned = wire::clean_origin(*explicit_origin)) {
      auto origin = wire::normalize_api_url(*cleaned, false);
      if (!origin) return Error(std::string(kBadOriginMessage));
      return *origin;
    }
  }
  std::string recorded;
  {
    // The lock covers only the copy; normalising works on the local string afterwards.
    std::lock_guard lock(state.auth->mu);
    recorded = state.auth->value.api_origin;
  }
  if (auto o = recorded_origin(recorded)) return *o;
  // No stored platform settings name an origin in this build.
  return std::string(kDefaultCloudApiOrigin);
}

std::string resolve_cloud_api_origin(CloudStudioState& state) {
  auto origin = resolve_cloud_api_origin(state, std::nullopt);
  // The only error return sits in the explicit branch, which nullopt cannot enter.
  TX_CHECK(origin.ok(), "without an explicit origin there is always one");
  return *origin;
}

http::ClientOptions cloud_client_options(std::chrono::seconds timeout) {
  http::ClientOptions o;
  o.total_timeout = timeout;
  o.connect_timeout = timeout;
  o.default_headers.add("User-Agent", std::string(kCloudUserAgent));
  return o;
}

http::Client cloud_http_client(std::chrono::seconds timeout) { return http::Client(cloud_client_options(timeout)); }

http::Request bearer_request(std::string method, std::string url, std::string_view key) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.add("Authorization", "Bearer " + std::string(key));
  return r;
}

Result<json::OrderedValue> reply_json(const http::Response& response) {
  // Nesting is capped here, so every walk over a reply stays shallow.
  auto v = json::parse_ordered(response.body, json::Duplicates::keep_last);
  if (!v.ok()) return Error("响应不是有效的 JSON（HTTP " + std::to_string(response.status) + "）").because(v.error());
  return std::move(*v);
}

// With an integer code, 1 means success: {"code":1,"data":[2]} gives [2], while
// {"code":0,"msg":"refused"} gives the error "refused". Without one, a non-null "error" decides.
Result<json::OrderedValue> check_cloud_reply(const json::OrderedValue& reply) {
  if (!reply.is_object()) return reply;
  auto text_of = [](const json::OrderedValue& o, const char* key) -> const json::OrderedValue* {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &*it : nullptr;
  };
  auto code = reply.find("code");
  // A value above INT64_MAX would not fit the signed read below, so it counts as no integer code,
  // as does the string "1".
  bool integer_code = code != reply.end() && (code->is_number_integer() &&
                                              (!code->is_number_unsigned() ||
                                               code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)));
  if (integer_code) {
    if (code->get<std::int64_t>() == 1) {
      auto data = reply.find("data");
      // A success without data becomes an empty object, whereas a reply without a code and data is
      // returned whole.
      return data == reply.end() ? json::OrderedValue::object() : *data;
    }
    auto err = reply.find("error");
    if (err != reply.end() && err->is_object())
      if (const json::OrderedValue* m = text_of(*err, "message")) return Error(m->get<std::string>());
    if (const json::OrderedValue* m = text_of(reply, "msg")) return Error(m->get<std::string>());
    if (const json::OrderedValue* m = text_of(reply, "message")) return Error(m->get<std::string>());
    return Error("云端接口返回异常");
  }
  auto err = reply.find("error");
  if (err != reply.end() && !err->is_null()) {
    if (err->is_object())
      if (const json::OrderedValue* m = text_of(*err, "message")) return Error(m->get<std::string>());
    if (err->is_string()) return Error(err->get<std::string>());
    return Error("云端请求失败");
  }
  auto data = reply.find("data");
  return data == reply.end() ? reply : *data;
}

Result<json::OrderedValue> cloud_call(const http::Client& client, const http::Request& request, std::string_view send_prefix,
                                      std::string_view parse_prefix) {
  auto res = client.send(request);
  if (!res.ok())
    return Error(std::string(send_prefix) + described_prefix(res.error()) + res.error().text()).because(res.error());
  auto body = reply_json(*res);
  // Only transport and parse errors get a prefix; an error from check_cloud_reply passes on
  // unchanged.
  if (!body.ok()) return Error(std::string(parse_prefix) + body.error().text());
  return check_cloud_reply(*body);
}

std::string percent_encode_component(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps the table index within 0 to 15: byte 0xE4 becomes "%E4", where a
  // negative char would index before the table.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::uint64_t now_unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Status emit_json_event(const EventSink& sink, std::string_view name, const json::Value& payload) {
  if (name.empty()) return Error("invalid event name");
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return Error("invalid event name");
  }
  if (!sink) return Error("no event listener");
  sink(std::string(name), payload);
  return ok_status();
}

void announce_job(const EventSink& sink, std::string_view job_id) {
  (void)emit_json_event(sink, "cloud-studio-updated", json::Value{{"job_id", std::string(job_id)}});
}

}  // namespace tessarix::cloud_studio
