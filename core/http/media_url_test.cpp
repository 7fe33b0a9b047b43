#include "core/http/media_url.h"

#include <gtest/gtest.h>

namespace tessarix::http {
namespace {

TEST(MediaUrl, TheAddressAloneIsJudgedWithoutAnyLookup) {
  struct Case {
    const char* url;
    bool allow_loopback;
    // Compared with the whole error text, so rewording a message in check_media_url means changing
    // the rows here.
    const char* want;  // empty: allowed
  } cases[] = {
      {"https://cdn.example/r.png?sig=1", false, ""},
      {"https://cdn.example:443/r.png", false, ""},
      {"https://[2606:4700::1111]/r.png", false, ""},
      {"https://[2001:db8::1]/r.png", false, "media host is not a public address"},
      {"https://198.18.0.1/r.png", false, "media host is not a public address"},
      {"https://[64:ff9b::a00:1]/r.png", false, "media host is not a public address"},
      {"https://[::ffff:127.0.0.1]/r.png", false, "media host is not a public address"},
      {"https://cdn.example:18443/r.png", false, "media address must use the https port"},
      {"https://[2606:4700::1111]:8443/r.png", false, "media address must use the https port"},
      {"http://cdn.example/r.png", false, "media address must use https"},
      {"https://user@cdn.example/r.png", false, "invalid media address"},
      {"https:///r.png", false, "invalid media address"},
      {"cdn.example/r.png", false, "invalid media address"},
      {"https://10.0.0.8/r.png", false, "media host is not a public address"},
      {"https://[::1]/r.png", false, "media host is not a public address"},
      {"http://127.0.0.1:8080/r.png", false, "media address must use https"},
      {"http://127.0.0.1:8080/r.png", true, ""},
      {"http://localhost:8080/r.png", true, ""},
      {"https://10.0.0.8/r.png", true, "media host is not a public address"},
      {"https://rebind.test:8443/r.png", true, "media address must use the https port"},
  };
  for (const auto& c : cases) {
    Status s = check_media_url(c.url, c.allow_loopback);
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed URL tells which row
    // failed.
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace tessarix::http
