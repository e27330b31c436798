#pragma once
// Version-7 UUIDs (RFC 9562): 48-bit Unix time in milliseconds, then a 42-bit counter seeded at
// random for each new millisecond (section 6.2, method 1), then 32 random bits. The UUIDs one
// generator makes are strictly increasing, as bytes and as text, even within one millisecond
// and even when the system clock steps back.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace quillbeck::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated text: 8-4-4-4-12 hexadecimal digits, 36 characters.
  std::string to_string() const;
  static constexpr std::size_t kTextSize = 36;
  // The same text written to out[0, kTextSize).
  void write_text(char* out) const noexcept;
  int version() const noexcept { return bytes[6] >> 4; }
  // The 48-bit timestamp of a version-7 UUID, in milliseconds since the Unix epoch.
  std::int64_t unix_ms() const noexcept;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Thread-safe: next() serialises callers with a short mutex.
class UuidV7Generator {
 public:
  using ClockMs = std::function<std::int64_t()>;  // milliseconds since the Unix epoch

  UuidV7Generator();  // system clock
  explicit UuidV7Generator(ClockMs clock);

  Uuid next();

 private:
  void reseed_counter_locked();

  ClockMs clock_;
  std::mutex mu_;  // guards last_ms_ and counter_
  std::int64_t last_ms_ = -1;
  std::uint64_t counter_ = 0;
};

// The process-wide generator that every generated identifier draws from.
Uuid new_uuid_v7();

}  // namespace quillbeck::core
