/*
 * Checks the gateway configuration in both directions: TOML and JSON into records, and records
 * back into text, JSON and a file on disk. Validation errors are compared by their full message,
 * since the order of the checks is part of what is tested, while TOML errors are compared by kind
 * and prefix. The round trips share sample(), which sets many fields away from their defaults so
 * that a field lost on the way shows up as an inequality. Tests that touch the disk use the
 * fixture's directory; the others work on strings alone.
 */
#include "gateway/config.hpp"

#include <gtest/gtest.h>

#include "core/test_files.hpp"
#include "gateway/config_write.hpp"

namespace quillbeck::gateway {
namespace {

class GatewayFileTest : public core::testing::FileDirTest {
 protected:
  GatewayFileTest() : FileDirTest("qb_gateway_cfg_") {}
};

// A failure is recorded but does not stop the test, which then goes on with an empty
// configuration. Callers therefore assert the list sizes before they index.
GatewayConfig parse_ok(const std::string& text) {
  auto r = GatewayConfig::parse_toml(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : GatewayConfig{};
}

TEST_F(GatewayFileTest, MissingEmptyAndUnknownOnlyFilesAreTheEmptyConfiguration) {
  const GatewayConfig empty;
  // Pins the default numbers themselves; the comparisons with `empty` below would pass whatever
  // the defaults were.
  EXPECT_EQ(empty.cache.max_entries, 1000u);
  EXPECT_EQ(empty.cache.ttl_secs, 300u);
  auto missing = GatewayConfig::load_from_path(dir_ / "gateway.toml");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, empty);
  // The last text uses `pools`, not `pool`, so its array of numbers is an unknown key and is never
  // read as a list of pools.
  for (const char* text : {"", "# only a comment\n", "pools = [1, 2]\n[other]\nx = 1\n"}) {
    write_file(dir_ / "gateway.toml", text);
    auto r = GatewayConfig::load_from_path(dir_ / "gateway.toml");
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, empty) << text;
  }
}

TEST_F(GatewayFileTest, DefaultsKeyByKeyAndUnknownKeysIgnored) {
  auto c = parse_ok(R"(
[[pool]]
name = "p"
wire = "openai"
colour = { any = ["thing"] }
[[pool.member]]
base_url = "http://a"
wieght = 5
[pool.health]
active = true
[cache]
ttl_secs = 7
)");
  ASSERT_EQ(c.pool.size(), 1u);
  const Pool& p = c.pool[0];
  EXPECT_FALSE(p.cache);
  ASSERT_EQ(p.member.size(), 1u);
  // The misspelled `wieght = 5` counts as an unknown key, so the weight stays at its default
  // instead of becoming 5.
  EXPECT_EQ(p.member[0].weight, 1u);
  EXPECT_TRUE(p.member[0].headers.empty());
  EXPECT_TRUE(p.health.active);
  EXPECT_EQ(p.health.probe_path, default_probe_path());
  EXPECT_EQ(p.health.interval_secs, 30u);
  EXPECT_EQ(p.health.fail_threshold, 3u);
  EXPECT_EQ(p.health.open_secs, 60u);
  // The `[cache]` table sets only ttl_secs, which must not reset or require its neighbour.
  EXPECT_EQ(c.cache.max_entries, 1000u);
  EXPECT_EQ(c.cache.ttl_secs, 7u);

  // Inline forms of tables and arrays of tables read the same.
  auto inl = parse_ok(
      "pool = [{ name = \"p\", wire = \"openai\", member = [{ base_url = \"http://a\", headers = "
      "{ x-k = \"v\" } }] }]\nrule = [{ pool = \"p\", match = {} }]\n");
  ASSERT_EQ(inl.pool.size(), 1u);
  EXPECT_EQ(inl.pool[0].member[0].headers.at("x-k"), "v");
  ASSERT_EQ(inl.rule.size(), 1u);
  EXPECT_EQ(inl.rule[0].match, Match{});
}

TEST(GatewayValidation, FirstBrokenRuleWithItsMessage) {
  // A valid member to append, so that a case fails for its intended reason and not for having no
  // members.
  const std::string member = "[[pool.member]]\nbase_url = \"http://a\"\n";
  // Several texts break two rules at once to fix the order of the checks. The second pool "a" also
  // has a bad wire, yet the duplicate name is reported; in the last case the rule comes first in
  // the text, yet the pool's wire is reported.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[[pool]]\nname = \"p\"\nwire = \"openai\"\n", "validation: pool 'p' has no members"},
      {"[[pool]]\nname = \"a\"\nwire = \"openai\"\n" + member +
           "[[pool]]\nname = \"a\"\nwire = \"bogus\"\n",
       "validation: duplicate pool name: a"},
      {"[[pool]]\nname = \"p\"\nwire = \"Anthropic\"\n" + member,
       "validation: pool 'p' has invalid wire 'Anthropic' (expected anthropic|openai)"},
      {"[[pool]]\nname = \"p\"\nwire = \"openai\"\n" + member +
           "[[pool.member]]\nbase_url = \"http://b\"\nweight = 0\n",
       "validation: pool 'p' member 1 has weight 0 (must be >= 1)"},
      {"[[rule]]\npool = \"nope\"\nmatch = {}\n", "validation: rule references unknown pool: nope"},
      {"[[rule]]\npool = \"nope\"\nmatch = {}\n[[pool]]\nname = \"p\"\nwire = \"x\"\n" + member,
       "validation: pool 'p' has invalid wire 'x' (expected anthropic|openai)"},
  };
  for (const auto& c : cases) {
    auto r = GatewayConfig::parse_toml(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), GatewayConfigError::Kind::kValidation);
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(GatewayValidation, SchemaErrorsAreTomlErrors) {
  // Each tail follows a valid pool header, so the fault lies in the tail. The weight 4294967296 is
  // 2^32, one more than a 32-bit unsigned field can hold.
  const char* bad[] = {
      "[[pool.member]]\nbase_url = \"x\"\nweight = -1\n",
      "[[pool.member]]\nbase_url = \"x\"\nweight = 2.5\n",
      "[[pool.member]]\nbase_url = \"x\"\nweight = 4294967296\n",
      "[[pool.member]]\nbase_url = \"x\"\n[pool.member.headers]\nx = 1\n",
      "[[pool.member]]\nbase_url = \"x\"\n[pool.health]\nactive = \"yes\"\n",
      "[[pool.member]]\n",  // base_url missing
  };
  for (const char* tail : bad) {
    auto r = GatewayConfig::parse_toml("[[pool]]\nname = \"p\"\nwire = \"openai\"\n" +
                                       std::string(tail));
    ASSERT_FALSE(r) << tail;
    EXPECT_EQ(r.error().kind(), GatewayConfigError::Kind::kToml) << tail;
    EXPECT_TRUE(r.error().to_string().starts_with("toml: ")) << r.error().to_string();
  }
  // These fail at the top level: a table where a list is expected, a rule without its match,
  // broken syntax, and a negative number for an unsigned field.
  for (const char* text : {"[pool]\nname = \"p\"\n", "[[rule]]\npool = \"p\"\n", "x = [\n",
                           "[cache]\nmax_entries = -3\n"}) {
    auto r = GatewayConfig::parse_toml(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), GatewayConfigError::Kind::kToml) << text;
  }
  auto no_match = GatewayConfig::parse_toml("[[rule]]\npool = \"p\"\n");
  ASSERT_FALSE(no_match);
  // The message has to name the missing key, so that a reader of the error can find it.
  EXPECT_NE(no_match.error().message().find("match"), std::string::npos);
}

