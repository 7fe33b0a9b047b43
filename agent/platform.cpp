#include "agent/platform.h"

namespace tessarix::agent {

Result<PlatformClient> PlatformClient::create(const std::string& address, const std::string& token) {
  TX_ASSIGN_OR_RETURN(std::string url, client_url(address, false));
  PlatformClient p;
  p.base_ = url + "/api/agent/v1";
  p.token_ = token;
  p.client_ = new_http_client(true, std::chrono::seconds(20));
  p.upload_client_ = new_http_client(true, std::chrono::seconds(180));
  return p;
}

Result<bool> PlatformClient::call(const std::atomic<bool>* cancel, const std::string& method,
                                  const std::string& endpoint, const nlohmann::ordered_json* input,
                                  nlohmann::ordered_json* out) const {
  return call_with(client_, cancel, method, endpoint, input, out);
}

Result<bool> PlatformClient::upload_call(const std::atomic<bool>* cancel, const std::string& endpoint,
                                         const nlohmann::ordered_json& input) const {
  return call_with(upload_client_, cancel, "POST", endpoint, &input, nullptr);
}

Result<bool> PlatformClient::call_with(const http::Client& client, const std::atomic<bool>* cancel,
                                       const std::string& method, const std::string& endpoint,
                                       const nlohmann::ordered_json* input, nlohmann::ordered_json* out) const {
  // The platform learns the device's token at registration, so that one
  // request must not already carry it.
  const std::string& token = endpoint == "/devices/register" ? std::string() : token_;
  std::optional<std::string> body;
  if (input) body = input->dump();
  TX_ASSIGN_OR_RETURN(Reply reply, request(cancel, client, method, base_ + endpoint, token, tenant_, body, kReplyLimit));
  if (reply.status == 204) return false;
  nlohmann::ordered_json env;
  try {
    env = nlohmann::ordered_json::parse(reply.body);
  } catch (const std::exception&) {
    return Error(kNotConfirmed);
  }
  if (!env.is_object() || !env.contains("code") || !env["code"].is_number_integer() ||
      env["code"].get<int64_t>() != 1)
    return Error(kNotConfirmed);
  bool has_data = env.contains("data") && !env["data"].is_null();
  if (out) {
    if (!has_data) return false;
    *out = std::move(env["data"]);
    return true;
  }
  return true;
}

}  // namespace tessarix::agent
