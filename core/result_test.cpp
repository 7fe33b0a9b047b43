/*
 * Checks how errors travel through Result: two small helpers pass a value or a failure through the
 * propagation macros, and the tests then compare texts, cause chains, move-only values and the
 * abort on misuse.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace tessarix {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("数值无效。").because("not positive");
  return v;
}

Result<int> doubled(int v) {
  // Expands to several statements, so it cannot be the unbraced body of an if. For 4, x becomes 4
  // and 8 is returned; for -1 the Error leaves here unchanged.
  TX_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return x * 2;
}

Status check_twice(int v) {
  TX_TRY(doubled(v));
  return ok_status();
}

TEST(Result, ValuesAndErrorsPropagate) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "数值无效。");
  EXPECT_EQ(bad.error().chain(), "数值无效。: not positive");
  EXPECT_TRUE(check_twice(1).ok());
  EXPECT_EQ(check_twice(0).error().text(), "数值无效。");
}

TEST(Result, WrappingKeepsTheWholeChain) {
  Error inner = Error("read failed").because("permission denied");
  // The inner text is added first, then its causes, which gives the outermost-first order.
  Error outer = Error("无法读取本地接单服务 状态。").because(inner);
  EXPECT_EQ(outer.text(), "无法读取本地接单服务 状态。");
  EXPECT_EQ(outer.chain(), "无法读取本地接单服务 状态。: read failed: permission denied");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(ResultDeathTest, ValueOfFailureStopsTheProgram) {
  Result<int> r = Error("x");
  EXPECT_DEATH((void)r.value(), "invariant violated");
}

}  // namespace
}  // namespace tessarix