TEST_F(GatewayFileTest, UnreadablePathIsAnIoError) {
  // The directory exists, so it is not taken for a missing file; the attempt to read it is what
  // fails.
  auto r = GatewayConfig::load_from_path(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GatewayConfigError::Kind::kIo);
  EXPECT_TRUE(r.error().to_string().starts_with("io: "));
  EXPECT_EQ(r.error().debug().rfind("Io(", 0), 0u);
  // The byte 0xFF cannot occur in UTF-8. The text is refused while being read, before the TOML
  // parser sees it, hence kIo and not kToml.
  write_file(dir_ / "bad.toml", "x = \"\xff\"\n");
  auto bad = GatewayConfig::load_from_path(dir_ / "bad.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), GatewayConfigError::Kind::kIo);
}

GatewayConfig sample() {
  GatewayConfig c;
  Pool p{"main", "anthropic", true, {}, {}};
  // The quote in the value and the space in the second header name make the writer escape and
  // quote them.
  p.member.push_back({"https://a.example/", 5, {{"x-api-key", "k\"1"}, {"x two", "v"}}});
  p.member.push_back({"https://b.example", 1, {}});
  p.health.active = true;
  p.health.interval_secs = 9;
  c.pool.push_back(p);
  c.pool.push_back({"side", "openai", false, {{"http://c", 2, {}}}, {}});
  // One rule sets the model and a tag but no agent, and the next matches on nothing, which covers
  // absent globs and an empty match in both output forms.
  c.rule.push_back({{"claude-*", std::nullopt, {{"team", "a"}}}, "main"});
  c.rule.push_back({{}, "side"});
  c.cache = {10, 20};
  return c;
}

TEST(GatewayWrite, TomlLayoutAndRoundTrip) {
  auto empty = render_gateway_toml(GatewayConfig{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "pool = []\nrule = []\n\n[cache]\nmax_entries = 1000\nttl_secs = 300\n");

  GatewayConfig c;
  c.pool.push_back({"p", "openai", false, {{"http://a", 1, {}}}, {}});
  c.rule.push_back({{std::nullopt, "bot-*", {}}, "p"});
  auto text = render_gateway_toml(c);
  ASSERT_TRUE(text);
  // The absent model is left out, while the empty header and tag tables are still written.
  EXPECT_EQ(*text,
            "[[pool]]\nname = \"p\"\nwire = \"openai\"\ncache = false\n\n"
            "[[pool.member]]\nbase_url = \"http://a\"\nweight = 1\n\n[pool.member.headers]\n\n"
            "[pool.health]\nactive = false\nprobe_path = \"/v1/models\"\ninterval_secs = 30\n"
            "fail_threshold = 3\nopen_secs = 60\n\n"
            "[[rule]]\npool = \"p\"\n\n[rule.match]\nagent = \"bot-*\"\n\n[rule.match.tag]\n\n"
            "[cache]\nmax_entries = 1000\nttl_secs = 300\n");

  auto full = render_gateway_toml(sample());
  ASSERT_TRUE(full);
  // parse_toml also validates, so sample() has to remain a valid configuration.
  auto back = GatewayConfig::parse_toml(*full);
  ASSERT_TRUE(back) << *full;
  EXPECT_EQ(*back, sample());
}

TEST(GatewayWrite, JsonFormRoundTripsAndNullMeansAbsentOnlyForGlobs) {
  nlohmann::json j = gateway_to_json(sample());
  // An absent glob is written as null, but an empty map stays an object.
  EXPECT_TRUE(j["rule"][0]["match"]["agent"].is_null());
  EXPECT_TRUE(j["pool"][1]["member"][0]["headers"].is_object());
  auto back = GatewayConfig::from_json(j);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sample());

  auto defaults = GatewayConfig::from_json(nlohmann::json::parse(
      R"({"pool":[{"name":"p","wire":"openai","member":[{"base_url":"u"}]}],
          "rule":[{"pool":"p","match":{"model":null}}],"extra":1})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->pool[0].member[0].weight, 1u);
  EXPECT_FALSE(defaults->rule[0].match.model);

  // Null is refused for a table. The others lack a wire, give an object where a list belongs, and
  // give a number as a tag value.
  for (const char* bad : {R"({"cache":null})", R"({"pool":[{"name":"p"}]})",
                          R"({"pool":{"name":"p","wire":"openai"}})",
                          R"({"rule":[{"pool":"p","match":{"tag":{"a":1}}}]})"}) {
    EXPECT_FALSE(GatewayConfig::from_json(nlohmann::json::parse(bad))) << bad;
  }
}

TEST_F(GatewayFileTest, WriterRefusesNumbersTomlCannotHoldAndWritesOwnerOnly) {
  GatewayConfig c;
  // 2^63 is one above the largest signed 64-bit integer.
  c.cache.ttl_secs = 1ULL << 63;
  auto r = write_gateway_toml(dir_ / "gateway.toml", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(file_mode(dir_ / "gateway.toml"), 0u);  // nothing written

  ASSERT_TRUE(write_gateway_toml(dir_ / "gateway.toml", sample()));
  EXPECT_EQ(file_mode(dir_ / "gateway.toml"), 0600u);
  auto back = GatewayConfig::load_from_path(dir_ / "gateway.toml");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
}

}  // namespace
}  // namespace quillbeck::gateway
