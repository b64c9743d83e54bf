/*
 * Tests Result and KIVO_TRY. sum_two chains two parse_digit calls; for ('3', 'x') the second call
 * fails, so sum_two returns "not a digit: x" without reaching the sum. The other tests cover
 * Result<string, string> kept unambiguous by Err, move-only values through map, map_err changing
 * the error type, and Result<void, E> under KIVO_TRY.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kivo::support {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
  // The digit's distance from '0': '7' gives 7.
  return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
  int x = KIVO_TRY(parse_digit(a));
  int y = KIVO_TRY(parse_digit(b));
  return x + y;
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(sum_two('3', '4').value(), 7);
  auto r = sum_two('3', 'x');
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "not a digit: x");
}

TEST(Result, SameTypeOnBothSidesStaysDistinct) {
  Result<std::string, std::string> ok = std::string("v");
  Result<std::string, std::string> bad = err(std::string("e"));
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, MoveOnlyValuesAndCombinators) {
  Result<std::unique_ptr<int>, int> r = std::make_unique<int>(5);
  auto doubled = std::move(r).map([](std::unique_ptr<int> p) { return *p * 2; });
  EXPECT_EQ(doubled.value(), 10);
  Result<int, int> e = err(3);
  auto mapped = std::move(e).map_err([](int x) { return std::to_string(x); });
  EXPECT_EQ(mapped.error(), "3");
  // mapped holds an error, so value_or returns the fallback 9.
  EXPECT_EQ(mapped.value_or(9), 9);
}

Result<void, std::string> check(bool good) {
  if (!good) return err(std::string("bad"));
  return {};
}

Result<int, std::string> after_check(bool good) {
  // On success the void value is discarded; on failure the string error is rewrapped in Err and
  // returned as this function's Result<int, std::string>.
  KIVO_TRY(check(good));
  return 1;
}

TEST(Result, VoidResult) {
  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(after_check(false).error(), "bad");
  EXPECT_EQ(after_check(true).value(), 1);
}

}  // namespace
}  // namespace kivo::support
