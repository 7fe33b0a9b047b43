#include "core/http/web_url.h"

#include <gtest/gtest.h>

#include "core/http/client.h"

namespace tessarix::http {
namespace {

TEST(WebUrls, BrowserReading) {
  auto u = parse_web_url("HTTPS://Ex%41mple.com:443\\a\\./b/%2E%2e/c?q= 1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_FALSE(u->port);
  EXPECT_EQ(u->path, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(u->query, "q=%201");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(parse_web_url("https://h/a/..")->path, std::vector<std::string>{""});
  EXPECT_EQ(parse_web_url("https://h")->path, std::vector<std::string>{""});
  EXPECT_EQ(parse_web_url("http://h:8080/x y")->path, std::vector<std::string>{"x%20y"});
  EXPECT_EQ(*parse_web_url("http://h:8080/")->port, 8080);
  for (const char* bad : {"https://", "https://h:99999/", "https://h:8a/", "mailto:x@y", "https://a b/",
                          "https://1.2.3/", "https://0x7f.1/", "https://h\xC3\xA9/", "//h/x"})
    EXPECT_FALSE(parse_web_url(bad)) << bad;
  EXPECT_EQ(form_decode("a=1&&b=x+y%21&c"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
  EXPECT_EQ(percent_decode("%e6%A8%a1%2"), "\xe6\xa8\xa1%2");
  EXPECT_EQ(form_encode({{"FilePath", "d/m n.safetensors"}, {"R", "a&b=c*"}}),
            "FilePath=d%2Fm+n.safetensors&R=a%26b%3Dc*");
  EXPECT_EQ(percent_encode_segment("a b%/\\c"), "a%20b%25%2F%5Cc");
  EXPECT_EQ(parse_web_url("HTTPS://u:p@H:444/a b?x#y")->serialize(), "https://u:p@h:444/a%20b?x#y");
  EXPECT_EQ(parse_web_url("http://h")->serialize(), "http://h/");
  EXPECT_EQ(read_web_url("nope").error().text(), kTextBadUrl);
}

TEST(WebUrls, SecureOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://platform.example/x", true},   {"HTTPS://platform.example", true},
      {"http://127.0.0.1:81/x", true},        {"http://127.9.8.7/", true},
      {"http://localhost:9/", true},          {"http://[::1]:8080/", true},
      {"http://platform.example/x", false},   {"http://128.0.0.1/", false},
      {"http://[::2]/", false},               {"ftp://127.0.0.1/", false},
      {"http://127.0.0.1.evil.example/", false},
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(is_https_or_loopback(*u), c.ok) << c.url;
  }
}

}  // namespace
}  // namespace tessarix::http
