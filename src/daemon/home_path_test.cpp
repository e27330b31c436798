/*
 * Checks from a table of cases that expand_tilde replaces a leading `~` only when it stands alone
 * or a slash follows, and hands other text back unchanged.
 */
#include "daemon/home_path.hpp"

#include <gtest/gtest.h>

namespace quillbeck::daemon {
namespace {

TEST(HomePathTest, ExpandsOnlyALeadingTildeOrTildeSlash) {
  struct Case {
    std::string text;
    std::optional<std::string> home;
    std::string expected;
  };
  // A home ending in a slash must not double it: "/" with "~/data" gives "/data". Without a home
  // the tilde stays.
  const Case cases[] = {
      {"~", "/home/ann", "/home/ann"},
      {"~/data", "/home/ann", "/home/ann/data"},
      {"~/.quillbeck", "/home/ann/", "/home/ann/.quillbeck"},
      {"~/", "/home/ann", "/home/ann/"},
      {"~/data", "/", "/data"},
      {"~bob/data", "/home/ann", "~bob/data"},
      {"/srv/~/data", "/home/ann", "/srv/~/data"},
      {"data/~", "/home/ann", "data/~"},
      {"$HOME/data", "/home/ann", "$HOME/data"},
      {"relative", "/home/ann", "relative"},
      {"", "/home/ann", ""},
      {"~/data", std::nullopt, "~/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_tilde(c.text, c.home).string(), c.expected);
  }
}

}  // namespace
}  // namespace quillbeck::daemon
