/*
 * Compares whole formatted lines, byte for byte, with fixed times as input. One test runs the
 * plain layout through the levels, the other pins where the colour escapes open and close.
 */
#include "daemon/log_line.hpp"

#include <gtest/gtest.h>

namespace quillbeck::daemon {
namespace {

using namespace std::chrono;

TEST(LogLineTest, PlainLines) {
  // 2024-02-29T23:59:58.000042Z
  const auto when = sys_days{year{2024} / 2 / 29} + 23h + 59min + 58s + 42us;
  struct Case {
    spdlog::level::level_enum level;
    std::string expected;
  };
  // The 42 microseconds must come out as "000042", which shows the zero padding. Info and warn
  // carry a leading space that keeps the column five wide, and critical prints as "ERROR".
  const Case cases[] = {
      {spdlog::level::trace, "2024-02-29T23:59:58.000042Z TRACE t::u: hello count=3\n"},
      {spdlog::level::debug, "2024-02-29T23:59:58.000042Z DEBUG t::u: hello count=3\n"},
      {spdlog::level::info, "2024-02-29T23:59:58.000042Z  INFO t::u: hello count=3\n"},
      {spdlog::level::warn, "2024-02-29T23:59:58.000042Z  WARN t::u: hello count=3\n"},
      {spdlog::level::err, "2024-02-29T23:59:58.000042Z ERROR t::u: hello count=3\n"},
      {spdlog::level::critical, "2024-02-29T23:59:58.000042Z ERROR t::u: hello count=3\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_log_line(out, when, c.level, "t::u", "hello count=3", false);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(LogLineTest, ColourWrapsTheSameElementsInEscapes) {
  // A whole second still prints six zeros as its fraction.
  const auto when = sys_days{year{1999} / 12 / 31} + 1s;
  std::string out;
  append_log_line(out, when, spdlog::level::warn, "quillbeck_daemon", "m", true);
  // The colon is dimmed together with the target, while the separating spaces and the message stay
  // outside the escapes.
  EXPECT_EQ(out,
            "\x1b[2m1999-12-31T00:00:01.000000Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mquillbeck_daemon:\x1b[0m m\n");
}

}  // namespace
}  // namespace quillbeck::daemon
