/*
 * Checks the exact text of start-up error reports and how with_context builds the chain behind
 * them. Chains are made directly with context(), or from a failed Result whose error is a struct,
 * a string or already a StartupError. The expected reports are compared in full, blanks and
 * newlines included, so a layout change has to be made here as well.
 */
#include "core/error_chain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillbeck::core {
namespace {

// Stands for an error type that is not a text, so error_text has to go through to_string(); the
// "io: " prefix shows that it did.
struct LowError {
  std::string text;
  std::string to_string() const { return "io: " + text; }
};

Result<int, LowError> low(bool ok) {
  if (ok) return 7;
  return Err(LowError{"permission denied"});
}

TEST(ErrorChain, ReportTable) {
  struct Case {
    StartupError error;
    const char* report;
  };
  StartupError two("permission denied (os error 13)");
  two.context("load config");
  StartupError three("missing field `daemon`");
  // Contexts are added innermost first: "toml" goes on directly over the missing field, and
  // "start", added last, becomes the message.
  three.context("toml").context("load config").context("start");
  StartupError multiline("line one\nline two");
  multiline.context("outer\nsecond");
  StartupError multi3("a\nb");
  multi3.context("c").context("top");
  const Case cases[] = {
      {StartupError("runtime failed"), "Error: runtime failed\n"},
      {two, "Error: load config\n\nCaused by:\n    permission denied (os error 13)\n"},
      {three,
       "Error: start\n\nCaused by:\n    0: load config\n    1: toml\n"
       "    2: missing field `daemon`\n"},
      {multiline, "Error: outer\nsecond\n\nCaused by:\n    line one\n    line two\n"},
      {multi3, "Error: top\n\nCaused by:\n    0: c\n    1: a\n       b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
  EXPECT_EQ(three.to_string(), "start: load config: toml: missing field `daemon`");
  EXPECT_EQ(three.message(), "start");
  EXPECT_EQ(three.causes().size(), 3u);
}

TEST(ErrorChain, ReportCountsPastNineRightAligned) {
  StartupError e("c11");
  // Counting down leaves c0 as the message and c1 to c11 as causes 0 to 10, so the last two lines
  // carry indexes 9 and 10 and show the padding shrink by one blank.
  for (int i = 10; i >= 0; --i) e.context("c" + std::to_string(i));
  const std::string r = e.report();
  EXPECT_NE(r.find("\n    9: c10\n   10: c11\n"), std::string::npos) << r;
}

TEST(ErrorChain, WithContextWrapsResults) {
  auto ok = with_context(low(true), "load config");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  auto bad = with_context(low(false), "load config");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{"load config", "io: permission denied"}));

  // Context stacks on an existing start-up error instead of nesting its text.
  auto outer = with_context(std::move(bad), "start");
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().chain(),
            (std::vector<std::string>{"start", "load config", "io: permission denied"}));

  // Covers the two other branches: a void result, which has no value to move out, and an error
  // that is itself a string.
  Result<void, std::string> v = Err(std::string("boom"));
  auto wrapped = with_context(std::move(v), "create config dir /x");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().report(), "Error: create config dir /x\n\nCaused by:\n    boom\n");
  EXPECT_TRUE(with_context(Result<void, std::string>(Ok{}), "x"));
}

}  // namespace
}  // namespace quillbeck::core
