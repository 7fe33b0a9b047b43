// What the platform and ComfyUI clients share: the address rules, the one
// request routine, and the status error with its device-disabled flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/http/client.h"
#include "core/result.h"

namespace tessarix::agent {

inline constexpr const char* kInvalidAddress = "invalid service address";
inline constexpr const char* kHttpsRequired = "HTTPS required outside loopback";
inline constexpr const char* kLoopbackRequired = "ComfyUI must use a loopback address";
inline constexpr const char* kDeviceDisabledCause = "device disabled by the platform";
inline constexpr std::uint64_t kReplyLimit = 8ull << 20;

// "scheme://host[:port]" of a service address, localhost spelled 127.0.0.1.
Result<std::string> client_url(const std::string& raw, bool loopback_required);

// True for IP literals of 127.0.0.0/8 and ::1 (brackets allowed).
bool is_loopback_host(const std::string& host);

// A client that never follows redirects; the proxy of the environment only
// when asked.
http::Client new_http_client(bool use_env_proxy, std::chrono::milliseconds total_timeout);

struct Reply {
  int status = 0;
  std::string body;
};

// Sends one exchange. A status outside 200-299 fails with "HTTP <status>";
// a 403 to a request with a token is checked for the platform's disabled
// message. A 2xx body longer than `limit` fails with "response too large".
Result<Reply> request(const std::atomic<bool>* cancel, const http::Client& client,
                      const std::string& method, const std::string& url, const std::string& token,
                      const std::string& tenant, std::optional<std::string> json_body,
                      std::uint64_t limit);

// The HTTP status of a status error inside `e` (its text or a cause).
std::optional<int> status_of(const Error& e);
bool device_disabled(const Error& e);
Error status_error(int status, bool disabled = false);

// One path segment, percent-escaped.
std::string escape_segment(const std::string& s);
// application/x-www-form-urlencoded value.
std::string escape_query(const std::string& s);

}  // namespace tessarix::agent
