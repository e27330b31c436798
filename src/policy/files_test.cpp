// The caps and rate-limit files: readers, the caps editor, and readers fed arbitrary bytes.
#include <gtest/gtest.h>

#include <random>

#include "core/test_files.hpp"
#include "policy/caps_file.hpp"
#include "policy/caps_write.hpp"
#include "policy/ratelimits_file.hpp"

// Records are built with designated initializers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillbeck::policy {
namespace {

// Both paths lie in the fixture's directory and start out absent: a file exists there once a test
// writes it or an editor call creates it.
class FilesTest : public core::testing::FileDirTest {
 protected:
  FilesTest() : FileDirTest("qb_policy_files_") {}
  std::filesystem::path caps() const { return dir_ / "caps.toml"; }
  std::filesystem::path limits() const { return dir_ / "ratelimits.toml"; }
};

// A one-day blocking cap with the remaining fields at their defaults, which tests then alter. The
// id is dereferenced unchecked, so it must be a valid cap id.
Cap cap(const char* id, std::int64_t limit = 100) {
  return Cap{.id = *core::CapId::parse(id),
             .period_secs = 86400,
             .limit_cents = limit,
             .action = core::Action::kBlock};
}

// Each row fails at a different stage: the duplicate check, the period text, TOML syntax, and a
// key repeated within one table.
TEST_F(FilesTest, CapsReaderErrors) {
  EXPECT_TRUE(CapsFile::load_from_path(caps())->cap.empty());  // no file
  write_file(caps(), "# only comments\nother = 1\n");
  EXPECT_TRUE(CapsFile::load_from_path(caps())->cap.empty());

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"[[cap]]\nid = \"a\"\nperiod = \"1d\"\nlimit_cents = 1\naction = \"alert\"\n"
            "[[cap]]\nid = \"a\"\nperiod = \"1h\"\nlimit_cents = 1\naction = \"block\"\n",
            "duplicate cap id: a"},
           {"[[cap]]\nid = \"a\"\nperiod = \"1q\"\nlimit_cents = 1\naction = \"alert\"\n",
            "toml: invalid period: 1q"},
           {"[[cap]\n", "toml: "},
           {"[[cap]]\nid = \"a\"\nid = \"b\"\n", "toml: "},
       }) {
    write_file(caps(), c.text);
    auto r = CapsFile::load_from_path(caps());
    ASSERT_FALSE(r) << c.text;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix check.
    // Rows that end at "toml: " leave the parser's own wording open.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
  }
  // The byte 0xff cannot occur in UTF-8, so the error comes from reading the file and has the kind
  // kIo, not that of a TOML error.
  write_file(caps(), "id = \"\xff\"\n");
  EXPECT_EQ(CapsFile::load_from_path(caps()).error().kind, CapsFileErrorKind::kIo);
  // The extra parentheses keep the macro from splitting the braced initializer at its commas.
  EXPECT_EQ((CapsFileError{CapsFileErrorKind::kDuplicateId, "a", {}}).debug_string(),
            "DuplicateId(\"a\")");
}

