/*
 * Compares the match cache with a plain loop that tests every cap on every call. Each request is
 * asked with each team value through a cache of each bound, and both index lists must be equal. A
 * bound gets its own fresh cache, and the second pass repeats the requests, so that repeated
 * questions are compared as well as first ones.
 */
#include "policy/match_cache.hpp"

#include <gtest/gtest.h>

#include "policy/evaluate.hpp"

// Records are built with designated initializers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillbeck::policy {
namespace {

Cap cap(const char* name, core::ScopePredicate scope, std::optional<std::int64_t> team = {}) {
  return Cap{.id = *core::CapId::parse(name),
             .scope = std::move(scope),
             .period_secs = 3600,
             .limit_cents = 100,
             .action = core::Action::kBlock,
             .team_id = team};
}

core::ScopeAxes axes(const char* agent, const char* model, core::TagMap tags = {},
                     std::optional<std::string> app = {}, std::optional<std::string> key = {}) {
  return core::ScopeAxes{*core::AgentId::parse(agent), "openai", model, std::move(app),
                         std::move(key), std::move(tags)};
}

// The expected answer. Indices are pushed in ascending order, so comparing the vectors also checks
// that the cache keeps list order.
std::vector<std::size_t> direct(const core::ScopeAxes& a, std::optional<std::int64_t> team,
                                const std::vector<Cap>& caps) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (cap_matches_team(caps[i], team) && caps[i].scope.matches(a)) out.push_back(i);
  }
  return out;
}

// Remembered answers equal matching every cap, for requests that differ in one axis at a time
// (fields whose bytes run into each other included), asked twice each, and after a small bound
// made the cache start over.
TEST(MatchCache, RemembersExactlyWhatMatchingGives) {
  const std::vector<Cap> caps = {
      cap("all", {}),
      cap("bot", {.agent_id = "bot"}),
      cap("gpt", {.model_glob = "gpt*"}),
      cap("app", {.app = "web"}),
      cap("key", {.key_id = "k1"}),
      cap("tag", {.tags = {{"env", "prod"}}}),
      cap("anytag", {.tags = {{"team", "*"}}}),
      cap("team7", {}, 7),
  };
  // "bot" with "gpt-4o" and "bo" with "tgpt-4o" both join to "botgpt-4o", yet only the first
  // matches the "bot" and "gpt" caps. A key without field boundaries would give the second request
  // the first one's list.
  const std::vector<core::ScopeAxes> requests = {
      axes("bot", "gpt-4o"),
      axes("bo", "tgpt-4o"),
      axes("other", "claude"),
      axes("bot", "gpt-4o", {{"env", "prod"}}),
      axes("bot", "gpt-4o", {{"env", "prod"}, {"team", "a"}}),
      axes("bot", "gpt-4o", {{"team", "a"}, {"env", "dev"}}),
      axes("bot", "gpt-4o", {{"envprod", ""}}),
      axes("bot", "gpt-4o", {}, "web"),
      axes("bot", "gpt-4o", {}, std::nullopt, "web"),
      axes("bot", "gpt-4o", {}, "", "k1"),
  };
  // Ten requests with three team values make 30 combinations: far below the default bound, but
  // more than 3. With 0, the size check after the passes demands an empty cache.
  for (std::size_t bound : {MatchCache::kDefaultMaxEntries, std::size_t{3}, std::size_t{0}}) {
    MatchCache cache(bound);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& r : requests) {
        for (std::optional<std::int64_t> team : {std::optional<std::int64_t>{}, {7}, {8}}) {
          EXPECT_EQ(cache.matched(r, team, caps), direct(r, team, caps))
              << bound << " " << r.agent_id.as_str() << " " << r.model;
        }
      }
    }
    EXPECT_LE(cache.size(), bound);
  }
}

}  // namespace
}  // namespace quillbeck::policy
