/*
 * Pins the edges of the saturating arithmetic and of the two integer conversions: where a result
 * just fits, stops at a limit or is refused. The signed operations share one table, each row
 * giving the expected sum, difference and product of the same pair. The unsigned operations and
 * the conversions are checked call by call.
 */
#include "core/saturating.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillbeck::core {
namespace {

TEST(Saturating, SignedTable) {
  struct Case {
    std::int64_t a, b, add, sub, mul;
  };
  // In the row kI64Max, -2 the sum fits, the difference would be kI64Max + 2 and stops at the top,
  // and the product has unlike signs and stops at the bottom.
  const Case cases[] = {
      {2, 3, 5, -1, 6},
      {kI64Max, 1, kI64Max, kI64Max - 1, kI64Max},
      {kI64Max, kI64Max, kI64Max, 0, kI64Max},
      {kI64Min, -1, kI64Min, kI64Min + 1, kI64Max},  // -min overflows upward
      {kI64Min, 1, kI64Min + 1, kI64Min, kI64Min},
      {kI64Min, kI64Min, kI64Min, 0, kI64Max},
      {kI64Max, -2, kI64Max - 2, kI64Max, kI64Min},
      {-5, kI64Max, kI64Max - 5, kI64Min, kI64Min},
      {0, kI64Min, kI64Min, kI64Max, 0},
      {3'000'000'000, 4'000'000'000, 7'000'000'000, -1'000'000'000, kI64Max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sat_add(c.a, c.b), c.add) << c.a << " + " << c.b;
    EXPECT_EQ(sat_sub(c.a, c.b), c.sub) << c.a << " - " << c.b;
    EXPECT_EQ(sat_mul(c.a, c.b), c.mul) << c.a << " * " << c.b;
  }
}

TEST(Saturating, UnsignedTable) {
  EXPECT_EQ(sat_add_u(kU64Max, 1), kU64Max);
  EXPECT_EQ(sat_add_u(1, 2), 3u);
  EXPECT_EQ(sat_sub_u(1, 2), 0u);
  EXPECT_EQ(sat_sub_u(5, 2), 3u);
  // kU64Max / 2 is 2^63 - 1, so tripling it passes the limit.
  EXPECT_EQ(sat_mul_u(kU64Max / 2, 3), kU64Max);
  EXPECT_EQ(sat_mul_u(0, kU64Max), 0u);
}

TEST(Saturating, Conversions) {
  EXPECT_EQ(checked_cast<std::uint16_t>(65535), 65535);
  EXPECT_EQ(checked_cast<std::uint16_t>(65536), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint64_t>(std::int64_t{-1}), std::nullopt);
  EXPECT_EQ(checked_cast<std::int64_t>(kU64Max), std::nullopt);
  EXPECT_EQ(checked_cast<std::int64_t>(std::uint64_t{kI64Max}), kI64Max);
  EXPECT_EQ(checked_cast<std::int64_t>(2.0), 2);
  EXPECT_EQ(checked_cast<std::int64_t>(2.5), std::nullopt);
  // Finite and whole, so only the range test can refuse it: 2^63 is about 9.22e18.
  EXPECT_EQ(checked_cast<std::int64_t>(9.3e18), std::nullopt);
  // The literal rounds up to a double one past kI64Max, which is why the upper bound in
  // checked_cast is exclusive.
  EXPECT_EQ(checked_cast<std::int64_t>(9223372036854775807.0), std::nullopt);  // 2^63
  EXPECT_EQ(checked_cast<std::int64_t>(-9223372036854775808.0), kI64Min);
  EXPECT_EQ(checked_cast<std::int64_t>(std::nan("")), std::nullopt);
  EXPECT_EQ(checked_cast<std::int32_t>(std::numeric_limits<double>::infinity()), std::nullopt);

  EXPECT_EQ(saturate_cast<std::uint16_t>(70000), 65535);
  EXPECT_EQ(saturate_cast<std::uint16_t>(-1), 0);
  EXPECT_EQ(saturate_cast<std::int64_t>(kU64Max), kI64Max);
  EXPECT_EQ(saturate_cast<std::int64_t>(1e300), kI64Max);
  EXPECT_EQ(saturate_cast<std::int64_t>(-1e300), kI64Min);
  EXPECT_EQ(saturate_cast<std::int64_t>(-2.9), -2);
  EXPECT_EQ(saturate_cast<std::int64_t>(std::nan("")), 0);
  // Truncation gives zero before the clamp to the unsigned range is applied.
  EXPECT_EQ(saturate_cast<std::uint64_t>(-0.5), 0u);
  EXPECT_EQ(saturate_cast<std::int32_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace quillbeck::core
