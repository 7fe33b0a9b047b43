/*
 * Pins down how web addresses are split, normalised and written back, with literal inputs and
 * exact expected texts. The tests go from whole addresses and the form and percent codecs, through
 * the many spellings of a host, to two answers built on a parsed address: whether it is https or
 * loopback, and what its origin is. The later tests loop over tables and print the URL of a
 * failing row, so a new rule is best added as a row.
 */
#include "core/http/web_url.h"

#include <gtest/gtest.h>

#include "core/http/client.h"

namespace tessarix::http {
namespace {

TEST(WebUrls, BrowserReading) {
  // The host decodes %41 to A and is lower-cased; 443 is the https default, so no port is kept.
  // Backslashes count as slashes, which gives the segments a, ., b, %2E%2e, c: the dot vanishes
  // and the encoded double dot takes b with it, leaving a and c.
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
  // In order: no host, a port above 65535, a letter in the port, a mail address, a space in the
  // host, no scheme.
  for (const char* bad : {"https://", "https://h:99999/", "https://h:8a/", "mailto:x@y", "https://a b/", "//h/x"})
    EXPECT_FALSE(parse_web_url(bad)) << bad;
  // The empty piece between the two ampersands is dropped, + becomes a space, and a key without =
  // gets an empty value.
  EXPECT_EQ(form_decode("a=1&&b=x+y%21&c"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
  // Hex digits count in either case; the final %2 lacks its second digit and is kept as it stands.
  EXPECT_EQ(percent_decode("%e6%A8%a1%2"), "\xe6\xa8\xa1%2");
  // Form encoding writes a space as +, the segment encoding below as %20; both escape the slash,
  // so it can't split a path or value.
  EXPECT_EQ(form_encode({{"FilePath", "d/m n.safetensors"}, {"R", "a&b=c*"}}),
            "FilePath=d%2Fm+n.safetensors&R=a%26b%3Dc*");
  EXPECT_EQ(percent_encode_segment("a b%/\\c"), "a%20b%25%2F%5Cc");
  EXPECT_EQ(parse_web_url("HTTPS://u:p@H:444/a b?x#y")->serialize(), "https://u:p@h:444/a%20b?x#y");
  EXPECT_EQ(parse_web_url("http://h")->serialize(), "http://h/");
  EXPECT_EQ(read_web_url("nope").error().text(), kTextBadUrl);
}

// A host whose last label is a number is read as IPv4: up to four parts, decimal, octal after a
// leading 0 or hex after 0x, with the last part filling the bytes that remain. In 8.8.1028 the
// last part is 4 * 256 + 4, which gives 8.8.4.4. Percent escapes and full-width digits are
// resolved first.
TEST(WebUrls, HostsAreReadAsBrowsersReadThem) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: no web address
  } cases[] = {
      {"https://134744072/", "8.8.8.8"},
      {"https://0x08080808/", "8.8.8.8"},
      {"https://0X08080808/", "8.8.8.8"},
      {"https://8.8.4.4./", "8.8.4.4"},
      {"https://8.8.1028/", "8.8.4.4"},
      {"https://8.526340/", "8.8.8.4"},
      {"https://010.010.010.010/", "8.8.8.8"},
      {"https://0x7f.1/", "127.0.0.1"},
      {"https://127.1/", "127.0.0.1"},
      {"https://0177.0.0.1/", "127.0.0.1"},
      {"https://2130706433/", "127.0.0.1"},
      {"https://0x/", "0.0.0.0"},
      {"https://%31%32%37.0.0.1/", "127.0.0.1"},
      {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "127.0.0.1"},  // full-width digits
      {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example"},
      {"https://B\xC3\x9C" "CHER.example/", "xn--bcher-kva.example"},
      {"https://fa\xC3\x9F.example/", "xn--fa-hia.example"},  // non-transitional: ß stays
      {"https://h\xC3\xA9/", "xn--h-bga"},
      {"https://example.com./", "example.com."},
      {"https://1.example/", "1.example"},
      {"https://99999999999x/", "99999999999x"},  // not a number: a name
      {"https://256.0.0.1/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://4294967296/", nullptr},
      {"https://0x100000000/", nullptr},
      {"https://99999999999999999999999/", nullptr},
      {"https://1.2.65536/", nullptr},
      {"https://09.0.0.1/", nullptr},
      {"https://0xg.1/", nullptr},
      {"https://example.0x/", nullptr},
      {"https://a..1/", nullptr},
      {"https://h\xC3/", nullptr},              // not UTF-8
      {"https://a\xE2\x80\xAE" "b/", nullptr},  // a bidi control
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.url);
    if (!c.host) {
      // The message is built only when the expectation fails, and then u holds a value, so reading
      // its host is valid.
      EXPECT_FALSE(u) << c.url << " read as " << u->host;
      continue;
    }
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
  }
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
    // Parsing must succeed for the refused rows too, ftp included: the refusal belongs to the
    // check, not to the parser.
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(is_https_or_loopback(*u), c.ok) << c.url;
  }
}

// An origin is scheme, host and port alone. User info, path, query and fragment fall away, default
// ports disappear while 8443 stays, and 127.1 is normalised first, so two spellings of one host
// compare equal. Text that is no address has no origin.
TEST(WebUrls, OriginsAreComparedAsBrowsersCompareThem) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  for (const Case& c : std::vector<Case>{
           {"https://Models.Test:443/v1?x#y", "https://models.test"},
           {"https://user:pw@models.test:8443/a", "https://models.test:8443"},
           {"http://127.1:80/v1", "http://127.0.0.1"},
           {"http://[::1]:9/", "http://[::1]:9"},
           {"ftp-less text", std::nullopt},
       }) {
    EXPECT_EQ(web_origin(c.url), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace tessarix::http
