/*
 * Runs scope predicates through matching, through reading from TOML and JSON, and through writing.
 * Matching and reading are tables of cases looped over by one set of checks, with a trace that
 * identifies the failing row. The helpers axes() and pred() build the request and the predicate,
 * so a row spells out just the fields it sets; the others stay absent and impose no condition.
 */
#include "core/scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbeck::core {
namespace {

// The agent text must be one that AgentId::parse accepts, because its result is unwrapped
// unchecked. With the defaults, the request has no app, key or tags.
ScopeAxes axes(std::string agent, std::string provider, std::string model,
               std::optional<std::string> app = std::nullopt,
               std::optional<std::string> key_id = std::nullopt, TagMap tags = {}) {
  return ScopeAxes{AgentId::parse(agent).value(), std::move(provider), std::move(model),
                   std::move(app), std::move(key_id), std::move(tags)};
}

// Lets a table row build a predicate as a single expression: the callback edits a default one in
// place.
ScopePredicate pred(std::function<void(ScopePredicate&)> f) {
  ScopePredicate p;
  f(p);
  return p;
}

TEST(ScopeTest, Matches) {
  // The first request lacks app, key and tags and the second has all three, so the same condition
  // can be tried against a present and an absent value.
  const ScopeAxes proxied = axes("agent-1", "anthropic", "claude-sonnet-4");
  const ScopeAxes sdk = axes("agent-1", "openai", "gpt-4o", "Cursor", "key1",
                             {{"team", "red"}, {"env", "prod"}});
  // Both "*" and "" accept an empty model, though by different branches of the glob rule.
  const ScopeAxes empty_model = axes("agent-1", "openai", "");
  // The name itself contains a star, so the glob "claude-*-4" matches it by plain equality while
  // failing on "claude-sonnet-4".
  const ScopeAxes star_model = axes("agent-1", "anthropic", "claude-*-4");
  struct Case {
    const char* name;
    ScopePredicate p;
    // Held by reference, so the requests must outlive the table; they are locals declared before
    // it.
    const ScopeAxes& a;
    bool want;
  };
  // The star rows show a difference between fields: for app and key it passes even when the
  // request has no value, while a tag star needs the tag to be there. In "prefix glob, the name
  // itself", "claude-sonnet-4*" is cut to "claude-sonnet-4", which the model starts with, leaving
  // nothing for the star to cover.
  const std::vector<Case> cases = {
      {"empty predicate, proxied request", {}, proxied, true},
      {"empty predicate, sdk request", {}, sdk, true},
      {"agent equal", pred([](auto& p) { p.agent_id = "agent-1"; }), proxied, true},
      {"agent other", pred([](auto& p) { p.agent_id = "agent-2"; }), proxied, false},
      {"agent star", pred([](auto& p) { p.agent_id = "*"; }), proxied, true},
      {"agent prefix star is literal", pred([](auto& p) { p.agent_id = "agent*"; }), proxied,
       false},
      {"provider case differs", pred([](auto& p) { p.provider = "Anthropic"; }), proxied, false},
      {"provider star", pred([](auto& p) { p.provider = "*"; }), proxied, true},
      {"model star matches empty model", pred([](auto& p) { p.model_glob = "*"; }), empty_model,
       true},
      {"empty glob matches empty model", pred([](auto& p) { p.model_glob = ""; }), empty_model,
       true},
      {"empty glob, other model", pred([](auto& p) { p.model_glob = ""; }), proxied, false},
      {"prefix glob, longer name", pred([](auto& p) { p.model_glob = "claude-sonnet*"; }),
       proxied, true},
      {"prefix glob, the name itself", pred([](auto& p) { p.model_glob = "claude-sonnet-4*"; }),
       proxied, true},
      {"prefix glob, other name", pred([](auto& p) { p.model_glob = "claude-opus*"; }), proxied,
       false},
      {"star in the middle is literal", pred([](auto& p) { p.model_glob = "claude-*-4"; }),
       proxied, false},
      {"star in the middle matches itself", pred([](auto& p) { p.model_glob = "claude-*-4"; }),
       star_model, true},
      {"exact glob", pred([](auto& p) { p.model_glob = "gpt-4o"; }), sdk, true},
      {"app star matches no app", pred([](auto& p) { p.app = "*"; }), proxied, true},
      {"app named, no app", pred([](auto& p) { p.app = "Cursor"; }), proxied, false},
      {"app named, equal", pred([](auto& p) { p.app = "Cursor"; }), sdk, true},
      {"app named, other", pred([](auto& p) { p.app = "Zed"; }), sdk, false},
      {"key star matches no key", pred([](auto& p) { p.key_id = "*"; }), proxied, true},
      {"key named, no key", pred([](auto& p) { p.key_id = "key1"; }), proxied, false},
      {"key named, equal", pred([](auto& p) { p.key_id = "key1"; }), sdk, true},
      {"tag star, present", pred([](auto& p) { p.tags = {{"team", "*"}}; }), sdk, true},
      {"tag star, absent", pred([](auto& p) { p.tags = {{"owner", "*"}}; }), sdk, false},
      {"tag star, request without tags", pred([](auto& p) { p.tags = {{"team", "*"}}; }),
       proxied, false},
      {"tag value equal", pred([](auto& p) { p.tags = {{"team", "red"}}; }), sdk, true},
      {"tag value other", pred([](auto& p) { p.tags = {{"team", "blue"}}; }), sdk, false},
      {"tag value case", pred([](auto& p) { p.tags = {{"team", "Red"}}; }), sdk, false},
      {"all conditions",
       pred([](auto& p) {
         // All six fields are set, mixing exact values, a prefix glob and a tag star, and the
         // request meets each of them.
         p.agent_id = "agent-1";
         p.provider = "openai";
         p.model_glob = "gpt-*";
         p.app = "Cursor";
         p.key_id = "key1";
         p.tags = {{"env", "prod"}, {"team", "*"}};
       }),
       sdk, true},
      {"one failing condition among many",
       pred([](auto& p) {
         // Agent and provider hold, but the request carries env "prod", so the tag alone turns the
         // result false.
         p.agent_id = "agent-1";
         p.provider = "openai";
         p.tags = {{"env", "dev"}};
       }),
       sdk, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.matches(c.a), c.want);
  }
}

TEST(ScopeTest, ReadFromToml) {
  struct Case {
    // The predicate sits under the key scope of a whole document. An empty want means the read
    // must fail, and error is then a piece of the expected message; otherwise error is not looked
    // at.
    std::string doc;
    std::optional<ScopePredicate> want;
    std::string error;
  };
  // The predicate may be a table or a positional array, and an unknown key is dropped whatever its
  // type. The last four rows are well-formed TOML with a wrong type in the predicate, so they must
  // get past the parser and fail in the reader.
  const std::vector<Case> cases = {
      {"[scope]\nagent_id = \"a1\"\nmodel_glob = \"gpt-*\"\ntags = { team = \"red\" }",
       pred([](auto& p) {
         p.agent_id = "a1";
         p.model_glob = "gpt-*";
         p.tags = {{"team", "red"}};
       }),
       ""},
      {"[scope]\nprovider = \"openai\"\nnot_a_field = 7", pred([](auto& p) { p.provider = "openai"; }),
       ""},
      {"scope = {}", ScopePredicate{}, ""},
      {"scope = [\"a1\", \"openai\"]", pred([](auto& p) {
         // Two items fill the first two declared fields, and the four after them stay absent.
         p.agent_id = "a1";
         p.provider = "openai";
       }),
       ""},
      {"scope = [\"a1\", \"openai\", \"m\", \"app\", \"k\", { t = \"v\" }]", pred([](auto& p) {
         // With all six positions filled, the order must follow the declared fields, with tags
         // last as an inline table.
         p.agent_id = "a1";
         p.provider = "openai";
         p.model_glob = "m";
         p.app = "app";
         p.key_id = "k";
         p.tags = {{"t", "v"}};
       }),
       ""},
      {"[scope]\nagent_id = 5", std::nullopt, "invalid type"},
      {"[scope]\ntags = \"team\"", std::nullopt, "invalid type"},
      {"[scope]\ntags = { team = 1 }", std::nullopt, "scope.tags.team"},
      {"scope = \"a1\"", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = parse_toml(c.doc);
    ASSERT_TRUE(doc) << doc.error().to_string();
    // get() is dereferenced unchecked, so each document in the table needs a scope key. The path
    // passed here is the start of reported locations such as "scope.tags.team".
    auto p = read_toml_value<ScopePredicate>(*doc->get("scope"), "scope");
    if (c.want) {
      ASSERT_TRUE(p) << p.error().to_string();
      EXPECT_EQ(*p, *c.want);
    } else {
      ASSERT_FALSE(p);
      // Looks for a fragment only, so the rest of the message can change without breaking the row.
      EXPECT_NE(p.error().to_string().find(c.error), std::string::npos) << p.error().to_string();
    }
  }
  // Refused by the parser, before a predicate is read at all.
  EXPECT_FALSE(parse_toml("[scope]\nagent_id = \"a\"\nagent_id = \"b\""));  // duplicate key
}

TEST(ScopeTest, ReadFromJson) {
  // Same layout as the TOML cases, except that text is the predicate itself, with no enclosing
  // key.
  struct Case {
    std::string text;
    std::optional<ScopePredicate> want;
    std::string error;
  };
  // Null means absent for a text field such as provider, but is a type error for tags. The rows
  // also cover a repeated field and a text cut off in the middle, which the TOML table leaves out.
  const std::vector<Case> cases = {
      {R"({"agent_id":"a1","provider":null,"tags":{"team":"red"},"other":[1]})",
       pred([](auto& p) {
         p.agent_id = "a1";
         p.tags = {{"team", "red"}};
       }),
       ""},
      {"{}", ScopePredicate{}, ""},
      {R"(["a1",null,"gpt-*"])", pred([](auto& p) {
         // The null leaves provider absent yet still takes its position, so the third item lands
         // in model_glob.
         p.agent_id = "a1";
         p.model_glob = "gpt-*";
       }),
       ""},
      {R"({"agent_id":5})", std::nullopt, "agent_id: invalid type"},
      {R"({"tags":null})", std::nullopt, "tags: invalid type"},
      {R"({"tags":{"a":1}})", std::nullopt, "tags.a: invalid type"},
      {R"({"app":"x","app":"y"})", std::nullopt, "duplicate field `app`"},
      {R"({"app":)", std::nullopt, "syntax error"},
      {"7", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from text puts parsing and reading under one check: syntax errors, duplicate fields
    // and type errors all come back as a display string.
    auto p = scope_from_json_text(c.text);
    if (c.want) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(*p, *c.want);
    } else {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
    }
  }
}

// Compares exact texts, because the two JSON forms hold the same content and differ only in key
// order: app comes fourth in the stored form and second in the document model.
TEST(ScopeTest, WriteJson) {
  const ScopePredicate full = pred([](auto& p) {
    p.agent_id = "a1";
    p.provider = "openai";
    p.model_glob = "gpt-*";
    p.app = "Cursor";
    p.key_id = "k1";
    // Listed with team first, so env coming first in the output shows that tags are sorted by
    // name.
    p.tags = {{"team", "red"}, {"env", "prod"}};
  });
  // Stored form: declared order, compact.
  EXPECT_EQ(scope_to_json_text(full),
            R"({"agent_id":"a1","provider":"openai","model_glob":"gpt-*","app":"Cursor",)"
            R"("key_id":"k1","tags":{"env":"prod","team":"red"}})");
  EXPECT_EQ(scope_to_json_text(ScopePredicate{}), "{}");
  EXPECT_EQ(scope_to_json_text(pred([](auto& p) { p.provider = "openai"; })),
            R"({"provider":"openai"})");
  // Document model: sorted keys, absent fields and empty tags left out.
  EXPECT_EQ(nlohmann::json(full).dump(),
            R"({"agent_id":"a1","app":"Cursor","key_id":"k1","model_glob":"gpt-*",)"
            R"("provider":"openai","tags":{"env":"prod","team":"red"}})");
  // The conversion to nlohmann::json finds the to_json overload in the predicate's namespace.
  EXPECT_EQ(nlohmann::json(pred([](auto& p) { p.key_id = "k"; })).dump(), R"({"key_id":"k"})");
  // What is written reads back as the same predicate.
  auto back = scope_from_json_text(scope_to_json_text(full));
  ASSERT_TRUE(back) << back.error();
  // The defaulted comparison covers every field, so one lost or altered on the way would show
  // here.
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace quillbeck::core
