#pragma once
// Whole milliseconds of a monotonic interval, for the durations that audit rows and logs carry.
// Pure functions; safe from any thread.
#include <chrono>
#include <cstdint>

namespace quillbeck::core {

// Milliseconds from `start` to `now`, remainder dropped; 0 when `now` lies before `start`. A
// steady_clock interval in nanoseconds always fits, so the result never overflows.
inline std::int64_t elapsed_ms_i64(std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::time_point now) noexcept {
  if (now <= start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// The same up to the present moment.
inline std::int64_t elapsed_ms_i64(std::chrono::steady_clock::time_point start) noexcept {
  return elapsed_ms_i64(start, std::chrono::steady_clock::now());
}

}  // namespace quillbeck::core
