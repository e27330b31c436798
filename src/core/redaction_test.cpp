/*
 * Tests redaction from both ends: rewriting a tag map under a given configuration, and reading
 * that configuration from TOML text. The two larger tests are tables whose rows run under
 * SCOPED_TRACE, so a failure names its row. The others check that hashes repeat and that an absent
 * section leaves the defaults.
 */
#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbeck::core {
namespace {

TEST(RedactionTest, Apply) {
  // The tag "abc" holds its own name as value, so its expected hash can be checked against the
  // well-known SHA-256 digest of "abc", which starts with ba7816bf.
  const TagMap request = {{"user", "alice"}, {"team", "red"}, {"empty", ""}, {"abc", "abc"}};
  struct Case {
    const char* name;
    RedactionConfig cfg;
    TagMap want;
  };
  const std::vector<Case> cases = {
      {"mask one tag",
       {RedactionMode::kMask, {"user"}},
       {{"user", "[redacted]"}, {"team", "red"}, {"empty", ""}, {"abc", "abc"}}},
      {"hash known digests",
       {RedactionMode::kHash, {"abc", "empty"}},
       {{"user", "alice"}, {"team", "red"}, {"empty", "sha256:e3b0c442"}, {"abc", "sha256:ba7816bf"}}},
      {"off changes nothing", {RedactionMode::kOff, {"user", "team"}}, request},
      {"no keys changes nothing", {RedactionMode::kMask, {}}, request},
      {"name differing in case is not touched", {RedactionMode::kMask, {"User", "TEAM"}}, request},
      {"missing names are skipped",
       {RedactionMode::kMask, {"absent", "team"}},
       {{"user", "alice"}, {"team", "[redacted]"}, {"empty", ""}, {"abc", "abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // apply() rewrites in place, so each row starts from a fresh copy of the request.
    TagMap tags = request;
    c.cfg.apply(tags);
    EXPECT_EQ(tags, c.want);
  }
}

TEST(RedactionTest, HashIsStableAndFifteenCharacters) {
  RedactionConfig cfg{RedactionMode::kHash, {"session"}};
  // Two separate maps with the same content: hashing each on its own must give equal texts, which
  // is what lets stored values still be grouped.
  TagMap a = {{"session", "s-123"}};
  TagMap b = {{"session", "s-123"}};
  cfg.apply(a);
  cfg.apply(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["session"].size(), 15u);
  EXPECT_EQ(redaction_hash("abc"), "sha256:ba7816bf");
  TagMap empty;
  cfg.apply(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(RedactionTest, ReadFromToml) {
  struct Case {
    std::string doc;
    std::optional<RedactionConfig> want;  // nullopt: the read fails
    std::string error;                    // substring of the failure
  };
  // Rows that leave out a key expect its default: with only tag_keys given, mode stays kOff, and
  // future_key is ignored. Mode texts are case-sensitive, so "Mask" is refused, and a wrong type
  // is refused for the section, for a key and for an array element.
  const std::vector<Case> cases = {
      {"[redaction]\nmode = \"mask\"\ntag_keys = [\"user\", \"email\"]",
       RedactionConfig{RedactionMode::kMask, {"user", "email"}}, ""},
      {"[redaction]\nmode = \"hash\"", RedactionConfig{RedactionMode::kHash, {}}, ""},
      {"[redaction]\ntag_keys = [\"x\"]\nfuture_key = 1", RedactionConfig{RedactionMode::kOff, {"x"}},
       ""},
      {"redaction = [\"mask\", [\"a\"]]", RedactionConfig{RedactionMode::kMask, {"a"}}, ""},
      {"[redaction]\nmode = \"Mask\"", std::nullopt, "unknown value `Mask`"},
      {"[redaction]\nmode = 1", std::nullopt, "invalid type"},
      {"[redaction]\ntag_keys = \"user\"", std::nullopt, "invalid type"},
      {"[redaction]\ntag_keys = [1]", std::nullopt, "invalid type"},
      {"redaction = 5", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = parse_toml(c.doc);
    // The text itself must parse in every row, so that an expected failure can only come from
    // reading the section.
    ASSERT_TRUE(doc) << doc.error().to_string();
    auto cfg = read_toml_value<RedactionConfig>(*doc->get("redaction"), "redaction");
    if (c.want) {
      ASSERT_TRUE(cfg) << cfg.error().to_string();
      EXPECT_EQ(*cfg, *c.want);
    } else {
      ASSERT_FALSE(cfg);
      // Only a part of the message is compared, which leaves its path and other wording free to
      // change.
      EXPECT_NE(cfg.error().to_string().find(c.error), std::string::npos)
          << cfg.error().to_string();
    }
  }
}

TEST(RedactionTest, AbsentSectionGivesTheDefault) {
  auto doc = parse_toml("[other]\nx = 1");
  ASSERT_TRUE(doc);
  RecordReader r(*doc, "", {"redaction"});
  RedactionConfig cfg;
  // opt() returns false for an absent key and leaves cfg as it was; finish() must still succeed,
  // because a missing section is not an error.
  EXPECT_FALSE(r.opt("redaction", cfg));
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(cfg, RedactionConfig{});
  EXPECT_EQ(cfg.mode, RedactionMode::kOff);

  auto dup = parse_toml("[redaction]\nmode = \"mask\"\nmode = \"hash\"");
  EXPECT_FALSE(dup);  // a key given twice rejects the file
}

}  // namespace
}  // namespace quillbeck::core
