/*
 * Runs the address rules over tables of sample addresses, one table for recognising the
 * application's own pages and one for navigation. Each row prints its address on a mismatch, and
 * the EXPECT macros let the remaining rows run.
 */
#include "platform/desktop/page_origin.h"

#include <gtest/gtest.h>

namespace tessarix::platform::desktop {
namespace {

TEST(PageOrigin, OnlyTheEmbeddedFrontEndIsTheApplicationsOwn) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"tessarix://localhost/index.html", true},
      {"tessarix://localhost", true},
      {"TESSARIX://LocalHost/x?y#z", true},
      {"tessarix://localhost.evil.test/index.html", false},
      {"tessarix://localhost:8080/index.html", false},
      {"tessarix://user@localhost/index.html", false},
      {"tessarix://other/index.html", false},
      {"tessarix:localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"asset://localhost/tmp/page.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_page(c.uri), c.own) << c.uri;
  EXPECT_TRUE(is_app_origin("tessarix://localhost"));
  EXPECT_FALSE(is_app_origin("http://127.0.0.1:8080"));
  // Browsers send the literal text "null" for an opaque origin, such as a sandboxed frame's.
  EXPECT_FALSE(is_app_origin("null"));
}

// The same https address appears with and without a gesture, so the gesture alone decides between
// opening it outside and refusing it.
TEST(PageOrigin, TheMainViewStaysOnItsOwnPages) {
  struct Case {
    const char* uri;
    bool gesture;
    Navigation want;
  } cases[] = {
      {"tessarix://localhost/index.html#/studio", false, Navigation::kAllow},
      {"https://example.test/docs", true, Navigation::kOpenExternally},
      {"http://example.test/", true, Navigation::kOpenExternally},
      // A script moving the page is no owner's click.
      {"https://example.test/docs", false, Navigation::kRefuse},
      {"file:///etc/passwd", true, Navigation::kRefuse},
      {"asset://localhost/tmp/page.html", true, Navigation::kRefuse},
      {"javascript:alert(1)", true, Navigation::kRefuse},
      {"data:text/html,<p>x", true, Navigation::kRefuse},
      {"about:blank", true, Navigation::kRefuse},
      {"https:///nohost", true, Navigation::kRefuse},
      {"mailto:owner@example.test", true, Navigation::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.uri, c.gesture), c.want) << c.uri;
}

}  // namespace
}  // namespace tessarix::platform::desktop
