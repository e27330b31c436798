/*
 * Holds the routing pieces to worked-out results and the compiled forms to the plain ones. The
 * glob table runs through both matchers, and the resolver comparison crosses wires, models, agents
 * and tag sets over the rules of two_pools plus some harder ones. The round-robin tests rely on
 * counters that carry over from one pick to the next, so the order of picks within a test matters.
 */
#include "gateway/router.hpp"

#include <gtest/gtest.h>

namespace quillbeck::gateway {
namespace {

// Several cases guard particular edges. a*a on "a" and ab*ba on "aba" would pass if prefix and
// suffix could share bytes. a*bc*bc on "abcbc" needs the middle piece to take the first "bc" and
// leave the second for the suffix. `?` is an ordinary byte, and case counts. The 0xff byte would
// spoil the packed head if it were sign-extended; its literal is split because a hex escape would
// otherwise swallow the following b.
TEST(GlobMatch, AnchoredStarsOnly) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "a", false},
      {"a*b", "ba", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"*x*", "axb", true},
      {"*x*", "ab", false},
      {"gpt-*-mini", "gpt-4o-mini", true},
      {"gpt-*-mini", "gpt-mini", false},
      {"Claude-*", "claude-3", false},
      {"claude-*", "claude-3", true},
      {"*-mini", "gpt-4o-mini", true},
      {"a?c", "abc", false},
      {"a*b*c", "abbc", true},
      {"a*b*c", "acb", false},
      {"x*", "", false},
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"*ab*ab", "abab", true},
      {"a**b", "ab", true},
      {"a*bc*bc", "abcbc", true},
      {"a*bc*bc", "abc", false},
      // Patterns whose literal head is eight bytes or longer, and exact patterns.
      {"claude-3-5-*", "claude-3-5-sonnet", true},
      {"claude-3-5-*", "claude-3-7-sonnet", false},
      {"claude-3-5-*", "claude-3-5", false},
      {"claude-3-opus", "claude-3-opus", true},
      {"claude-3-opus", "claude-3-opus-x", false},
      {"claude-3-opus", "claude-3-opu", false},
      {"abcdefgh", "abcdefgh", true},
      {"abcdefgh*", "abcdefg", false},
      {"abcdefg*", "abcdefgh", true},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"a\xff" "b*", "a\xff" "bc", true},
  };
  // The compiled form routing uses must agree with the plain matcher on every case.
  for (const auto& c : cases) {
    // The pattern and text are printed on failure, since the loop gives each case the same source
    // line.
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(CompiledGlob(c.pattern).matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

// Three pools, two of them on the openai wire. The order of the rules is part of the fixture: the
// tag rule comes before the model rules, and the same model glob appears twice with pools of
// different wires, so that a request has to pass over the first to reach the second.
GatewayConfig two_pools() {
  GatewayConfig c;
  c.pool.push_back({"ant", "anthropic", false, {{"http://a", 1, {}}}, {}});
  c.pool.push_back({"oai", "openai", false, {{"http://o", 1, {}}}, {}});
  c.pool.push_back({"tagged", "openai", false, {{"http://t", 1, {}}}, {}});
  c.rule.push_back({{std::nullopt, std::nullopt, {{"team", "a"}}}, "tagged"});
  c.rule.push_back({{"claude-*", std::nullopt, {}}, "oai"});  // wrong wire for claude requests
  c.rule.push_back({{"claude-*", std::nullopt, {}}, "ant"});
  // Applies to openai requests that name an agent, whatever it is.
  c.rule.push_back({{std::nullopt, "*", {}}, "oai"});
  return c;
}

TEST(ResolvePool, FirstMatchingRuleForTheRequestsWire) {
  const auto c = two_pools();
  const TagMap none;
  // Turns a null result into "-", so that the expectations below compare plain names.
  auto name = [&](std::string_view wire, std::string_view model,
                  std::optional<std::string_view> agent, const TagMap& tags) -> std::string {
    const Pool* p = resolve_pool(c, wire, model, agent, tags);
    return p ? p->name : "-";
  };
  // The first claude-* rule is refused for its pool's wire, and the search goes on to the next.
  EXPECT_EQ(name("anthropic", "claude-3", std::nullopt, none), "ant");
  EXPECT_EQ(name("anthropic", "other", "bot", none), "-");       // agent rule's pool is openai
  EXPECT_EQ(name("openai", "gpt-4o", std::nullopt, none), "-");  // `*` needs an agent header
  // An empty agent is still a present one, so `*` accepts it, unlike the absent agent just above.
  EXPECT_EQ(name("openai", "gpt-4o", "", none), "oai");
  EXPECT_EQ(name("openai", "gpt-4o", std::nullopt, {{"team", "a"}, {"x", "y"}}), "tagged");
  // Tag values compare exactly: "A" is not "a", and no other rule fits this model without an
  // agent.
  EXPECT_EQ(name("openai", "gpt-4o", std::nullopt, {{"team", "A"}}), "-");
  // The rule skipped for anthropic requests is the one that applies here.
  EXPECT_EQ(name("openai", "claude-3", std::nullopt, none), "oai");

  GatewayConfig no_pools;
  // An empty match sets no condition, so only the missing pool keeps this rule from applying.
  no_pools.rule.push_back({{}, "ghost"});
  EXPECT_EQ(resolve_pool(no_pools, "openai", "m", std::nullopt, none), nullptr);
}

// The compiled table routing uses gives what the plain resolver gives, over globs, agents and
// tags in combination.
TEST(RoutingTable, AgreesWithPlainResolver) {
  GatewayConfig c = two_pools();
  // Put in front so that they are tried before the fixture's rules. They cover two tags on one
  // rule, an exact model longer than the eight-byte head, an empty agent pattern, which only an
  // empty agent meets, and a rule whose pool does not exist: a request tagged team=b must fall
  // through it to later rules.
  c.rule.insert(c.rule.begin(),
                {{{"gpt-4o-*", "bot-*", {{"team", "b"}, {"env", "prod"}}}, "oai"},
                 {{std::nullopt, std::nullopt, {{"env", "stage"}}}, "tagged"},
                 {{"gpt-4o-mini-long-name", std::nullopt, {}}, "tagged"},
                 {{"*-mini", "", {}}, "oai"},
                 {{std::nullopt, std::nullopt, {{"team", "b"}}}, "ghost"}});
  // The table gets its own copy of the configuration, so its pools have other addresses than those
  // in c.
  const RoutingTable table(c);
  const std::vector<TagMap> tag_sets = {{},
                                        {{"team", "b"}},
                                        {{"env", "prod"}, {"team", "b"}},
                                        {{"env", "stage"}},
                                        {{"env", "prod"}, {"team", "a"}},
                                        {{"team", "a"}, {"x", "y"}}};
  const std::vector<std::optional<std::string_view>> agents = {std::nullopt, "", "bot-1", "bot",
                                                               "other"};
  int compared = 0;
  for (std::string_view wire : {"anthropic", "openai", "other"}) {
    for (std::string_view model : {"", "gpt-4o", "gpt-4o-mini", "gpt-4o-mini-long-name",
                                   "claude-3", "o-mini", "gpt-4o-mini-long-names"}) {
      for (const auto& agent : agents) {
        for (const TagMap& tags : tag_sets) {
          // Pointers are compared, which is why the plain resolver runs on table.config() and not
          // on c.
          EXPECT_EQ(table.resolve(wire, model, agent, tags),
                    resolve_pool(table.config(), wire, model, agent, tags))
              << wire << " " << model << " " << agent.value_or("(none)");
          ++compared;
        }
      }
    }
  }
  // Shows that no loop was empty: 630 combinations.
  EXPECT_EQ(compared, 3 * 7 * 5 * 6);
}

// Takes the Swrr by reference so that its counters persist between calls. The result of pick is
// dereferenced unchecked, so the candidates must not be empty.
std::vector<std::size_t> picks(Swrr& s, std::vector<std::size_t> candidates,
                               std::vector<std::uint32_t> weights, int n) {
  std::vector<std::size_t> out;
  for (int i = 0; i < n; ++i) out.push_back(*s.pick(candidates, weights));
  return out;
}

TEST(Swrr, SmoothSequenceTiesAndExclusion) {
  Swrr s(3);
  // Seven picks equal the sum of the weights, one full cycle: members get 5, 1 and 1 turns, and
  // the counters return to zero. After the third pick they stand at 1, -4, 3, so the fourth round
  // makes 6, -3, 4 and goes to member 0.
  EXPECT_EQ(picks(s, {0, 1, 2}, {5, 1, 1}, 7), (std::vector<std::size_t>{0, 0, 1, 0, 2, 0, 0}));
  for (auto c : s.counters()) EXPECT_EQ(c, 0);

  Swrr alt(2);
  EXPECT_EQ(picks(alt, {0, 1}, {1, 1}, 4), (std::vector<std::size_t>{0, 1, 0, 1}));

  // Member 0 shut out for three picks: its counter is neither raised nor lowered.
  Swrr ex(3);
  // The tie at 1, 1 goes to member 1, leaving -1, 1; the next round makes 0, 2 and goes to member
  // 2, which brings both back to 0.
  EXPECT_EQ(picks(ex, {1, 2}, {5, 1, 1}, 3), (std::vector<std::size_t>{1, 2, 1}));
  EXPECT_EQ(ex.counters()[0], 0);

  Swrr one(3);
  EXPECT_EQ(one.pick(std::vector<std::size_t>{2}, std::vector<std::uint32_t>{5, 1, 7}), 2u);
  // A lone candidate gains 7 and pays the total of 7.
  EXPECT_EQ(one.counters()[2], 0);
  EXPECT_EQ(one.pick({}, std::vector<std::uint32_t>{5, 1, 7}), std::nullopt);

  Swrr r(3);
  (void)r.pick(std::vector<std::size_t>{0, 1, 2}, std::vector<std::uint32_t>{5, 1, 1});
  r.resize(2);
  EXPECT_EQ(r.counters().size(), 2u);
  // From the first pick: 0 + 5 - 7. Shrinking left it alone.
  EXPECT_EQ(r.counters()[0], -2);
  r.resize(4);
  // Added places start at zero; the value dropped by the earlier shrink does not come back.
  EXPECT_EQ(r.counters()[3], 0);
}

TEST(FailoverOrder, ChosenFirstThenHeaviestStable) {
  const std::vector<std::uint32_t> w{5, 1, 1};
  const std::vector<std::size_t> all{0, 1, 2};
  EXPECT_EQ(failover_order(1, all, w), (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_EQ(failover_order(0, all, w), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(failover_order(2, std::vector<std::size_t>{2}, w), (std::vector<std::size_t>{2}));
  const std::vector<std::uint32_t> w2{1, 3, 1, 3};
  // Member 2 leads although it is light; 1 and 3 both weigh 3 and keep their index order, and 0
  // comes last with 1.
  EXPECT_EQ(failover_order(2, std::vector<std::size_t>{0, 1, 2, 3}, w2),
            (std::vector<std::size_t>{2, 1, 3, 0}));
}

}  // namespace
}  // namespace quillbeck::gateway
