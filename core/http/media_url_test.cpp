#include "core/http/media_url.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace tessarix::http {
namespace {

TEST(MediaUrl, TheAddressAloneIsJudgedWithoutAnyLookup) {
  struct Case {
    const char* url;
    bool allow_loopback;
    const char* want;  // empty: allowed
  } cases[] = {
      {"https://cdn.example/r.png?sig=1", false, ""},
      {"https://cdn.example:443/r.png", false, ""},
      {"https://[2001:db8::1]/r.png", false, ""},
      {"https://cdn.example:18443/r.png", false, "media address must use the https port"},
      {"https://[2001:db8::1]:8443/r.png", false, "media address must use the https port"},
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
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.want) << c.url;
  }
}

TEST(MediaUrl, TheConnectFilterLetsOnlyPublicAddressesThrough) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  for (bool loopback : {false, true}) {
    AddressFilter filter = media_address_filter(loopback);
    for (const char* refused : {"10.255.255.1", "192.168.1.2", "169.254.169.254", "100.64.0.1", "0.0.0.0"}) {
      sockaddr_in a = v4(refused);
      EXPECT_FALSE(filter(reinterpret_cast<const sockaddr*>(&a))) << refused;
    }
    sockaddr_in outside = v4("203.0.113.7");
    EXPECT_TRUE(filter(reinterpret_cast<const sockaddr*>(&outside)));
    sockaddr_in inside = v4("127.0.0.2");
    EXPECT_EQ(filter(reinterpret_cast<const sockaddr*>(&inside)), loopback);
  }
}

}  // namespace
}  // namespace tessarix::http
