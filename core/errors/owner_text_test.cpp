/*
 * Pins the exact sentences built from an error's kind, and the arithmetic that keeps the kind
 * ranges apart. The text tests run tables of errors through owner_text and owner_reply_text and
 * compare whole strings, so wording, order and separators all count. The last test checks the kind
 * lookups against one another.
 */
#include "core/errors/owner_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "core/http/client.h"

namespace tessarix {
namespace {

// The GET line is attached as a cause, not as part of the text. That lets the tests tell
// owner_text, which prints the chain, from owner_reply_text, which drops it.
Error client_failure(http::ErrorKind kind, std::string_view text) {
  return Error(std::string(text)).because("GET https://example.invalid/x").with_kind(http::kClientKindBase + static_cast<int>(kind));
}

TEST(OwnerText, EveryKindIsDescribedInChineseBeforeItsCause) {
  struct Case {
    Error error;
    std::string expected;
  };
  const Case cases[] = {
      {client_failure(http::ErrorKind::kConnect, http::kTextConnect),
       "连接平台考题服务失败：无法连接服务器，请检查网络连接和服务地址：could not connect: GET https://example.invalid/x"},
      {client_failure(http::ErrorKind::kTimeout, http::kTextTimeout),
       "连接平台考题服务失败：连接服务器或接收数据超时，请检查网络连接：request timed out: GET https://example.invalid/x"},
      {client_failure(http::ErrorKind::kTls, http::kTextTls),
       "连接平台考题服务失败：无法与服务器建立安全连接，请检查系统时间和证书：secure connection failed: GET https://example.invalid/x"},
      {http::status_failure(Error("HTTP 404 Not Found"), 404),
       "连接平台考题服务失败：服务器返回 HTTP 404，找不到所请求的服务：HTTP 404 Not Found"},
      {system_error("bind", EADDRINUSE), "连接平台考题服务失败：端口已被其他程序占用：bind: Address already in use"},
      {system_error("write", ENOSPC), "连接平台考题服务失败：磁盘空间已满：write: No space left on device"},
      // A failure of no known kind is already the owner's text.
      {Error("平台地址必须使用 HTTPS（本机地址除外）"), "连接平台考题服务失败：平台地址必须使用 HTTPS（本机地址除外）"},
  };
  // With one fixed text for all rows, the expected strings differ only in description and chain;
  // the row without a kind goes straight from the fixed text to its own.
  for (const auto& c : cases) EXPECT_EQ(owner_text("连接平台考题服务失败：", c.error), c.expected);
}

TEST(OwnerText, KindSurvivesWrappingAndTheOwnerError) {
  Error inner = system_error("listen", EADDRINUSE);
  // No kind is set on the outer error, so the number found below must have come up from its cause.
  Error outer = Error("无法监听本机端口 8080").because(inner);
  EXPECT_EQ(system_error_number(outer), EADDRINUSE);
  Error shown = owner_error("", outer);
  EXPECT_EQ(shown.text(), "端口已被其他程序占用：无法监听本机端口 8080: listen: Address already in use");
  EXPECT_EQ(system_error_number(shown), EADDRINUSE);
  EXPECT_EQ(describe_failure(Error("plain")), "");
}

// The first byte of the text decides before the kind does: "无法读取 a.json" carries ENOENT and still
// gets no description, while the English ENOENT text does. Causes such as "/x" must not show up in
// the answer.
TEST(OwnerText, ACommandsAnswerIsTheOwnersWordsFirst) {
  struct Case {
    Error error;
    std::string shown;
  } cases[] = {
      // The system's own words get the description of their kind first.
      {Error("No such file or directory").because("/x").with_kind(system_kind(ENOENT)),
       "文件或文件夹不存在：No such file or directory"},
      {system_failure_text("write /d/.tmpAB: ", ENOSPC), "磁盘空间已满：write /d/.tmpAB: No space left on device"},
      {system_error(std::make_error_code(std::errc::filename_too_long)), "文件名或路径过长：File name too long"},
      {client_failure(http::ErrorKind::kConnect, http::kTextConnect), "无法连接服务器，请检查网络连接和服务地址：could not connect"},
      // The owner's words, or words of no known kind, stay as they are.
      {system_error("无法读取 a.json", ENOENT), "无法读取 a.json"},
      {Error("invalid args `x` for command `y`"), "invalid args `x` for command `y`"},
      {Error(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_reply_text(c.error), c.shown) << c.error.chain();
}

// For example, ENOENT is 2 and becomes 0x30002, which is above the status range and below
// kCancelledKind at 0x40001.
TEST(ErrorKinds, RangesNeverMeet) {
  for (int err = 1; err < 134; ++err) {
    const Error e = system_error(err);
    EXPECT_EQ(system_error_number(e), err);
    EXPECT_NE(e.kind(), kCancelledKind);
    EXPECT_EQ(http::kind_of(e), http::ErrorKind::kNone);
    EXPECT_EQ(http::status_of(e), 0);
  }
  EXPECT_EQ(system_error_number(Error("x").with_kind(kCancelledKind)), 0);
  EXPECT_EQ(system_error_number(http::status_failure(Error("x"), 503)), 0);
  // A future_errc value belongs to neither the generic nor the system category, so its number must
  // not be taken for an errno.
  EXPECT_EQ(system_error_number(system_error(std::make_error_code(std::future_errc::no_state))), 0);
}

}  // namespace
}  // namespace tessarix
