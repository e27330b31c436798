/*
 * Checks the TOML writers and the document editor against exact expected text. The writer tests
 * turn single keys, values and whole tables into text; the document tests parse a string, apply
 * one or more edits and compare the result byte for byte, so a lost comment or changed spacing
 * fails. Many then parse the result again, because matching text alone would not show that it is
 * still valid TOML. Tests build their own documents from shared constants and helpers, and share
 * no mutable state.
 */
#include "toml_edit/document.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/toml_record.hpp"

namespace quillbeck::toml_edit {

using core::parse_toml;

namespace {

// On failure this records the error and hands back an empty document, so the calling test goes on
// and does not dereference a missing result.
TomlDocument parse_ok(const std::string& text) {
  auto d = TomlDocument::parse(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message);
  return d ? *d : TomlDocument();
}

// The edited text must stay TOML.
void expect_parses(const std::string& text) {
  auto r = parse_toml(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string()) << "\n---\n" << text;
}

// The replacement table used by the tests that set alerts. Its nested email table is not marked
// inline, so it is expected under a header of its own, with keys in the order they are set here.
TomlTable alerts_table() {
  TomlTable email;
  email.set("from", "qb@example.org").set("to", TomlArray{"ops@example.org"});
  email.set("smtp_host", "smtp.example.org").set("smtp_port", 587);
  TomlTable t;
  t.set("slack_webhook", "https://hooks.example/x").set("email", email);
  return t;
}

// The exact text expected for alerts_table: plain keys first, then a blank line and the sub-table.
// It ends after the last value with no blank line, so each test adds the separator its position
// calls for.
constexpr const char* kAlertsSection =
    "[alerts]\n"
    "slack_webhook = \"https://hooks.example/x\"\n"
    "\n"
    "[alerts.email]\n"
    "from = \"qb@example.org\"\n"
    "to = [\"ops@example.org\"]\n"
    "smtp_host = \"smtp.example.org\"\n"
    "smtp_port = 587\n";

// ---- writers ---------------------------------------------------------------------------------

TEST(TomlWrite, KeysAreBareOnlyWhenSafe) {
  // Letters, digits, underscore and hyphen may stay bare; the rest is quoted, including the empty
  // key and é. The key with a bracket and a newline would close a header and open [evil] if
  // written raw; escaped, it remains one key.
  struct Case {
    std::string key;
    std::string written;
  } cases[] = {
      {"slack_webhook", "slack_webhook"},
      {"A-z_09", "A-z_09"},
      {"", "\"\""},
      {"/usr/bin", "\"/usr/bin\""},
      {"a.b", "\"a.b\""},
      {"with space", "\"with space\""},
      {"x\"]\n[evil]", "\"x\\\"]\\n[evil]\""},
      {"é", "\"é\""},
  };
  for (const auto& c : cases) {
    auto k = toml_write_key(c.key);
    ASSERT_TRUE(k.has_value()) << c.key;
    EXPECT_EQ(*k, c.written) << c.key;
  }
}

TEST(TomlWrite, StringsEscapeEverythingThatCouldEndThem) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quote\" and \\ back", "\"quote\\\" and \\\\ back\""},
      {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x7f\x1b", "\"\\u007F\\u001B\""},
      {"\"\"\"\n[x]\ny = 1", "\"\\\"\\\"\\\"\\n[x]\\ny = 1\""},
      {"ünïcödé ✓", "\"ünïcödé ✓\""},
  };
  for (const auto& c : cases) {
    auto s = toml_write_string(c.in);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.out);
    // Reads back as the same single value.
    auto t = parse_toml("v = " + *s);
    ASSERT_TRUE(t.has_value()) << *s;
    // A size of 1 shows that nothing leaked out of the string. In the case with three quotes, an
    // early end would let [x] and y = 1 be read as a table and a key.
    EXPECT_EQ(t->size(), 1u);
    EXPECT_EQ((*t)["v"].value<std::string>(), c.in);
  }
}

