/*
 * Pins down the address rules as tables of inputs, one for accepted addresses with their exact
 * normal form and one for refused addresses, and checks the trimming of Unicode spaces.
 */
#include "src/wire/url.h"

#include <gtest/gtest.h>

namespace tessarix::wire {
namespace {

TEST(NormalizeApiUrl, Accepted) {
  struct Case {
    const char* in;
    bool loopback_only;
    const char* want;
  } cases[] = {
      {"https://API.Example.com:443/", false, "https://api.example.com"},
      {"https://api.example.com:8443", false, "https://api.example.com:8443"},
      {"  http://localhost:8188 \u3000", false, "http://127.0.0.1:8188"},
      {"http://[::1]:8188", true, "http://[::1]:8188"},
      {"HTTP://127.0.0.1:80", true, "http://127.0.0.1"},
      {"https://127.0.0.1", true, "https://127.0.0.1"},
  };
  // The input is streamed into each failure message, since all rows share one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_api_url(c.in, c.loopback_only), std::optional<std::string>(c.want)) << c.in;
  }
}

TEST(NormalizeApiUrl, Refused) {
  struct Case {
    std::string in;
    bool loopback_only;
  } cases[] = {
      {"https://h.com/api", false},        {"https://h.com//", false},
      {"https://u@h.com", false},          {"https://h.com?q=1", false},
      {"https://h.com#f", false},          {"ftp://h.com", false},
      {"h.com", false},                    {"http://h.com", false},
      {"https://h.com", true},             {"https://h.com:0", false},
      {"https://" + std::string(248, 'a'), false}, {"https://h\t.com", false},
      {"https://h.com\\", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_FALSE(normalize_api_url(c.in, c.loopback_only)) << c.in;
  // The scheme and "://" take 8 bytes, so 247 letters make exactly the 255 allowed; the 248
  // letters in the table above make 256 and are refused.
  EXPECT_TRUE(normalize_api_url("https://" + std::string(247, 'a'), false));
}

TEST(TrimSpace, UnicodeSpaces) {
  // The inner space must survive: only the two ends are trimmed.
  EXPECT_EQ(trim_space("\u3000 a b\u00a0\n"), "a b");
  EXPECT_TRUE(is_blank("\u3000\t "));
  EXPECT_FALSE(is_blank("\u3000x"));
}

}  // namespace
}  // namespace tessarix::wire
