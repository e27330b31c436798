#include "daemon/log_filter.hpp"

#include <gtest/gtest.h>

namespace quillbeck::daemon {
namespace {

using L = spdlog::level::level_enum;

TEST(LogFilterTest, LevelPerTarget) {
  struct Case {
    std::string filter;
    std::string target;
    L expected;
  };
  const Case cases[] = {
      {"info", "quillbeck_daemon::wire", L::info},
      {"warn", "anything", L::warn},
      {"TRACE", "x", L::trace},
      {"off", "x", L::off},
      {"quillbeck_proxy=debug,info", "quillbeck_proxy", L::debug},
      {"quillbeck_proxy=debug,info", "quillbeck_proxy::anthropic", L::debug},
      {"quillbeck_proxy=debug,info", "quillbeck_daemon::wire", L::info},
      // A prefix that is not a whole path segment does not match.
      {"quillbeck=debug,info", "quillbeck_proxy", L::info},
      // The longest matching target wins, whatever the order of the directives.
      {"a::b=error,a=debug", "a::b::c", L::err},
      {"a=debug,a::b=error", "a::x", L::debug},
      // Without a bare level, targets no directive names are silent.
      {"quillbeck_proxy=debug", "quillbeck_daemon", L::off},
      // The last bare level and the last directive for a target win.
      {"error,debug", "x", L::debug},
      {"a=error,a=trace", "a", L::trace},
      {" a = warn , info ,", "a", L::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " / " + c.target);
    auto f = LogFilter::parse(c.filter);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->level_for(c.target), c.expected);
  }
}

TEST(LogFilterTest, InvalidTextFallsBackToInfo) {
  for (const char* text : {"verbose", "", " , ", "=info", "a=", "a=loud", "a:::b=info", "a b=info",
                           "info,bogus", "a::=info"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LogFilter::parse(text).has_value());
    auto f = LogFilter::parse_or_info(text);
    EXPECT_EQ(f.level_for("quillbeck_daemon"), L::info);
    EXPECT_FALSE(f.enabled("quillbeck_daemon", L::debug));
    EXPECT_TRUE(f.enabled("quillbeck_daemon", L::info));
  }
}

TEST(LogFilterTest, EnabledAndMostVerbose) {
  auto f = *LogFilter::parse("quillbeck_proxy=trace,warn,quillbeck_panel=off");
  EXPECT_EQ(f.most_verbose(), L::trace);
  EXPECT_TRUE(f.enabled("quillbeck_proxy::x", L::trace));
  EXPECT_FALSE(f.enabled("quillbeck_daemon", L::info));
  EXPECT_TRUE(f.enabled("quillbeck_daemon", L::err));
  EXPECT_FALSE(f.enabled("quillbeck_panel", L::err));
  EXPECT_FALSE(f.enabled("quillbeck_proxy", L::off));
  EXPECT_EQ(LogFilter::parse("off")->most_verbose(), L::off);
}

}  // namespace
}  // namespace quillbeck::daemon
