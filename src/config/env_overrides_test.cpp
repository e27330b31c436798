/*
 * Checks how override variables change a Config, using lookups built from maps so that results do
 * not depend on the real environment; only the last test sets process variables. Tables of raw
 * values cover the parsers directly, and with_env then shows the effect on the settings. The
 * recurring rule is that an unusable value leaves the default standing, so many expectations are
 * simply the defaults from Config::defaults().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "config/schema.hpp"
#include "config/test_env.hpp"

namespace quillbeck::config {
namespace {

using testing::env_of;

Config with_env(std::map<std::string, std::string> vars) {
  Config c = Config::defaults();
  c.apply_env_overrides_from(env_of(std::move(vars)));
  return c;
}

TEST(EnvOverrides, NoVariablesChangeNothing) { EXPECT_EQ(with_env({}), Config::defaults()); }

TEST(EnvOverrides, BindAddresses) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"  [::1]\t", "[::1]"},         // trimmed, taken unchanged otherwise
      {"my-host", "my-host"},         // not checked here
      {"", "127.0.0.1"},              // empty: unchanged
      {" \t\n", "127.0.0.1"},         // blanks only: unchanged
      {"\u00a0\u3000", "127.0.0.1"},  // Unicode blanks only: unchanged
  };
  for (const auto& c : cases) {
    auto cfg = with_env({{"QUILLBECK_PANEL_BIND", c.value}, {"QUILLBECK_PROXY_BIND", c.value}});
    EXPECT_EQ(cfg.listeners.panel.bind, c.expected) << '"' << c.value << '"';
    EXPECT_EQ(cfg.listeners.proxy.bind, c.expected) << '"' << c.value << '"';
  }
}

TEST(EnvOverrides, TrustedProxies) {
  struct Case {
    const char* value;
    std::vector<std::string> expected;
  } cases[] = {
      {" 10.0.0.0/8 ,, fd00::/8 ", {"10.0.0.0/8", "fd00::/8"}},
      {"", {}},
      {" , ,", {}},
      {"10.0.0.1", {"10.0.0.1"}},  // kept; validation refuses it later
      {"a,b,a", {"a", "b", "a"}},
  };
  for (const auto& c : cases) {
    Config base = Config::defaults();
    // Starting from a non-empty list tells replacing apart from appending, and shows that a blank
    // value clears the list instead of being ignored like a blank bind address.
    base.listeners.panel.trusted_proxies = {"192.168.0.0/16"};
    base.apply_env_overrides_from(env_of({{"QUILLBECK_TRUSTED_PROXIES", c.value}}));
    EXPECT_EQ(base.listeners.panel.trusted_proxies, c.expected) << '"' << c.value << '"';
  }
  auto nets = with_env({{"QUILLBECK_TRUSTED_PROXIES", " 10.0.0.0/8 ,, fd00::/8 "}})
                  .listeners.panel.trusted_nets();
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(nets[1].to_string(), "fd00::/8");
  // An address without a prefix length passes the override step unchanged and is refused only by
  // validate().
  auto bad = with_env({{"QUILLBECK_TRUSTED_PROXIES", "10.0.0.1"}}).validate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "listeners.panel.trusted_proxies: invalid CIDR \"10.0.0.1\" (use e.g. "
            "\"172.28.0.0/16\")");
}

TEST(EnvOverrides, AnomalyEnabled) {
  struct Case {
    const char* value;
    std::optional<bool> expected;  // nullopt: unchanged
  } cases[] = {{"1", true},  {"true", true}, {"0", false}, {"false", false}, {" false ", false},
               {"TRUE", {}}, {"yes", {}},    {"", {}},     {"False", {}},    {"01", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_env_bool(c.value), c.expected) << '"' << c.value << '"';
  }
  EXPECT_FALSE(with_env({{"QUILLBECK_ANOMALY_ENABLED", " false "}}).anomaly.enabled);
  // The default is true, so this shows that "TRUE" was ignored, while the line before shows a real
  // change to false.
  EXPECT_TRUE(with_env({{"QUILLBECK_ANOMALY_ENABLED", "TRUE"}}).anomaly.enabled);
}

TEST(EnvOverrides, Floats) {
  struct Case {
    const char* value;
    // An empty optional means the text is refused. The accepted results can be compared exactly
    // because 0.5, -0.25 and the whole numbers have exact binary forms.
    std::optional<double> expected;
  } cases[] = {{"0.5", 0.5}, {"+1", 1.0},      {"-2.5e-1", -0.25}, {"1.", 1.0},
               {".5", 0.5},  {" 7E2 ", 700.0}, {"1e", {}},         {"e1", {}},
               {".", {}},    {"", {}},         {"inf", {}},        {"NaN", {}},
               {"0x10", {}}, {"1,5", {}},      {"1e999", {}},      {"--1", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_env_float(c.value), c.expected) << '"' << c.value << '"';
  }
  auto cfg = with_env(
      {{"QUILLBECK_ANOMALY_EWMA_ALPHA", "7"}, {"QUILLBECK_ANOMALY_SENSITIVITY_K", "-1.5"}});
  EXPECT_EQ(cfg.anomaly.ewma_alpha, 7.0);  // no range check
  EXPECT_EQ(cfg.anomaly.sensitivity_k, -1.5);
  EXPECT_EQ(with_env({{"QUILLBECK_ANOMALY_EWMA_ALPHA", "abc"}}).anomaly.ewma_alpha, 0.3);
}

TEST(EnvOverrides, UnsignedIntegers) {
  struct Case {
    const char* value;
    // The two longest values sit on either side of the 64-bit limit: the first is the maximum
    // itself, the second is one more and must be refused, not wrapped to 0.
    std::optional<std::uint64_t> expected;
  } cases[] = {{"+25", 25},
               {"25", 25},
               {" 007 ", 7},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", {}},
               {"-1", {}},
               {"2.5", {}},
               {"", {}},
               {"+", {}},
               {"++1", {}},
               {"1 2", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_env_u64(c.value), c.expected) << '"' << c.value << '"';
  }
  // Zero is a valid number and is stored, whereas "-1" does not parse and keeps the default of
  // 3600.
  auto cfg = with_env({{"QUILLBECK_ANOMALY_MIN_OBSERVATIONS", "+25"},
                       {"QUILLBECK_ANOMALY_TICK_INTERVAL_SECS", "0"},
                       {"QUILLBECK_ANOMALY_ALERT_COOLDOWN_SECS", "-1"}});
  EXPECT_EQ(cfg.anomaly.min_observations, 25u);
  EXPECT_EQ(cfg.anomaly.tick_interval_secs, 0u);
  EXPECT_EQ(cfg.anomaly.alert_cooldown_secs, 3600u);
}

// Ties the code to kEnvOverrideVars. capture_env_overrides stores only the names in that list, so
// a variable applied but not listed would work at start and be lost when the captured values are
// applied again.
TEST(EnvOverrides, EachVariableLookedUpOnceInOrder) {
  std::vector<std::string> asked;
  Config c = Config::defaults();
  c.apply_env_overrides_from([&](std::string_view n) -> std::optional<std::string> {
    asked.emplace_back(n);
    return std::nullopt;
  });
  EXPECT_EQ(asked,
            std::vector<std::string>(std::begin(kEnvOverrideVars), std::end(kEnvOverrideVars)));
}

TEST(EnvOverrides, ProcessEnvironmentAndCapture) {
  ::setenv("QUILLBECK_PANEL_BIND", "10.1.1.1", 1);
  ::setenv("QUILLBECK_ANOMALY_MIN_OBSERVATIONS", "\xff", 1);  // not UTF-8: as if unset
  // The invalid byte makes process_env report the variable as unset, so min_observations keeps its
  // default of 20.
  Config c = Config::defaults();
  c.apply_env_overrides();
  EXPECT_EQ(c.listeners.panel.bind, "10.1.1.1");
  EXPECT_EQ(c.anomaly.min_observations, 20u);

  EnvLookup frozen = capture_env_overrides();
  ::setenv("QUILLBECK_PANEL_BIND", "10.2.2.2", 1);
  ::unsetenv("QUILLBECK_ANOMALY_MIN_OBSERVATIONS");
  EXPECT_EQ(frozen("QUILLBECK_PANEL_BIND"), "10.1.1.1");
  EXPECT_EQ(frozen("QUILLBECK_ANOMALY_MIN_OBSERVATIONS"), std::nullopt);
  EXPECT_EQ(frozen("HOME"), std::nullopt);  // only the override variables are kept
  ::unsetenv("QUILLBECK_PANEL_BIND");
}

}  // namespace
}  // namespace quillbeck::config