TEST(TomlWrite, InvalidUtf8AndBadDatetimesAreSerializeErrors) {
  // Four ways to break UTF-8: a byte that never occurs in it, a two-byte sequence cut short, an
  // encoded surrogate, and an overlong form of the slash. Keys must be refused just as strings
  // are.
  for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    auto s = toml_write_string(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, TomlEditErrorKind::kSerialize);
    EXPECT_FALSE(toml_write_key(bad).has_value());
  }
  // A date-time is written without quotes, so its text needs checking: the newline here would end
  // the value and start a table.
  EXPECT_FALSE(toml_write_value(TomlDatetime{"2026-01-01\n[x]"}).has_value());
  EXPECT_EQ(*toml_write_value(TomlDatetime{"1979-05-27T07:32:00Z"}), "1979-05-27T07:32:00Z");
}

TEST(TomlWrite, ValuesAndDocuments) {
  // The smallest 64-bit integer is built by subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus applies.
  EXPECT_EQ(*toml_write_value(TomlItem(std::int64_t{-9223372036854775807 - 1})),
            "-9223372036854775808");
  // The decimal point has to stay, as a bare 3 would read back as an integer.
  EXPECT_EQ(*toml_write_value(TomlItem(3.0)), "3.0");
  EXPECT_EQ(*toml_write_value(TomlItem(0.1)), "0.1");
  EXPECT_EQ(*toml_write_value(TomlItem(1e300)), "1e+300");
  EXPECT_EQ(*toml_write_value(TomlItem(true)), "true");
  // In value position a table can only be inline, even when it is not marked so.
  EXPECT_EQ(*toml_write_value(TomlItem(TomlTable())), "{}");

  TomlTable member;
  member.set("base_url", "http://a").set("weight", 2);
  TomlTable headers;
  headers.set("x-k", "v");
  member.set("headers", headers);
  TomlTable pool;
  // The same member is used twice so that the nested headers have to be repeated for each element.
  pool.set("name", "p").set("member", TomlArray{member, member});
  TomlTable root;
  root.set("pool", TomlArray{pool}).set("cache", TomlTable().set("ttl_secs", 5));
  auto doc = toml_write_document(root);
  ASSERT_TRUE(doc.has_value());
  // [pool.member.headers] belongs to the [[pool.member]] most recently opened, so it must follow
  // each member and cannot be gathered at the end. Blank lines separate sections, with none before
  // the first.
  EXPECT_EQ(*doc,
            "[[pool]]\nname = \"p\"\n\n"
            "[[pool.member]]\nbase_url = \"http://a\"\nweight = 2\n\n"
            "[pool.member.headers]\nx-k = \"v\"\n\n"
            "[[pool.member]]\nbase_url = \"http://a\"\nweight = 2\n\n"
            "[pool.member.headers]\nx-k = \"v\"\n\n"
            "[cache]\nttl_secs = 5\n");
  auto t = parse_toml(*doc);
  ASSERT_TRUE(t.has_value());
  // Reads through the second member, which would have no headers if both sub-tables had been
  // attached to the first.
  EXPECT_EQ((*t)["pool"][0]["member"][1]["headers"]["x-k"].value<std::string>(), "v");
}

// ---- parsing and reading ---------------------------------------------------------------------

TEST(TomlDocument, SyntaxErrorsCarryThePosition) {
  auto d = TomlDocument::parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, TomlEditErrorKind::kParse);
  EXPECT_NE(d.error().message.find("line 2"), std::string::npos) << d.error().message;
  EXPECT_FALSE(TomlDocument::parse("a = 1\na = 2\n").has_value());
  EXPECT_FALSE(TomlDocument::parse("a = \"\xff\"\n").has_value());
}

