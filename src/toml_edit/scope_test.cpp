/*
 * Checks the scope writer from both ends. The order of the written entries is compared directly,
 * then two predicates are written as a value, parsed by core and read back, and must equal the
 * originals.
 */
#include "toml_edit/scope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/toml_record.hpp"

namespace quillbeck::toml_edit {
namespace {

core::ScopePredicate pred(std::function<void(core::ScopePredicate&)> f) {
  core::ScopePredicate p;
  f(p);
  return p;
}

TEST(ScopeTomlTest, WrittenTableReadsBack) {
  auto inline_text = [](const core::ScopePredicate& p) {
    TomlTable t = scope_to_toml_table(p);
    t.is_inline = true;
    auto text = toml_write_value(TomlItem(std::move(t)));
    // The lambda returns a value, which rules out ASSERT_TRUE. On failure it hands back an empty
    // string, and parsing `scope = ` then fails in the caller.
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::string();
  };
  const core::ScopePredicate p = pred([](auto& p) {
    p.key_id = "k1";
    p.agent_id = "a1";
    p.tags = {{"team", "red"}, {"env", "prod"}};
  });
  TomlTable t = scope_to_toml_table(p);
  // The fields were set in another order, so this order comes from the writer.
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.entries[0].key, "agent_id");
  EXPECT_EQ(t.entries[1].key, "key_id");
  EXPECT_EQ(t.entries[2].key, "tags");
  EXPECT_TRUE(scope_to_toml_table(core::ScopePredicate{}).empty());

  // What is written reads back as the same predicate, also with awkward characters.
  const core::ScopePredicate awkward = pred([](auto& p) {
    p.agent_id = "tab\tctl\x01 quote\" back\\slash \xc3\xa9";
    // Must come back as a present empty string, not as an absent field.
    p.model_glob = "";
    p.tags = {{"", "empty key"}, {"dotted.key", "v"}, {"team name", "red\n"}};
  });
  for (const auto* q : {&p, &awkward}) {
    auto doc = core::parse_toml("scope = " + inline_text(*q));
    ASSERT_TRUE(doc) << doc.error().to_string();
    auto back = core::read_toml_value<core::ScopePredicate>(*doc->get("scope"), "scope");
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, *q);
  }
}

}  // namespace
}  // namespace quillbeck::toml_edit
