/*
 * Runs upsert_key and revoke_key on a real auth.toml in the fixture's directory and compares the
 * resulting text byte for byte. Accepted edits are mostly read back through KeyStore too, so both
 * the layout and its meaning are pinned. Several tests start from kAuth, whose bearer token loads
 * as record 0 ahead of the three [[key]] tables, so record indexes and counts there are one higher
 * than the tables suggest. The later tests cover refused edits, strings that try to break out of
 * their quotes, and parallel writers.
 */
#include "auth/keys_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/test_files.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::auth {
namespace keys_write_test {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so `text` must be a valid RFC 3339 time.
core::UtcTime at(const char* text) { return *core::parse_rfc3339(text); }

class KeysWriteTest : public core::testing::FileDirTest {
 protected:
  KeysWriteTest() : FileDirTest("qb_keys_write_") {}
  // The base SetUp goes first because path_ is built from its dir_. No file is created here: a
  // test that does not call write() starts without one.
  void SetUp() override {
    FileDirTest::SetUp();
    path_ = dir_ / "auth.toml";
  }

  std::string read() const { return read_file(path_); }
  void write(const std::string& text) const { write_file(path_, text); }
  unsigned mode() const { return file_mode(path_); }

  fs::path path_;
};

// Comments, blank lines and unrelated tables are part of the fixture on purpose: whole-file
// comparisons then show that an edit leaves its surroundings untouched. "ops" sits between two
// other keys, so replacing it is an edit in the middle of the file.
constexpr const char* kAuth =
    "# Credentials of the quillbeck daemon.\n"
    "[bearer]\n"
    "tokens = [\"qbk_a\"]   # daemon token\n"
    "\n"
    "[session]\n"
    "secret = \"00ff\"\n"
    "\n"
    "# ci key\n"
    "[[key]]\n"
    "id = \"ci\"\n"
    "token = \"qvk_ci\"\n"
    "scope = { agent_id = \"ci-bot\" }\n"
    "\n"
    "[[key]]\n"
    "id = \"ops\"   # owned by ops\n"
    "token = \"qvk_ops\"\n"
    "scope = {}\n"
    "\n"
    "[[key]]\n"
    "id = \"last\"\n"
    "token = \"qvk_last\"\n"
    "scope = {}\n";

// The fraction .120 keeps its trailing zero in the expected texts, which pins output in groups of
// three digits.
KeyRecord record(std::string id) {
  KeyRecord k;
  k.id = std::move(id);
  k.token = "qvk_new";
  k.created_at = at("2026-03-01T12:00:00.120Z");
  return k;
}

TEST_F(KeysWriteTest, KeyTableLayout) {
  struct Case {
    const char* name;
    KeyRecord rec;
    std::string text;
  };
  // Sets every optional part at once, which fixes the order of the lines. The fractions differ by
  // case: none for a whole second, three digits for .120, six for .000001.
  KeyRecord full = record("full");
  full.expires_at = at("2026-04-01T00:00:00Z");
  full.revoked_at = at("2026-03-02T00:00:00.000001Z");
  full.team_id = -3;
  full.scope.provider = "openai";
  full.scope.model_glob = "gpt-*";
  full.scope.tags["env"] = "prod";
  full.budget = KeyBudget{"30d", 1500, "require_approval"};
  // Has no line in the expected text: the flag is not written, so the record read back has it
  // false.
  full.legacy = true;
  // Without created_at no such line appears, while an empty scope is still written as `scope =
  // {}`.
  KeyRecord plain;
  plain.id = "p";
  plain.token = "t";
  // Times of any four-digit year are written back as they were read.
  KeyRecord far;
  far.id = "far";
  far.token = "t";
  far.created_at = at("0001-01-01T00:00:00Z");
  far.expires_at = at("9999-12-31T23:59:59.999999999Z");
  Case cases[] = {
      {"far from now", far,
       "[[key]]\nid = \"far\"\ntoken = \"t\"\ncreated_at = \"0001-01-01T00:00:00Z\"\n"
       "expires_at = \"9999-12-31T23:59:59.999999999Z\"\nscope = {}\n"},
      {"minimal", plain, "[[key]]\nid = \"p\"\ntoken = \"t\"\nscope = {}\n"},
      {"created only", record("c"),
       "[[key]]\nid = \"c\"\ntoken = \"qvk_new\"\ncreated_at = \"2026-03-01T12:00:00.120Z\"\n"
       "scope = {}\n"},
      {"everything", full,
       "[[key]]\nid = \"full\"\ntoken = \"qvk_new\"\ncreated_at = \"2026-03-01T12:00:00.120Z\"\n"
       "expires_at = \"2026-04-01T00:00:00Z\"\nrevoked_at = \"2026-03-02T00:00:00.000001Z\"\n"
       "team_id = -3\n"
       "scope = { provider = \"openai\", model_glob = \"gpt-*\", tags = { env = \"prod\" } }\n"
       "budget = { period = \"30d\", limit_cents = 1500, action = \"require_approval\" }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a missing file; otherwise the table would join the previous case's and the
    // whole-file comparison would fail.
    fs::remove(path_);
    ASSERT_TRUE(keys_write::upsert_key(path_, c.rec).has_value());
    EXPECT_EQ(read(), c.text);
    auto s = KeyStore::load_from_path(path_);
    ASSERT_TRUE(s.has_value());
    // Apart from the unwritten legacy flag, the record must survive the round trip unchanged.
    KeyRecord expected = c.rec;
    expected.legacy = false;
    EXPECT_EQ(s->records().at(0), expected);
  }
}

TEST_F(KeysWriteTest, UpsertOnMissingFileCreatesOwnerOnlyFile) {
  ASSERT_TRUE(keys_write::upsert_key(path_, record("new")).has_value());
  EXPECT_EQ(mode(), 0600u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(read().rfind("[[key]]\nid = \"new\"\n", 0), 0u);
}

TEST_F(KeysWriteTest, UpsertReplacesInPlaceAndAppends) {
  write(kAuth);
  ::chmod(path_.c_str(), 0644);
  // The file was just widened to 0644, so the mode check below shows that an edit of an existing
  // file also brings it back to 0600.
  ASSERT_TRUE(keys_write::upsert_key(path_, record("ops")).has_value());
  std::string expected = kAuth;
  const std::string old_ops =
      "[[key]]\nid = \"ops\"   # owned by ops\ntoken = \"qvk_ops\"\nscope = {}\n";
  // The whole old table is swapped, including the "# owned by ops" remark inside it; text outside
  // the table stays as it was.
  expected.replace(expected.find(old_ops), old_ops.size(),
                   "[[key]]\nid = \"ops\"\ntoken = \"qvk_new\"\n"
                   "created_at = \"2026-03-01T12:00:00.120Z\"\nscope = {}\n");
  EXPECT_EQ(read(), expected);
  EXPECT_EQ(mode(), 0600u);

  ASSERT_TRUE(keys_write::upsert_key(path_, record("added")).has_value());
  // The leading newline is the blank line that separates an appended table from the one before.
  expected +=
      "\n[[key]]\nid = \"added\"\ntoken = \"qvk_new\"\n"
      "created_at = \"2026-03-01T12:00:00.120Z\"\nscope = {}\n";
  EXPECT_EQ(read(), expected);
}

TEST_F(KeysWriteTest, RevokeSetsTheTimeInPlace) {
  write(kAuth);
  ASSERT_TRUE(keys_write::revoke_key(path_, "ci", at("2026-03-05T10:00:00Z")).has_value());
  // A second revocation overwrites the first: one revoked_at line is expected, with the later
  // time.
  ASSERT_TRUE(keys_write::revoke_key(path_, "ci", at("2026-03-06T10:00:00.5Z")).has_value());
  std::string expected = kAuth;
  const std::string anchor = "scope = { agent_id = \"ci-bot\" }\n";
  // revoke_key writes its time in another form than upsert_key does: 10:00:00.5Z becomes
  // 10:00:00.500+00:00, not a text ending in Z.
  expected.insert(expected.find(anchor) + anchor.size(),
                  "revoked_at = \"2026-03-06T10:00:00.500+00:00\"\n");
  EXPECT_EQ(read(), expected);
  auto s = KeyStore::load_from_path(path_);
  ASSERT_TRUE(s.has_value());
  // Index 1 is "ci", since the bearer token holds index 0.
  EXPECT_EQ(s->records()[1].revoked_at, at("2026-03-06T10:00:00.5Z"));
  // The lookup time is two months before revoked_at and still fails, so a key with a revocation
  // time is refused whatever that time is.
  EXPECT_FALSE(s->resolve_key("Bearer qvk_ci", at("2026-01-01T00:00:00Z")).has_value());
}

// The bearer token of kAuth loads under the id legacy-0. It is no [[key]] table, so revoking it
// finds nothing, while upserting that id produces a duplicate. An upsert of "x" also fails when an
// unrelated entry does not load, because the edited text is validated as a whole.
TEST_F(KeysWriteTest, RefusedEditsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string file;
    bool revoke;  // else upsert
    std::string id;
    // Only the start of the message, so the parser's own wording after it may vary.
    std::string error;
  } cases[] = {
      {"unknown id", kAuth, true, "nobody", "no such key: nobody"},
      {"bearer-token id", kAuth, true, "legacy-0", "no such key: legacy-0"},
      {"key is a plain table (revoke)", "[key]\nid = \"a\"\n", true, "a", "no such key: a"},
      {"key is a plain table (upsert)", "[key]\nid = \"a\"\n", false, "a",
       "invalid keys after edit: `key` is not an array of tables"},
      {"key is an inline array", "key = []\n", false, "a",
       "invalid keys after edit: `key` is not an array of tables"},
      {"id of a bearer token", kAuth, false, "legacy-0",
       "invalid keys after edit: duplicate key id: legacy-0"},
      {"another entry does not load",
       std::string(kAuth) + "\n[[key]]\nid = \"hand\"\ntoken = \"t\"\ncreated_at = 2026-01-01\n",
       false, "x", "invalid keys after edit: auth.toml parse error: "},
      {"not TOML", "[[key]\n", false, "x", "toml parse: "},
      {"not TOML (revoke)", "[[key]\n", true, "x", "toml parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    // Taken after the write, so even a rewrite with identical bytes could show up as a changed
    // time.
    const auto mtime = fs::last_write_time(path_);
    auto r = c.revoke ? keys_write::revoke_key(path_, c.id, at("2026-01-01T00:00:00Z"))
                      : keys_write::upsert_key(path_, record(c.id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    EXPECT_EQ(read(), c.file);
    EXPECT_EQ(fs::last_write_time(path_), mtime);
  }
  // Only auth.toml may remain: a refused edit leaves no helper file in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(KeysWriteTest, OutsideTextCannotAddKeysOrTables) {
  write(kAuth);
  // Each string closes its own quote and goes on with TOML that would add a key, a bearer token or
  // a session secret if written unescaped.
  KeyRecord evil = record("x\"\ntoken = \"stolen\"\n[[key]]\nid = \"y");
  evil.token = "t\"\n[bearer]\ntokens = [\"mine\"]\n#";
  evil.scope.tags["a\"] = 1\n[session]\nsecret = \"\nz"] = "\"}\n[x]";
  ASSERT_TRUE(keys_write::upsert_key(path_, evil).has_value());
  auto s = KeyStore::load_from_path(path_);
  ASSERT_TRUE(s.has_value());
  // One bearer token, three keys from kAuth and the one added; a smuggled table would raise the
  // count.
  ASSERT_EQ(s->records().size(), 5u);
  EXPECT_EQ(s->records()[0].token, "qbk_a");
  EXPECT_EQ(s->records()[4].id, evil.id);
  EXPECT_EQ(s->records()[4].token, evil.token);
  EXPECT_EQ(s->records()[4].scope, evil.scope);
  auto t = core::parse_toml(read());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)["session"]["secret"].value<std::string>(), "00ff");

  KeyRecord bad = record("bad");
  // A lone 0xff byte is not valid UTF-8, which TOML requires, so no escaping can represent it.
  bad.token = "\xff";
  auto r = keys_write::upsert_key(path_, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, KeyWriteErrorKind::kSerialize);
}

// Six threads add ten distinct ids each to one file. A read-modify-write without mutual exclusion
// would lose some, so all 60 must be there beside the 4 records of kAuth.
TEST_F(KeysWriteTest, ConcurrentUpsertsAreAllKept) {
  write(kAuth);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // A fatal failure returns only from this lambda, ending one thread's loop; the others go
        // on and are still joined.
        ASSERT_TRUE(
            keys_write::upsert_key(path_, record("k" + std::to_string(t) + "-" + std::to_string(i)))
                .has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto s = KeyStore::load_from_path(path_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->records().size(), 4u + 60u);
}

}  // namespace keys_write_test
}  // namespace quillbeck::auth