TEST_F(FilesTest, UpsertWritesTheTableInItsOrderAndKeepsTheRest) {
  // No file: the upsert creates it; remove_cap of nothing writes an empty file.
  Cap first = cap("first");
  first.scope.agent_id = "bot";
  first.scope.tags = {{"team", "ml"}};
  ASSERT_TRUE(caps_write::upsert_cap(caps(), first));
  EXPECT_EQ(read_file(caps()),
            "[[cap]]\nid = \"first\"\nperiod = \"1d\"\nlimit_cents = 100\naction = \"block\"\n"
            "alert_channels = []\nscope = { agent_id = \"bot\", tags = { team = \"ml\" } }\n");
  std::filesystem::remove(caps());
  ASSERT_TRUE(caps_write::remove_cap(caps(), "x"));
  EXPECT_EQ(read_file(caps()), "");

  // Comments stand above the first table, behind a value that stays and behind a value that gets
  // replaced, so the checks below can tell which text the edit leaves alone.
  write_file(caps(),
             "# my caps\n[[cap]]\nid = \"a\" # first\nperiod = \"1d\"\nlimit_cents = 1\n"
             "action = \"alert\"\n\n# the middle one\n[[cap]]\nid = \"b\"\nperiod = \"1d\"\n"
             "limit_cents = 2\naction = \"alert\" # old\n\n[[cap]]\nid = \"c\"\nperiod = \"1d\"\n"
             "limit_cents = 3\naction = \"alert\"\n");
  Cap b = cap("b", 250);
  // 5400 seconds is an hour and a half and comes out as "5400s", whereas the 86400 of the first
  // cap was written as "1d".
  b.period_secs = 5400;
  b.reset = BudgetReset::kDaily;
  b.team_id = 4;
  b.alert_channels = {"slack"};
  ASSERT_TRUE(caps_write::upsert_cap(caps(), b));
  const std::string text = read_file(caps());
  EXPECT_NE(text.find("# my caps\n[[cap]]\nid = \"a\" # first\n"), std::string::npos);
  EXPECT_NE(text.find("id = \"b\"\nperiod = \"5400s\"\nlimit_cents = 250\naction = \"block\"\n"
                      "alert_channels = [\"slack\"]\nreset = \"daily\"\nteam_id = 4\nscope = {}\n"),
            std::string::npos)
      << text;
  // The comment behind the old action value goes with the line it stood on.
  EXPECT_EQ(text.find("# old"), std::string::npos);
  auto loaded = CapsFile::load_from_path(caps());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->cap.size(), 3u);
  // The edited cap keeps its place between a and c, and comparing the whole record shows that each
  // written field reads back unchanged.
  EXPECT_EQ(loaded->cap[1], b);
  EXPECT_EQ(loaded->cap[2].id.as_str(), "c");

  // An id the file does not hold yet is appended after the existing tables.
  ASSERT_TRUE(caps_write::upsert_cap(caps(), cap("d")));
  loaded = CapsFile::load_from_path(caps());
  EXPECT_EQ(loaded->cap.back().id.as_str(), "d");
  // After all these writes nothing but caps.toml may be left in the directory.
  EXPECT_TRUE(others({"caps.toml"}).empty());
}

// The result of an edit must load as a whole before it replaces the file. In the third row the new
// cap a is valid, yet the edit fails over the period of z, which it does not touch.
TEST_F(FilesTest, EditsThatWouldNotLoadChangeNothing) {
  struct Case {
    const char* text;
    std::function<core::Result<void, CapsWriteError>()> edit;
    const char* error;
  };
  // Two tables with one id: an upsert of that id is refused rather than merging them.
  const char* dup =
      "[[cap]]\nid = \"a\"\nperiod = \"1d\"\nlimit_cents = 1\naction = \"alert\"\n"
      "[[cap]]\nid = \"a\"\nperiod = \"1h\"\nlimit_cents = 1\naction = \"block\"\n";
  const std::vector<Case> cases{
      {"cap = []\n", [&] { return caps_write::upsert_cap(caps(), cap("a")); },
       "invalid caps after edit: `cap` is not an array of tables"},
      {dup, [&] { return caps_write::upsert_cap(caps(), cap("a")); },
       "invalid caps after edit: duplicate cap id: a"},
      {"[[cap]]\nid = \"z\"\nperiod = \"1y\"\nlimit_cents = 1\naction = \"alert\"\n",
       [&] { return caps_write::upsert_cap(caps(), cap("a")); },
       "invalid caps after edit: invalid period: 1y"},
      {"x = [\n", [&] { return caps_write::remove_cap(caps(), "a"); }, "toml parse: "},
  };
  for (const Case& c : cases) {
    write_file(caps(), c.text);
    auto r = c.edit();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    // The file must still hold exactly the text written before the failed edit.
    EXPECT_EQ(read_file(caps()), c.text);
  }
  // The text that the upsert refused can be repaired by a removal, since no duplicate is left once
  // both tables are gone.
  write_file(caps(), dup);
  ASSERT_TRUE(caps_write::remove_cap(caps(), "a"));  // removes both
  EXPECT_TRUE(CapsFile::load_from_path(caps())->cap.empty());
}

