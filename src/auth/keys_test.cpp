/*
 * Tests loading of the credentials file, lookup by Authorization value, key validity, token
 * making, the JSON form of a budget and the swapping of live stores. Most cases build a store from
 * TOML text in memory; one test uses real files to cover what only the file system can cause.
 * Lookups are given the time as an argument, so the edges of expiry can be hit exactly.
 */
#include "auth/keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quillbeck::auth {
namespace {

using namespace std::chrono_literals;

// Dereferences the result unchecked, so pass only well-formed times.
core::UtcTime at(const char* text) { return *core::parse_rfc3339(text); }

// A failed load marks the test as failed but returns an empty store, so the caller can go on
// without touching an absent value.
KeyStore load(const std::string& text) {
  auto s = KeyStore::from_toml_str(text);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? *s : KeyStore();
}

// One sample with each table the file may hold. It mixes in an unknown key, an extra budget field
// and a time with an offset, all of which must load. LoadFromPath writes the same text to disk.
constexpr const char* kFile =
    "[bearer]\n"
    "tokens = [\"A\", \"B\"]\n"
    "\n"
    "[session]\n"
    "secret = \"ignored\"\n"
    "\n"
    "[[key]]\n"
    "id = \"k1\"\n"
    "token = \"qvk_1\"\n"
    "created_at = \"2026-01-01 10:00:00 +0100\"\n"
    "expires_at = \"2026-06-01T00:00:00Z\"\n"
    "team_id = 7\n"
    "unknown = \"ignored\"\n"
    "scope = { agent_id = \"bot\", tags = { env = \"prod\" } }\n"
    "budget = { period = \"30d\", limit_cents = 500, action = \"block\", extra = 1 }\n";

TEST(KeyStore, LoadsBearerTokensThenKeys) {
  KeyStore s = load(kFile);
  ASSERT_EQ(s.records().size(), 3u);
  // Compares whole records, so the legacy flag and the absence of every optional field are checked
  // as well.
  EXPECT_EQ(s.records()[0], KeyRecord::anonymous("legacy-0", "A"));
  EXPECT_EQ(s.records()[1], KeyRecord::anonymous("legacy-1", "B"));
  const KeyRecord& k = s.records()[2];
  EXPECT_EQ(k.id, "k1");
  EXPECT_FALSE(k.legacy);
  // 10:00 at offset +0100 is 09:00 UTC.
  EXPECT_EQ(k.created_at, at("2026-01-01T09:00:00Z"));
  EXPECT_EQ(k.expires_at, at("2026-06-01T00:00:00Z"));
  EXPECT_FALSE(k.revoked_at.has_value());
  EXPECT_EQ(k.team_id, 7);
  EXPECT_EQ(k.scope.agent_id, "bot");
  EXPECT_EQ(k.scope.tags.at("env"), "prod");
  EXPECT_EQ(k.budget, (KeyBudget{"30d", 500, "block"}));

  auto r = s.resolve_key("Bearer B", at("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "legacy-1");
}

// A key that expires far in the future loads (one such record once kept the daemon from
// starting), resolves until then and compares right with any time.
TEST(KeyStore, FarFutureTimesLoadAndCompare) {
  KeyStore s = load(
      "[[key]]\nid = \"long\"\ntoken = \"qvk_long\"\nexpires_at = \"2999-01-01T00:00:00Z\"\n"
      "[[key]]\nid = \"old\"\ntoken = \"qvk_old\"\ncreated_at = \"0001-01-01 00:00:00 +0000\"\n"
      "expires_at = \"1600-01-01T00:00:00Z\"\n");
  ASSERT_EQ(s.records().size(), 2u);
  EXPECT_EQ(core::format_rfc3339(*s.records()[0].expires_at, core::UtcOffset::kZ),
            "2999-01-01T00:00:00Z");
  EXPECT_TRUE(s.resolve_key("Bearer qvk_long", core::now_utc()).has_value());
  // One nanosecond before expiry the key still resolves; at the expiry time itself, on the next
  // line, it no longer does.
  EXPECT_TRUE(s.resolve_key("Bearer qvk_long", at("2998-12-31T23:59:59.999999999Z")).has_value());
  EXPECT_FALSE(s.resolve_key("Bearer qvk_long", at("2999-01-01T00:00:00Z")).has_value());
  EXPECT_FALSE(s.resolve_key("Bearer qvk_old", core::now_utc()).has_value());
  // Without an offset argument the formatter writes UTC as "+00:00", not "Z".
  EXPECT_EQ(core::format_rfc3339(*s.records()[1].created_at), "0001-01-01T00:00:00+00:00");
}

TEST(KeyStore, LoadErrors) {
  // starts holds only the beginning of the message, so the parser's own wording after it is left
  // open.
  struct Case {
    const char* name;
    std::string text;
    KeyStoreErrorKind kind;
    std::string starts;
  } cases[] = {
      {"syntax", "[[key]\n", KeyStoreErrorKind::kParse, "auth.toml parse error: "},
      {"missing token", "[[key]]\nid = \"a\"\n", KeyStoreErrorKind::kParse,
       "auth.toml parse error: "},
      {"unquoted date-time",
       "[[key]]\nid = \"a\"\ntoken = \"t\"\ncreated_at = 2026-01-01T00:00:00Z\n",
       KeyStoreErrorKind::kParse, "auth.toml parse error: "},
      {"bad date-time text", "[[key]]\nid = \"a\"\ntoken = \"t\"\nexpires_at = \"soon\"\n",
       KeyStoreErrorKind::kParse, "auth.toml parse error: "},
      {"budget without action",
       "[[key]]\nid = \"a\"\ntoken = \"t\"\nbudget = { period = \"1d\", limit_cents = 1 }\n",
       KeyStoreErrorKind::kParse, "auth.toml parse error: "},
      {"tokens not strings", "[bearer]\ntokens = [1, \"x\"]\n", KeyStoreErrorKind::kParse,
       "auth.toml parse error: "},
      {"scope agent_id integer", "[[key]]\nid = \"a\"\ntoken = \"t\"\nscope = { agent_id = 1 }\n",
       KeyStoreErrorKind::kParse, "auth.toml parse error: "},
      {"id next to a bearer token",
       "[bearer]\ntokens = [\"x\"]\n[[key]]\nid = \"legacy-0\"\ntoken = \"t\"\n",
       KeyStoreErrorKind::kDuplicateId, "duplicate key id: legacy-0"},
      {"repeated key id",
       "[[key]]\nid = \"a\"\ntoken = \"t\"\n[[key]]\nid = \"a\"\ntoken = \"u\"\n",
       KeyStoreErrorKind::kDuplicateId, "duplicate key id: a"},
  };
  for (const auto& c : cases) {
    auto s = KeyStore::from_toml_str(c.text);
    // Must be an ASSERT: the lines below read s.error(), which a successful result does not have.
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().kind, c.kind) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with c.starts.
    EXPECT_EQ(s.error().to_string().rfind(c.starts, 0), 0u)
        << c.name << ": " << s.error().to_string();
  }
  // legacy-0 as a key id is fine without bearer tokens; an empty file is an empty store.
  EXPECT_EQ(
      load("[bearer]\ntokens = []\n[[key]]\nid = \"legacy-0\"\ntoken = \"t\"\n").records().size(),
      1u);
  EXPECT_TRUE(load("").records().empty());
  EXPECT_TRUE(load("[session]\nsecret = \"x\"\n").records().empty());
}

TEST(KeyStore, LoadFromPath) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qb_keys_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = KeyStore::load_from_path(dir / "absent.toml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->records().empty());

  // The directory exists but cannot be read as text, so it must give an error and not the empty
  // store of a missing file.
  auto d = KeyStore::load_from_path(dir);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, KeyStoreErrorKind::kIo);
  EXPECT_EQ(d.error().to_string().rfind("read " + dir.string() + ": ", 0), 0u);

  // The byte 0xff never occurs in UTF-8. The read itself refuses it before any TOML parsing, so
  // the kind is kIo and not kParse. The unnamed stream is destroyed at the end of the statement,
  // which writes the file out before the load.
  std::ofstream(dir / "bad.toml") << "[bearer]\ntokens = [\"\xff\"]\n";
  auto bad = KeyStore::load_from_path(dir / "bad.toml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, KeyStoreErrorKind::kIo);

  std::ofstream(dir / "auth.toml") << kFile;
  auto ok = KeyStore::load_from_path(dir / "auth.toml");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->records().size(), 3u);
  std::filesystem::remove_all(dir);
}

TEST(KeyStore, ResolveKey) {
  // "dup" belongs to a live bearer record and a later revoked key, "same" to two live keys, and "
  // lead" begins with a space. These show that the last record decides and that tokens are not
  // trimmed.
  KeyStore s = load(
      "[bearer]\ntokens = [\"dup\"]\n"
      "[[key]]\nid = \"valid\"\ntoken = \"tok-valid\"\nexpires_at = \"2026-01-01T00:00:00Z\"\n"
      "[[key]]\nid = \"revoked\"\ntoken = \"tok-revoked\"\nrevoked_at = \"2025-01-01T00:00:00Z\"\n"
      "[[key]]\nid = \"later-dup\"\ntoken = \"dup\"\nrevoked_at = \"2025-01-01T00:00:00Z\"\n"
      "[[key]]\nid = \"a1\"\ntoken = \"same\"\n"
      "[[key]]\nid = \"a2\"\ntoken = \"same\"\n"
      "[[key]]\nid = \"spaced\"\ntoken = \" lead\"\n");
  // One second before the key "valid" expires.
  const auto before = at("2025-12-31T23:59:59Z");
  // An absent header stands for a request without Authorization, and an absent id for a refused
  // lookup. On spaces: "Bearer  lead" leaves " lead" after the 7-character prefix and matches,
  // while "Bearer  tok-valid" leaves " tok-valid", which no record has.
  struct Case {
    std::optional<std::string> header;
    core::UtcTime now;
    std::optional<std::string> id;
  } cases[] = {
      {"Bearer tok-valid", before, "valid"},
      {"Bearer tok-valid", at("2026-01-01T00:00:00Z"), std::nullopt},  // expiry is exclusive
      {"Bearer tok-revoked", before, std::nullopt},
      {"Bearer dup", before, std::nullopt},  // the later, revoked record decides
      {"Bearer same", before, "a2"},
      {"Bearer  lead", before, "spaced"},
      {"Bearer  tok-valid", before, std::nullopt},
      {"bearer tok-valid", before, std::nullopt},
      {"Bearer ", before, std::nullopt},
      {"Bear", before, std::nullopt},
      {"Basic tok-valid", before, std::nullopt},
      {"Bearer tok-vali", before, std::nullopt},
      {"Bearer tok-valid ", before, std::nullopt},
      {std::nullopt, before, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    // h is only a view into c.header, which outlives it within the loop.
    if (c.header) h = *c.header;
    auto r = s.resolve_key(h, c.now);
    EXPECT_EQ(r ? std::optional<std::string>(r->id) : std::nullopt, c.id)
        << (c.header ? *c.header : "<none>");
  }
}

TEST(KeyRecord, IsValid) {
  KeyRecord k = KeyRecord::anonymous("x", "t");
  EXPECT_TRUE(k.is_valid(at("2030-01-01T00:00:00Z")));
  k.expires_at = at("2026-01-01T00:00:00Z");
  EXPECT_TRUE(k.is_valid(at("2025-12-31T23:59:59Z")));
  EXPECT_FALSE(k.is_valid(at("2026-01-01T00:00:00Z")));
  // Clears the expiry so that the last check rests on revocation alone. The revocation is dated
  // 2030 and the time asked about is 2020, yet the key is invalid.
  k.expires_at.reset();
  k.revoked_at = at("2030-01-01T00:00:00Z");
  EXPECT_FALSE(k.is_valid(at("2020-01-01T00:00:00Z")));
}

TEST(KeyStore, GenerateToken) {
  auto a = generate_token();
  auto b = generate_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 52u);
  EXPECT_EQ(a->substr(0, 4), "qvk_");
  // The search starts at index 4 because the prefix "qvk_" is not hex.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(KeyBudget, JsonForm) {
  // The unknown member "x" is ignored.
  auto ok = core::read_json_value<KeyBudget>(
      nlohmann::json::parse(R"({"period":"7d","limit_cents":100,"action":"alert","x":1})"), "");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (KeyBudget{"7d", 100, "alert"}));
  // Without limit_cents the read must fail and not fall back to the field's default of 0.
  EXPECT_FALSE(core::read_json_value<KeyBudget>(
                   nlohmann::json::parse(R"({"period":"7d","action":"alert"})"), "")
                   .has_value());
}

TEST(KeyStoreHandle, SwapKeepsReadersStore) {
  KeyStoreHandle h = new_handle(load("[bearer]\ntokens = [\"a\"]\n"));
  auto old = h.load();
  // The copy shares its slot with h, so a swap through the copy shows in h, while old still holds
  // the store it took.
  KeyStoreHandle copy = h;
  copy.swap(load(""));
  EXPECT_EQ(old->records().size(), 1u);
  EXPECT_TRUE(h.load()->records().empty());
}

}  // namespace
}  // namespace quillbeck::auth
