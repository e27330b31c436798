#pragma once
// Saturating and checked integer arithmetic for money (signed 64-bit cents), token counts and
// durations: a sum or product that would overflow stops at the type's limit instead of wrapping
// (which for signed types would also be undefined behaviour).
//
//   sat_add / sat_sub / sat_mul         int64_t
//   sat_add_u / sat_sub_u / sat_mul_u   uint64_t (sat_sub_u stops at 0)
//   checked_cast<To>(v)    the value in To, or nullopt when it does not fit (integers; a
//                          floating-point source must also be finite and whole)
//   saturate_cast<To>(v)   the value clamped into To; NaN becomes 0; a floating-point source is
//                          truncated toward zero first
//
// All constexpr and free of state.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillbeck::core {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}

constexpr std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}

constexpr std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) == (b < 0) ? kI64Max : kI64Min;
  return r;
}

constexpr std::uint64_t sat_add_u(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return kU64Max;
  return r;
}

constexpr std::uint64_t sat_sub_u(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

constexpr std::uint64_t sat_mul_u(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return kU64Max;
  return r;
}

template <class To, class From>
constexpr std::optional<To> checked_cast(From v) noexcept {
  static_assert(std::is_integral_v<To> && !std::is_same_v<To, bool>);
  if constexpr (std::is_floating_point_v<From>) {
    if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
    // The limits of To as doubles: min is exact (a power of two); max + 1 is a power of two.
    constexpr long double lo = static_cast<long double>(std::numeric_limits<To>::min());
    constexpr long double hi_excl = static_cast<long double>(std::numeric_limits<To>::max()) + 1.0L;
    const long double x = static_cast<long double>(v);
    if (x < lo || x >= hi_excl) return std::nullopt;
    return static_cast<To>(v);
  } else {
    static_assert(std::is_integral_v<From>);
    if (!std::in_range<To>(v)) return std::nullopt;
    return static_cast<To>(v);
  }
}

template <class To, class From>
constexpr To saturate_cast(From v) noexcept {
  static_assert(std::is_integral_v<To> && !std::is_same_v<To, bool>);
  constexpr To lo = std::numeric_limits<To>::min();
  constexpr To hi = std::numeric_limits<To>::max();
  if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return 0;
    const long double x = std::trunc(static_cast<long double>(v));
    if (x <= static_cast<long double>(lo)) return lo;
    if (x >= static_cast<long double>(hi)) return hi;
    return static_cast<To>(x);
  } else {
    if (std::cmp_less(v, lo)) return lo;
    if (std::cmp_greater(v, hi)) return hi;
    return static_cast<To>(v);
  }
}

}  // namespace quillbeck::core
