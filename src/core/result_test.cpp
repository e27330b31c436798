/*
 * Checks that a Result hands back what was put into it, be it a value or an error, for plain,
 * move-only and void value types.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillbeck::core {
namespace {

Result<int, std::string> half(int v) {
  if (v % 2) return Err(std::string("odd"));
  return v / 2;
}

TEST(ResultTest, CarriesValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(ResultTest, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  // value() is called on an rvalue so that the unique_ptr can be moved out, since it cannot be
  // copied.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  Result<void, std::string> v = Ok{};
  EXPECT_TRUE(v);
  Result<void, std::string> e = Err(std::string("no"));
  EXPECT_EQ(e.error(), "no");
}

}  // namespace
}  // namespace quillbeck::core
