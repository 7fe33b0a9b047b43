// The compute platform's agent API under /api/agent/v1: replies come in an
// envelope {code, data} and count only with code 1.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "agent/http.h"
#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::agent {

inline constexpr const char* kNotConfirmed = "platform did not confirm operation";

class PlatformClient {
 public:
  // Fails with the address errors of client_url().
  static Result<PlatformClient> create(const std::string& address, const std::string& token);

  void set_tenant(std::string tenant) { tenant_ = std::move(tenant); }
  void set_token(std::string token) { token_ = std::move(token); }
  const std::string& base() const { return base_; }

  // One call. Returns whether the reply carried data; with `data`, the
  // data's JSON text is stored there (false when it is absent or null) for
  // the caller's record to read.
  Result<bool> call(const std::atomic<bool>* cancel, const std::string& method,
                    const std::string& endpoint, const json::OrderedValue* input,
                    std::string* data) const;
  // The same on the client with the long time limit, for result uploads.
  // `body` is the request's JSON text, already written.
  Result<bool> upload_call(const std::atomic<bool>* cancel, const std::string& endpoint,
                           std::string body) const;

 private:
  Result<bool> call_with(const http::Client& client, const std::atomic<bool>* cancel,
                         const std::string& method, const std::string& endpoint,
                         std::optional<std::string> body, std::string* data) const;

  std::string base_;
  std::string token_;
  std::string tenant_;
  http::Client client_;
  http::Client upload_client_;
};

}  // namespace tessarix::agent