TEST(TomlDocument, ReadsEveryFormAlike) {
  // One document with most ways of writing a value or table: literal and multi-line strings,
  // inline, dotted and header tables, a hexadecimal integer, a date-time and an array of tables
  // with a sub-table.
  const std::string text =
      "top = 'lit'\n"
      "bearer = { tokens = [\"a\", 'b'], n.m = 3 }\n"
      "dot.ted.key = 0x1F\n"
      "ml = \"\"\"\nline\\\n   joined\"\"\"\n"
      "[session]\n"
      "secret = \"s\\u00e9\"  # comment\n"
      "[a.b.c]\n"
      "x = 1979-05-27 07:32:00\n"
      "[[key]]\n"
      "id = \"k1\"\n"
      "[key.scope]\n"
      "agent_id = \"x\"\n"
      "[[key]]\n"
      "id = \"k2\"\n";
  auto doc = parse_ok(text);
  // The kind depends on where a table is written: n, dotted inside braces, counts as inline, while
  // dot at the root is an ordinary table. a and a.b exist only through the header [a.b.c]. A path
  // cannot enter an array of tables without naming an entry, so key.id gives kNone.
  struct Case {
    TomlPath path;
    TomlPathKind kind;
  } cases[] = {
      {{"top"}, TomlPathKind::kValue},
      {{"bearer"}, TomlPathKind::kInlineTable},
      {{"bearer", "tokens"}, TomlPathKind::kValue},
      {{"bearer", "n"}, TomlPathKind::kInlineTable},
      {{"bearer", "zz"}, TomlPathKind::kNone},
      {{"dot"}, TomlPathKind::kTable},
      {{"dot", "ted", "key"}, TomlPathKind::kValue},
      {{"session"}, TomlPathKind::kTable},
      {{"a"}, TomlPathKind::kTable},
      {{"a", "b"}, TomlPathKind::kTable},
      {{"key"}, TomlPathKind::kArrayOfTables},
      {{"key", "id"}, TomlPathKind::kNone},
      {{"missing"}, TomlPathKind::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(doc.kind(c.path), c.kind) << c.path.back();

  EXPECT_EQ(*doc.get({"top"})->as_string(), "lit");
  auto tokens = doc.get({"bearer", "tokens"});
  ASSERT_TRUE(tokens && tokens->as_array());
  EXPECT_EQ(*(*tokens->as_array())[1].as_string(), "b");
  EXPECT_EQ(*doc.get({"bearer", "n", "m"})->as_integer(), 3);
  // 0x1F is 31; the value is read as a number whatever its notation.
  EXPECT_EQ(*doc.get({"dot", "ted", "key"})->as_integer(), 31);
  // The newline right after the opening quotes is dropped, and the backslash at the line end
  // removes the newline and the three spaces, which joins line and joined.
  EXPECT_EQ(*doc.get({"ml"})->as_string(), "linejoined");
  EXPECT_EQ(*doc.get({"session", "secret"})->as_string(), "s\xc3\xa9");
  // The date-time keeps its source text, with the space between date and time.
  EXPECT_EQ(doc.get({"a", "b", "c", "x"})->as_datetime()->text, "1979-05-27 07:32:00");
  // get yields nothing for a table written as a section, although kind reports that it exists.
  EXPECT_FALSE(doc.get({"session"}).has_value());

  EXPECT_EQ(doc.entry_count({"key"}), 2u);
  // With an entry scope the path starts inside that entry. Index 1 is k2, and the sub-table
  // written after k1 belongs to index 0 only.
  EXPECT_EQ(*doc.get({"id"}, TomlScope::entry({"key"}, 1))->as_string(), "k2");
  EXPECT_EQ(*doc.get({"scope", "agent_id"}, TomlScope::entry({"key"}, 0))->as_string(), "x");
  EXPECT_EQ(doc.kind({"scope"}, TomlScope::entry({"key"}, 1)), TomlPathKind::kNone);
  // An index past the last entry finds nothing rather than failing.
  EXPECT_EQ(doc.kind({"id"}, TomlScope::entry({"key"}, 7)), TomlPathKind::kNone);
  // Reading must leave the text exactly as it was given.
  EXPECT_EQ(doc.text(), text);
}

// ---- replacing a table in every form ---------------------------------------------------------

constexpr const char* kHead =
    "# quillbeck configuration\n"
    "\n"
    "[daemon]   # the daemon itself\n"
    "data_dir  =  \"/var/lib/qb\"\n"
    "\n";
// Tabs, a trailing comment and a leading comment are here so that any reformatting of neighbouring
// text shows up in the comparison; kHead does the same with uneven spaces.
constexpr const char* kTail =
    "# the panel listener\n"
    "[listeners.panel]\n"
    "\tbind = \"127.0.0.1\"   # loopback only\n"
    "\tport = 7070\n";

TEST(TomlDocument, SetTableReplacesEveryFormAndKeepsTheRest) {
  // The new table goes where the old one stood, taking the place of its sub-tables and of the
  // comment directly above it, even when only a sub-table header existed. With no old table it is
  // added after kTail, with a blank line in between.
  struct Case {
    const char* name;
    std::string middle;  // the old alerts table between kHead and kTail
    std::string before;  // text expected in place of kHead (root keys may change)
    std::string expected_middle;
    std::string after;  // text expected after kTail
  } cases[] = {
      {"section with sub-tables and comments",
       "# alerts go to slack\n[alerts]\nslack_webhook = \"old\"  # old hook\n\n"
       "[alerts.email]\nfrom = \"a@b\"\nto = []\nsmtp_host = \"h\"\nsmtp_port = 25\n\n"
       "[alerts.webhook_headers]\nX-A = \"1\"\n\n",
       kHead, std::string(kAlertsSection) + "\n", ""},
      {"sub-table headers only", "[alerts.webhook_headers]\nX-A = \"1\"\n\n", kHead,
       std::string(kAlertsSection) + "\n", ""},
      {"no alerts table", "", kHead, "", std::string("\n") + kAlertsSection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_ok(std::string(kHead) + c.middle + kTail);
    ASSERT_TRUE(doc.set({"alerts"}, alerts_table()).has_value());
    EXPECT_EQ(doc.text(), c.before + c.expected_middle + kTail + c.after);
    expect_parses(doc.text());
  }
}

TEST(TomlDocument, SetTableReplacesInlineAndDottedFormsAtTheRoot) {
  // Old forms among the root keys cannot be replaced on the spot: a header there would pull other
  // = 1 into the new table. The old lines are removed and the sections go to the end of the
  // document instead.
  const std::string tail = std::string(kHead) + kTail;
  struct Case {
    const char* name;
    std::string root;
  } cases[] = {
      {"inline", "alerts = { slack_webhook = \"old\", email = { from = \"a\" } }\n"},
      {"dotted", "alerts.slack_webhook = \"old\"  # c\nalerts.email.from = \"a\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_ok("title = \"x\"\n" + c.root + "other = 1\n\n" + tail);
    ASSERT_TRUE(doc.set({"alerts"}, alerts_table()).has_value());
    EXPECT_EQ(doc.text(), "title = \"x\"\nother = 1\n\n" + tail + "\n" + kAlertsSection);
    expect_parses(doc.text());
  }
}

TEST(TomlDocument, EmptyDocumentsAndMissingLineEnds) {
  // The separator depends on what is already there. An empty text gets no blank line, and one
  // lacking a final newline gets that first. A byte order mark must stay in front and does not
  // count as content. New lines take over the CRLF endings of the existing ones.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "[t]\nk = 1\n"},
      {"a = 1", "a = 1\n\n[t]\nk = 1\n"},
      {"# only a comment\n", "# only a comment\n\n[t]\nk = 1\n"},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF[t]\nk = 1\n"},
      {"\xEF\xBB\xBF[a]\n", "\xEF\xBB\xBF[a]\n\n[t]\nk = 1\n"},
      {"a = 1\r\n[b]\r\nc = 2\r\n", "a = 1\r\n[b]\r\nc = 2\r\n\r\n[t]\r\nk = 1\r\n"},
  };
  for (const auto& c : cases) {
    auto doc = parse_ok(c.in);
    ASSERT_TRUE(doc.set({"t"}, TomlTable().set("k", 1)).has_value());
    EXPECT_EQ(doc.text(), c.out);
    expect_parses(doc.text());
  }
}

// ---- values ----------------------------------------------------------------------------------

TEST(TomlDocument, SetValueKeepsKeyTextAndComment) {
  // Only the value's own characters may change. The quotes around a key that does not need them,
  // the wide spacing and the comment stay, while the array is rewritten in the writer's own
  // spacing.
  auto doc = parse_ok(
      "[bearer]\n  \"tokens\"   =   [ \"old\" ]   # bearer tokens\n\n[session]\nsecret = 'x'\n");
  ASSERT_TRUE(doc.set({"bearer", "tokens"}, TomlArray{"qbk_new"}).has_value());
  EXPECT_EQ(doc.text(),
            "[bearer]\n  \"tokens\"   =   [\"qbk_new\"]   # bearer tokens\n\n[session]\nsecret = "
            "'x'\n");
}

TEST(TomlDocument, SetValueAddsWhereTheTableIs) {
  // Where a new key lands depends on how its table is written. In a section it follows the last
  // key, copies its indent and stays above a trailing comment. A root key has to come before the
  // first header. An inline table keeps the text of its members but gets even separators. A
  // missing table becomes dotted keys if an enclosing section exists, and a new section otherwise.
  struct Case {
    const char* name;
    std::string in;
    TomlPath path;
    std::string out;
  } cases[] = {
      {"after the last key of the section",
       "[session]\n  a = 1\n# note\n\n[x]\n",
       {"session", "secret"},
       "[session]\n  a = 1\n  secret = \"v\"\n# note\n\n[x]\n"},
      {"right after an empty header",
       "[session]\n# note\n[x]\n",
       {"session", "secret"},
       "[session]\nsecret = \"v\"\n# note\n[x]\n"},
      {"new section at the end",
       "a = 1\n\n[x]\ny = 2\n",
       {"session", "secret"},
       "a = 1\n\n[x]\ny = 2\n\n[session]\nsecret = \"v\"\n"},
      {"root key before the first table",
       "# head\n\n[x]\ny = 2\n",
       {"secret"},
       "# head\nsecret = \"v\"\n\n[x]\ny = 2\n"},
      {"root key after the last root key",
       "a = 1\n\n[x]\n",
       {"secret"},
       "a = 1\nsecret = \"v\"\n\n[x]\n"},
      {"into an inline table",
       "session = {a=1,  b = 'x'} # c\n",
       {"session", "secret"},
       "session = { a=1, b = 'x', secret = \"v\" } # c\n"},
      {"into a nested inline table",
       "t = { s = { a = 1 } }\n",
       {"t", "s", "secret"},
       "t = { s = { a = 1, secret = \"v\" } }\n"},
      {"beside dotted keys",
       "[a]\nx.y = 1\nz = 2\n",
       {"a", "x", "secret"},
       "[a]\nx.y = 1\nx.secret = \"v\"\nz = 2\n"},
      {"dotted into the enclosing section",
       "[a]\nz = 2\n\n[b]\n",
       {"a", "n", "secret"},
       "[a]\nz = 2\nn.secret = \"v\"\n\n[b]\n"},
      {"header for a table made by sub-tables",
       "[a.b]\nz = 2\n",
       {"a", "secret"},
       "[a.b]\nz = 2\n\n[a]\nsecret = \"v\"\n"},
      {"quoted keys", "[\"odd key\"]\n", {"odd key", "x.y"}, "[\"odd key\"]\n\"x.y\" = \"v\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_ok(c.in);
    ASSERT_TRUE(doc.set(c.path, "v").has_value());
    EXPECT_EQ(doc.text(), c.out);
    expect_parses(doc.text());
    // The same object is asked again, so the edit has to be visible in its lookups as well as in
    // its text.
    EXPECT_EQ(*doc.get(c.path)->as_string(), "v");
  }
}

TEST(TomlDocument, EditsThatDoNotFitAreRefused) {
  // One document offering a plain value, an array of tables, and a section holding an inline
  // table, so each refusal has something real to run into.
  auto doc = parse_ok("a = 1\n[[arr]]\nx = 1\n[t]\ni = { j = 2 }\n");
  const std::string before = doc.text();
  struct Case {
    const char* name;
    TomlPath path;
  } cases[] = {
      {"below a plain value", {"a", "b"}},
      {"below a plain value inside an inline table", {"t", "i", "j", "k"}},
      {"into an array of tables from the root", {"arr", "x"}},
      {"empty path", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Going below a plain value would mean discarding it, so set refuses. Each case runs on the
    // same document, and the text check after each shows that a refused edit leaves nothing half
    // done.
    auto r = doc.set(c.path, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TomlEditErrorKind::kEdit);
    EXPECT_EQ(doc.text(), before);
  }
  // These fail for other reasons: a value that is not UTF-8, an entry index of 3 where the array
  // has one entry, and appending to names already used by a plain value and by an ordinary table.
  EXPECT_FALSE(doc.set({"k"}, std::string("\xff")).has_value());
  EXPECT_FALSE(doc.set({"t", "x"}, 1, TomlScope::entry({"arr"}, 3)).has_value());
  EXPECT_FALSE(doc.append_entry({"a"}, TomlTable()).has_value());
  EXPECT_FALSE(doc.append_entry({"t"}, TomlTable()).has_value());
  EXPECT_EQ(doc.text(), before);
}

TEST(TomlDocument, KeysAndValuesFromOutsideStayOneValue) {
  auto doc = parse_ok("[labels]\n");
  // If written raw, the quote would end the string, the next lines would open a new table, and the
  // closing # would hide whatever was left over. It is used as key, value and table name in turn.
  const std::string evil = "x\"\n[bearer]\ntokens = [\"mine\"]\n#";
  ASSERT_TRUE(doc.set({"labels", evil}, evil).has_value());
  ASSERT_TRUE(doc.set({evil}, TomlTable().set(evil, evil)).has_value());
  auto t = parse_toml(doc.text());
  ASSERT_TRUE(t.has_value()) << doc.text();
  // Two root names are expected, labels and the odd one. A third, or one called bearer, would mean
  // that part of the string was read as TOML structure.
  EXPECT_EQ(t->size(), 2u);
  EXPECT_FALSE(t->contains("bearer"));
  EXPECT_EQ((*t)["labels"][evil].value<std::string>(), evil);
  EXPECT_EQ((*t)[evil][evil].value<std::string>(), evil);
}

// ---- removing --------------------------------------------------------------------------------

TEST(TomlDocument, RemoveTakesEveryFormAndTidiesBlankLines) {
  // A removed section takes its leading comment and one of the surrounding blank lines, so its
  // neighbours stay one blank line apart. Parts written elsewhere go too, as [b.s] does ahead of
  // [a]. Paths match from the root: removing b leaves the b inside d.
  struct Case {
    const char* name;
    std::string in;
    TomlPath path;
    std::string out;
  } cases[] = {
      {"section between sections",
       "[a]\nx = 1\n\n# about b\n[b]\ny = 2\n\n[c]\nz = 3\n",
       {"b"},
       "[a]\nx = 1\n\n[c]\nz = 3\n"},
      {"last section", "[a]\nx = 1\n\n[b]\ny = 2\n", {"b"}, "[a]\nx = 1\n"},
      {"section with sub-tables elsewhere",
       "[b.s]\nq = 1\n\n[a]\nx = 1\n\n[b]\ny = 2\n",
       {"b"},
       "[a]\nx = 1\n"},
      {"dotted and inline",
       "b.x = 1\nc = 2\nd = { b = 1, e = 2 }\n",
       {"b"},
       "c = 2\nd = { b = 1, e = 2 }\n"},
      {"inside an inline table",
       "d = { b = 1, e = { f = 2, g = 3 } }\n",
       {"d", "e", "f"},
       "d = { b = 1, e = { g = 3 } }\n"},
      {"a multi-line array", "a = [\n  1, # one\n  2,\n]\nb = 1\n", {"a"}, "b = 1\n"},
      {"whole array of tables",
       "[[k]]\ni = 1\n[k.s]\nj = 2\n\n[[k]]\ni = 2\n\n[z]\n",
       {"k"},
       "[z]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_ok(c.in);
    auto r = doc.remove(c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_EQ(doc.text(), c.out);
    expect_parses(doc.text());
  }
  auto doc = parse_ok("a = 1\n");
  // A missing path is not an error but a result of false, also below a plain value, where set
  // would refuse. The text stays as it was.
  EXPECT_FALSE(*doc.remove({"b"}));
  EXPECT_FALSE(*doc.remove({"a", "x"}));
  EXPECT_EQ(doc.text(), "a = 1\n");
}

// ---- arrays of tables ------------------------------------------------------------------------

constexpr const char* kAuth =
    "# credentials\n"
    "[bearer]\n"
    "tokens = [\"qbk_a\"]\n"
    "\n"
    "# first key\n"
    "[[key]]\n"
    "id = \"k1\"   # keep me\n"
    "token = \"t1\"\n"
    "scope = {}\n"
    "\n"
    "[[key]]\n"
    "id = \"k2\"\n"
    "token = \"t2\"\n"
    "[key.scope]\n"
    "agent_id = \"bot\"\n"
    "\n"
    "# the third\n"
    "[[key]]\n"
    "id = \"k3\"\n"
    "token = \"t3\"\n"
    "\n"
    "[session]\n"
    "secret = \"00\"\n";

// Makes a replacement entry whose scope is marked inline, so it is expected on one line and not as
// a [key.scope] section.
TomlTable key_table(const std::string& id) {
  TomlTable t;
  t.set("id", id).set("token", "new").set("scope", TomlTable::inline_table().set("app", "x"));
  return t;
}

TEST(TomlDocument, ReplaceEntryInPlaceWithItsSubTables) {
  auto doc = parse_ok(kAuth);
  ASSERT_EQ(doc.entry_count({"key"}), 3u);
  ASSERT_TRUE(doc.replace_entry({"key"}, 1, key_table("k2")).has_value());
  // The expected text is the original with just this entry exchanged, which also checks every
  // other byte. The old entry includes [key.scope]; left behind, it would clash with the new
  // inline scope.
  std::string expected = kAuth;
  const std::string old_entry =
      "[[key]]\nid = \"k2\"\ntoken = \"t2\"\n[key.scope]\nagent_id = \"bot\"\n";
  expected.replace(expected.find(old_entry), old_entry.size(),
                   "[[key]]\nid = \"k2\"\ntoken = \"new\"\nscope = { app = \"x\" }\n");
  EXPECT_EQ(doc.text(), expected);

  // Its own leading comment goes with it.
  ASSERT_TRUE(doc.replace_entry({"key"}, 2, key_table("k3")).has_value());
  // The comment directly above the third entry goes with it, while the one above the first must
  // survive. Replacing keeps the number of entries, so index 2 still means the third.
  EXPECT_EQ(doc.text().find("# the third"), std::string::npos);
  EXPECT_NE(doc.text().find("# first key"), std::string::npos);
  expect_parses(doc.text());
}

TEST(TomlDocument, AppendAndRemoveEntries) {
  auto doc = parse_ok(kAuth);
  ASSERT_TRUE(doc.append_entry({"key"}, key_table("k4")).has_value());
  std::string expected = kAuth;
  // The new entry joins the others ahead of [session] instead of going to the end of the document.
  expected.insert(expected.find("[session]"),
                  "[[key]]\nid = \"k4\"\ntoken = \"new\"\nscope = { app = \"x\" }\n\n");
  EXPECT_EQ(doc.text(), expected);

  ASSERT_TRUE(doc.remove_entry({"key"}, 0).has_value());
  // Three entries plus the appended one, less the removed one.
  EXPECT_EQ(doc.entry_count({"key"}), 3u);
  EXPECT_EQ(doc.text().find("# first key"), std::string::npos);
  // Searching backwards from position 0 can only match at the start, so this tests a prefix: k2
  // now follows the bearer section with one blank line between.
  EXPECT_EQ(
      doc.text().rfind("# credentials\n[bearer]\ntokens = [\"qbk_a\"]\n\n[[key]]\nid = \"k2\"", 0),
      0u);
  expect_parses(doc.text());

  // With no such array yet, appending creates it at the end, set off from the comment by a blank
  // line.
  auto fresh = parse_ok("# nothing yet\n");
  ASSERT_TRUE(fresh.append_entry({"key"}, key_table("a")).has_value());
  EXPECT_EQ(fresh.text(),
            "# nothing yet\n\n[[key]]\nid = \"a\"\ntoken = \"new\"\nscope = { app = \"x\" }\n");
}

TEST(TomlDocument, EntryScopedEdits) {
  auto doc = parse_ok(kAuth);
  // A scope names an entry by position. Both can be reused throughout this test because none of
  // its edits adds or removes an entry.
  const auto k1 = TomlScope::entry({"key"}, 0);
  const auto k2 = TomlScope::entry({"key"}, 1);
  // Added after the entry's last key, before its sub-table.
  ASSERT_TRUE(doc.set({"revoked_at"}, "2026-01-01T00:00:00+00:00", k2).has_value());
  EXPECT_NE(doc.text().find("token = \"t2\"\nrevoked_at = \"2026-01-01T00:00:00+00:00\"\n"
                            "[key.scope]"),
            std::string::npos);
  // Overwritten in place.
  ASSERT_TRUE(doc.set({"revoked_at"}, "2026-02-02T00:00:00+00:00", k2).has_value());
  // The second set must change the existing line; another one beside it would be a duplicate key.
  EXPECT_NE(doc.text().find("token = \"t2\"\nrevoked_at = \"2026-02-02T00:00:00+00:00\"\n"
                            "[key.scope]"),
            std::string::npos);
  ASSERT_TRUE(doc.set({"id"}, "renamed", k1).has_value());
  EXPECT_NE(doc.text().find("id = \"renamed\"   # keep me\n"), std::string::npos);
  // Inside the sub-table and the inline scope.
  ASSERT_TRUE(doc.set({"scope", "provider"}, "openai", k2).has_value());
  // The same path reaches two different forms: the second entry's scope is a [key.scope] section
  // and gains a line, while the first entry's is {} and is filled in between its braces.
  ASSERT_TRUE(doc.set({"scope", "provider"}, "openai", k1).has_value());
  EXPECT_NE(doc.text().find("agent_id = \"bot\"\nprovider = \"openai\"\n"), std::string::npos);
  EXPECT_NE(doc.text().find("scope = { provider = \"openai\" }\n"), std::string::npos);
  // Unlike the plain value calls, this dereferences the result, so it requires that something was
  // really removed and not merely that no error occurred.
  ASSERT_TRUE(*doc.remove({"scope"}, k2));
  EXPECT_EQ(doc.text().find("[key.scope]"), std::string::npos);
  auto t = parse_toml(doc.text());
  ASSERT_TRUE(t.has_value()) << doc.text();
  // Reading by index confirms that each edit reached its own entry: the second has its date and no
  // scope, the first has its new id, and the section after the array is unchanged.
  EXPECT_EQ((*t)["key"][1]["revoked_at"].value<std::string>(), "2026-02-02T00:00:00+00:00");
  EXPECT_FALSE((*t)["key"][1]["scope"]);
  EXPECT_EQ((*t)["key"][0]["id"].value<std::string>(), "renamed");
  EXPECT_EQ((*t)["session"]["secret"].value<std::string>(), "00");
}

}  // namespace
}  // namespace quillbeck::toml_edit
