/*
 * Sends calls to the platform's agent API and unwraps its reply envelope. call and upload_call
 * differ in client and body, and both end in call_with, which adds token and tenant and decides
 * whether the platform confirmed.
 */
#include "agent/platform.h"

#include "core/json/record.h"

namespace tessarix::agent {

namespace {

// The reply envelope: `data` kept as text until the caller's record reads it.
struct Envelope {
  // Zero is not a confirming code, so an envelope without one is refused.
  int64_t code = 0;
  std::string data;
};

const json::Record<Envelope>& envelope_record() {
  static const auto r = json::Record<Envelope>("envelope")
                            .keyed_only()
                            .defaulted("code", &Envelope::code, json::OrNull<int64_t>{})
                            .defaulted("data", &Envelope::data, json::NullAsDefault<json::RawJson>{});
  return r;
}

}  // namespace

// Validates the address first, so a bad one fails before any client is built.
Result<PlatformClient> PlatformClient::create(const std::string& address, const std::string& token) {
  TX_ASSIGN_OR_RETURN(std::string url, client_url(address, false));
  PlatformClient p;
  p.base_ = url + "/api/agent/v1";
  p.token_ = token;
  p.client_ = new_http_client(true, std::chrono::seconds(20));
  // Uploads get 180 s in place of 20 s, since their bodies can be large.
  p.upload_client_ = new_http_client(true, std::chrono::seconds(180));
  return p;
}

Result<bool> PlatformClient::call(const std::atomic<bool>* cancel, const std::string& method,
                                  const std::string& endpoint, const json::OrderedValue* input,
                                  std::string* data) const {
  std::optional<std::string> body;
  // A null input sends no body at all, which differs from sending an empty object.
  if (input) body = json::write(*input);
  return call_with(client_, cancel, method, endpoint, std::move(body), data);
}

Result<bool> PlatformClient::upload_call(const std::atomic<bool>* cancel, const std::string& endpoint,
                                         std::string body) const {
  return call_with(upload_client_, cancel, "POST", endpoint, std::move(body), nullptr);
}

Result<bool> PlatformClient::call_with(const http::Client& client, const std::atomic<bool>* cancel,
                                       const std::string& method, const std::string& endpoint,
                                       std::optional<std::string> body, std::string* data) const {
  // The platform learns the device's token at registration, so that one
  // request must not already carry it.
  const std::string& token = endpoint == "/devices/register" ? std::string() : token_;
  TX_ASSIGN_OR_RETURN(Reply reply, request(cancel, client, method, base_ + endpoint, token, tenant_, std::move(body), kReplyLimit));
  // A 204 has no envelope to parse, so the status alone confirms.
  if (reply.status == 204) return false;
  auto env = json::read_text<Envelope>(reply.body, envelope_record());
  if (!env.ok() || env->code != 1) return Error(kNotConfirmed);
  // Without an output pointer, true means only that the platform confirmed.
  if (!data) return true;
  // False here is still a success: confirmed, but with no data, and the caller's string is left as
  // it was.
  if (env->data.empty()) return false;
  *data = std::move(env->data);
  return true;
}

}  // namespace tessarix::agent
