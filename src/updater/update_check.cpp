/*
 * Finds the address of the update platform, asks it for the latest release and turns the reply
 * into an AppUpdateInfo or an error with text for the owner. A fetch first resolves an origin and
 * stops with a "no update" record if there is none. It then checks the full URL, sends one GET
 * under a time limit, and hands a 2xx body to the envelope reader. The URL rule and client options
 * here also serve the installer download, so a change to them affects both.
 */
#include "src/updater/update_check.h"

#include "core/errors/owner_text.h"
#include "core/http/address_rule.h"
#include "core/http/web_url.h"
#include "core/json/json.h"
#include "core/version.h"
#include "platform/system/system.h"
#include "src/cloud_studio/connection.h"
#include "src/wire/url.h"

namespace tessarix::updater {
namespace {

// Only `code` has to be present. A refusal may carry a code alone, so `msg` and `data` stay
// optional and read_update_reply decides what their absence means.
struct ApiEnvelope {
  std::int64_t code = 0;
  std::optional<std::string> msg;
  std::optional<AppUpdateInfo> data;
};

// Every field is required, so a release record without, say, `published_at` fails the whole reply
// instead of passing on a default value. The record is built once, on first use.
const json::Record<AppUpdateInfo>& info_record() {
  using I = AppUpdateInfo;
  static const auto r = json::Record<I>("AppUpdateInfo")
                            .required("has_update", &I::has_update)
                            .required("current_version", &I::current_version)
                            .required("latest_version", &I::latest_version)
                            .required("update_mode", &I::update_mode)
                            .required("min_supported_version", &I::min_supported_version)
                            .required("release_notes", &I::release_notes)
                            .required("download_url", &I::download_url)
                            .required("sha256", &I::sha256)
                            .required("bytes", &I::bytes)
                            .required("published_at", &I::published_at)
                            .keyed_only();
  return r;
}

const json::Record<ApiEnvelope>& envelope_record() {
  using E = ApiEnvelope;
  static const auto r = json::Record<E>("ApiEnvelope")
                            .required("code", &E::code)
                            .optional("msg", &E::msg)
                            .optional("data", &E::data, json::RecordCodec<AppUpdateInfo, &info_record>{})
                            .keyed_only();
  return r;
}

constexpr const char* kLatestPath = "/api/v1/idle-compute/desktop/latest";

}  // namespace

// The keys stand in the same order as in the platform's record; the tests compare the dumped text,
// so moving one shows up there.
json::OrderedValue to_json(const AppUpdateInfo& i) {
  return json::OrderedValue{{"has_update", i.has_update},
                            {"current_version", i.current_version},
                            {"latest_version", i.latest_version},
                            {"update_mode", i.update_mode},
                            {"min_supported_version", i.min_supported_version},
                            {"release_notes", i.release_notes},
                            {"download_url", i.download_url},
                            {"sha256", i.sha256},
                            {"bytes", i.bytes},
                            {"published_at", i.published_at}};
}

AppUpdateInfo no_update_info() {
  AppUpdateInfo i;
  i.current_version = kAppVersion;
  i.latest_version = kAppVersion;
  i.update_mode = "optional";
  return i;
}

// The code is judged before the data, so a refusal without data reports its own message and not
// the missing record. Only code 1 is a success. The fallback text replaces an absent `msg`, not an
// empty one: {"code":2,"msg":""} gives an error with empty text.
Result<AppUpdateInfo> read_update_reply(std::string_view body) {
  auto envelope = json::read_text<ApiEnvelope>(body, json::RecordCodec<ApiEnvelope, &envelope_record>{});
  if (!envelope.ok()) return Error("解析更新信息失败: " + envelope.error().chain());
  if (envelope->code != 1) return Error(envelope->msg.value_or("检查更新失败"));
  if (!envelope->data) return Error("服务端未返回更新数据");
  AppUpdateInfo info = std::move(*envelope->data);
  info.current_version = kAppVersion;
  return info;
}

std::optional<std::string> clean_origin(std::string_view text) {
  std::string_view t = wire::trim_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Status check_update_url(std::string_view url) {
  auto parsed = http::read_web_url(url);
  if (!parsed.ok()) return parsed.error();
  if (!http::is_https_or_loopback(*parsed)) return Error("HTTPS required outside loopback");
  return ok_status();
}

http::ClientOptions update_client_options() {
  http::ClientOptions o;
  o.follow_redirects = true;
  // The policy looks at the next address alone, not at the chain before it, so each hop has to
  // satisfy the rule by itself.
  o.redirect_policy = [](const std::vector<std::string>&, const std::string& next) { return check_update_url(next); };
  // The platform's own address is the owner's choice; where it sends us is not.
  o.redirect_address_filter = http::public_address_filter(false);
  return o;
}

// A source that fails to read, or whose address is blank once cleaned, falls through to the next
// one without an error. The stored settings come last, so their cleaned value is returned
// directly, absent or not.
std::optional<std::string> resolve_update_origin(std::optional<std::string_view> given,
                                                 desktop_agent::DesktopAgent& agent,
                                                 const UpdateCheckOptions& options) {
  if (given) {
    if (auto o = clean_origin(*given)) return o;
  }
  if (auto status = agent.status_with_progress(); status.ok() && status->base_url) {
    if (auto o = clean_origin(*status->base_url)) return o;
  }
  if (auto saved = cloud_studio::read_cloud_connection_summary(agent.state_dir()); saved.ok() && *saved) {
    if (auto o = clean_origin((*saved)->base_url)) return o;
  }
  if (options.stored_origin) return clean_origin(options.stored_origin());
  return std::nullopt;
}

Result<AppUpdateInfo> fetch_app_update_info(std::optional<std::string_view> base_url,
                                            desktop_agent::DesktopAgent& agent, const UpdateCheckOptions& options) {
  auto origin = resolve_update_origin(base_url, agent, options);
  if (!origin) return no_update_info();

  const auto self = platform::platform_identity();
  http::Request req;
  req.url = *origin + kLatestPath + "?os=" + std::string(self.os) + "&arch=" + std::string(self.arch) +
            "&current=" + kAppVersion;
  req.headers.add("Accept", "application/json");
  // The redirect policy covers only the addresses a reply sends us to; the first URL has to be
  // checked here, before a client exists.
  if (Status s = check_update_url(req.url); !s.ok()) return Error("检查更新请求失败: " + s.error().chain());

  // The body is gathered by the sink, so a transfer that breaks after the
  // status line is told apart from one that never got an answer.
  bool answered = false;
  std::string body;
  // Both callbacks write to locals by reference, so `answered` and `body` have to outlive the send
  // below.
  req.sink = http::CallbackSink{[&](int, const http::Headers&) {
                                  answered = true;
                                  return ok_status();
                                },
                                [&](std::string_view chunk) {
                                  body.append(chunk);
                                  return ok_status();
                                }};
  http::ClientOptions o = update_client_options();
  o.total_timeout = options.timeout;
  // Connecting may not take longer than the whole request: with a timeout of 300 ms, the connect
  // limit is at most 300 ms too.
  o.connect_timeout = std::min(o.connect_timeout, options.timeout);
  http::Client client(std::move(o));
  auto res = client.send(req);
  if (!res.ok()) {
    if (answered) return owner_error("解析更新信息失败: ", res.error());
    return owner_error("检查更新请求失败: ", res.error());
  }
  // A status outside 2xx is reported without reading the body, even if that holds a valid
  // envelope. The standard phrase fills in for an empty reason, and the space is added only when
  // there is some text to follow it.
  if (res->status < 200 || res->status > 299) {
    std::string reason = res->reason.empty() ? std::string(http::reason_phrase(res->status)) : res->reason;
    return Error("检查更新服务返回异常状态: " + std::to_string(res->status) + (reason.empty() ? "" : " " + reason));
  }
  // A 2xx with no body, such as a 204, also gets here and fails as unreadable JSON.
  return read_update_reply(body);
}

}  // namespace tessarix::updater