// Tables are judged one at a time in file order, and a table's id is compared with the earlier
// ones before its own limits are looked at. So a repeated r with window 0 is reported as a
// duplicate, but when the first r has window 0, that error comes before the duplicate is reached.
TEST_F(FilesTest, RateLimitsValidationOrder) {
  EXPECT_TRUE(RateLimitsFile::load_from_path(limits())->ratelimit.empty());
  struct Case {
    const char* text;
    const char* error;  // empty: loads
  };
  // The array row gives its fields by position: id, scope, window, max_requests. The misspelled
  // max_request is ignored as an unknown key, which leaves that table without a limit, while a
  // negative max_requests already fails as a TOML error.
  for (const Case& c : std::vector<Case>{
           {"# nothing\nx = 1\n", ""},
           {"[[ratelimit]]\nid = \"r\"\nwindow_secs = 60\nmax_requests = 5\n", ""},
           {"ratelimit = [[\"p\", {}, 60, 5]]\n", ""},
           {"[[ratelimit]]\nid = \"r\"\nwindow_secs = 0\nmax_requests = 5\n",
            "ratelimit 'r': window_secs must be > 0"},
           {"[[ratelimit]]\nid = \"r\"\nwindow_secs = 5\nmax_request = 5\n",
            "ratelimit 'r': at least one of max_requests / max_tokens is required"},
           {"[[ratelimit]]\nid = \"r\"\nwindow_secs = 5\nmax_tokens = 1\n"
            "[[ratelimit]]\nid = \"r\"\nwindow_secs = 0\n",
            "duplicate ratelimit id: r"},
           {"[[ratelimit]]\nid = \"r\"\nwindow_secs = 0\nmax_tokens = 1\n"
            "[[ratelimit]]\nid = \"r\"\nwindow_secs = 5\nmax_tokens = 1\n",
            "ratelimit 'r': window_secs must be > 0"},
           {"[[ratelimit]]\nid = \"r\"\nwindow_secs = 5\nmax_requests = -1\n", "toml: "},
           {"[[ratelimit]]\nwindow_secs = 5\nmax_requests = 1\n", "toml: missing field `id`"},
       }) {
    write_file(limits(), c.text);
    auto r = RateLimitsFile::load_from_path(limits());
    if (*c.error == '\0') {
      // The streamed message is evaluated when the expectation fails, so error() is not called on
      // a result that loaded.
      EXPECT_TRUE(r) << c.text << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
  }
  write_file(limits(), "[[ratelimit]]\nid = \"r\"\nwindow_secs = 60\nmax_tokens = 5\n");
  auto r = RateLimitsFile::load_from_path(limits());
  ASSERT_TRUE(r);
  // The whole record is compared, so the max_requests that the file leaves out must stay at its
  // default.
  EXPECT_EQ(r->ratelimit[0], (RateLimit{.id = "r", .window_secs = 60, .max_tokens = 5}));
}

// Damages two valid texts in turn, 2000 rounds each, so that many inputs get past the first syntax
// check and reach deeper code.
TEST(PolicyFiles, ArbitraryBytesNeverCrashTheReaders) {
  const std::string seeds[] = {
      "[[cap]]\nid = \"a\"\nperiod = \"1d\"\nlimit_cents = 1\naction = \"alert\"\n"
      "scope = { agent_id = \"x\", tags = { t = \"*\" } }\nreset = \"weekly\"\nteam_id = 3\n",
      "[[ratelimit]]\nid = \"r\"\nscope = { app = \"*\" }\nwindow_secs = 60\nmax_requests = 5\n"
      "max_tokens = 9\n"};
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 4000; ++i) {
    std::string text = seeds[i % 2];
    // One to six edits, each applied to the result of the one before.
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size: an insertion there appends, while erasing and overwriting
      // need an existing byte and are skipped. Edits can also empty the text, and adding 1 keeps
      // the modulus above zero then.
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, static_cast<char>(rng() % 256));
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + rng() % 8);
          break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
      }
    }
    // Success and error are both fine here, so the results are dropped; a crash or an escaping
    // exception fails the test. Both kinds of text go to all three parsers, so each reader also
    // sees tables meant for the other.
    static_cast<void>(CapsFile::from_toml_str(text));
    static_cast<void>(RateLimitsFile::from_toml_str(text));
    static_cast<void>(toml_edit::TomlDocument::parse(text));
  }
}

}  // namespace
}  // namespace quillbeck::policy
