/*
 * Runs parse_cli on tables of argument lists and checks the returned variant together with what
 * went to each stream. String streams stand in for stdout and stderr, so the cases need no child
 * process. The environment is process-wide state, so the precedence cases set or clear
 * QUILLBECK_DIR around each run.
 */
#include "daemon/cli.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <vector>

namespace quillbeck::daemon {
namespace {

struct Outcome {
  std::variant<Cli, CliExit> result;
  std::string out, err;
};

// Puts the program name in front, as the parser skips argv[0]. The list is taken by value, so the
// caller's table is not changed.
Outcome run(std::vector<const char*> args) {
  args.insert(args.begin(), "quillbeck-daemon");
  std::ostringstream out, err;
  auto r = parse_cli(static_cast<int>(args.size()), args.data(), out, err);
  return {std::move(r), out.str(), err.str()};
}

// Scoped QUILLBECK_DIR value; nullptr unsets it.
class DirEnv {
 public:
  explicit DirEnv(const char* value) {
    if (value) {
      setenv("QUILLBECK_DIR", value, 1);
    } else {
      unsetenv("QUILLBECK_DIR");
    }
  }
  // Unsets the variable rather than bringing back an earlier value, so it is absent after the
  // first case even if the test process started with it.
  ~DirEnv() { unsetenv("QUILLBECK_DIR"); }
};

TEST(CliTest, DirectoryAndLevelPrecedence) {
  struct Case {
    const char* name;
    const char* env;
    std::vector<const char*> args;
    std::string dir, level;
  };
  // The third case sets both sources: /srv/qb from the environment loses to /opt/x from the
  // option. The fourth expects "~/d" back as typed, since parsing does not expand the tilde.
  const Case cases[] = {
      {"defaults", nullptr, {}, "~/.quillbeck", "info"},
      {"env only", "/srv/qb", {}, "/srv/qb", "info"},
      {"option beats env", "/srv/qb", {"--config-dir", "/opt/x"}, "/opt/x", "info"},
      {"equals form", nullptr, {"--config-dir=~/d", "--log-level=warn"}, "~/d", "warn"},
      {"filter expression",
       nullptr,
       {"--log-level", "quillbeck_proxy=debug,info"},
       "~/.quillbeck",
       "quillbeck_proxy=debug,info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before run, because the variable is read during parsing; a null value clears one
    // inherited from the shell.
    DirEnv env(c.env);
    auto o = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(o.result)) << o.err;
    EXPECT_EQ(std::get<Cli>(o.result).config_dir, c.dir);
    EXPECT_EQ(std::get<Cli>(o.result).log_level, c.level);
  }
}

TEST(CliTest, HelpAndVersionPrintToStdoutWithStatusZero) {
  struct Case {
    const char* arg;
    std::string expect_in_out;
  };
  const Case cases[] = {
      {"--version", "0.1.1"}, {"-V", "0.1.1"}, {"--help", "--config-dir"}, {"-h", "--log-level"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto o = run({c.arg});
    ASSERT_TRUE(std::holds_alternative<CliExit>(o.result));
    EXPECT_EQ(std::get<CliExit>(o.result).status, 0);
    EXPECT_NE(o.out.find(c.expect_in_out), std::string::npos) << o.out;
    EXPECT_TRUE(o.err.empty());
  }
  // The whole output is compared here: the bare version and a newline, with no program name.
  EXPECT_EQ(run({"--version"}).out, "0.1.1\n");
}

TEST(CliTest, BadCommandLinesExitTwoWithMessageAndUsage) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::string message_part;
  };
  // Each case must name the offending argument in its message. "-c" is refused because
  // --config-dir has no short form.
  const Case cases[] = {
      {"unknown option", {"--frobnicate"}, "--frobnicate"},
      {"missing value", {"--config-dir"}, "--config-dir"},
      {"positional argument", {"extra"}, "extra"},
      {"short form of a long-only option", {"-c", "x"}, "-c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(o.result));
    EXPECT_EQ(std::get<CliExit>(o.result).status, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find(c.message_part), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace quillbeck::daemon
