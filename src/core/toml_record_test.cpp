/*
 * Checks how RecordReader turns a parsed TOML document into plain structs, and the exact wording
 * of the errors it gives. The record tests go through load, which parses a string, reads the outer
 * record and hands its two sections to read_panel, which leaves one field to read_mode; parse
 * errors and read errors come out as the same kind of string. Panel's initial values are what the
 * tests expect for absent keys. The error cases form a table run by one parameterised test, and
 * the two tests at the end call the key-order and single-value helpers directly.
 */
#include "core/toml_record.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillbeck::core {
namespace {

enum class Mode { kOff, kOn };

// The initialisers double as the defaults: opt leaves a field as it stands when its key is absent,
// so changing a value here changes what the default tests must expect.
struct Panel {
  std::string bind = "127.0.0.1";
  // Read with req, so this zero does not stand in for an absent port: without the key the whole
  // read fails.
  std::uint16_t port = 0;
  bool enabled = false;
  double ratio = 0.5;
  std::vector<std::string> tags;
  TomlEntries<std::string> headers;
  std::map<std::string, std::int32_t> weights;
  // Stays empty when the key is absent, which keeps "no limit given" apart from a limit of 0.
  std::optional<std::int64_t> limit;
  Mode mode = Mode::kOff;
};

Result<Mode, std::string> read_mode(const toml::node& n, std::string_view path) {
  const auto* s = n.as_string();
  if (s != nullptr && s->get() == "off") return Mode::kOff;
  if (s != nullptr && s->get() == "on") return Mode::kOn;
  return Err(std::string("unknown mode"));
}

// The key list fixes the order of the positional form, so it must follow the intended order of
// values and not just name the keys. With `panel = ["x", "y"]`, "y" has index 1 and is read as
// port, which fails as a u16.
Result<Panel, TomlError> read_panel(const toml::node& n, std::string_view path) {
  RecordReader r(
      n, std::string(path),
      {"bind", "port", "enabled", "ratio", "tags", "headers", "weights", "limit", "mode"});
  Panel p;
  r.opt("bind", p.bind);
  r.req("port", p.port);
  r.opt("enabled", p.enabled);
  r.opt("ratio", p.ratio);
  r.opt("tags", p.tags);
  r.opt("headers", p.headers);
  r.opt("weights", p.weights);
  r.opt("limit", p.limit);
  r.opt("mode", p.mode, read_mode);
  return r.finish(std::move(p));
}

// Both sections hold a Panel and share read_panel; they differ in that panel must be present while
// spare may be absent.
struct Doc {
  std::string name;
  Panel panel;
  std::optional<Panel> spare;
};

// The whole path a loader takes: parse, read, and the error as displayed.
Result<Doc, std::string> load(std::string_view text) {
  auto t = parse_toml(text);
  if (!t) return Err(t.error().to_string());
  RecordReader r(*t, "", {"name", "panel", "spare"});
  Doc d;
  r.req("name", d.name);
  // The section reader is passed as a callback that receives the node and its path. That path is
  // the prefix of the inner keys, so one function can report `panel.port` here and `spare.port`
  // below.
  r.req("panel", d.panel, read_panel);
  r.opt("spare", d.spare, read_panel);
  auto done = r.finish(std::move(d));
  if (!done) return Err(done.error().to_string());
  return std::move(*done);
}

TEST(TomlRecord, ReadsTableForm) {
  auto d = load(R"(
name = "n"
extra = { anything = [1, "x"] }   # unknown keys are ignored
[panel]
bind = "0.0.0.0"
port = 8080
enabled = true
ratio = 2          # an integer where a float is expected
tags = ["a", "b"]
headers = { z = "1", a = "2" }
weights = { b = 2, a = -1 }
limit = -5
mode = "on"
unknown = 1
)");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->name, "n");
  EXPECT_EQ(d->panel.bind, "0.0.0.0");
  EXPECT_EQ(d->panel.port, 8080);
  EXPECT_TRUE(d->panel.enabled);
  // The document holds the integer 2, so this shows that a float field accepts an integer. The
  // reverse is refused: 1.5 for port is an error.
  EXPECT_EQ(d->panel.ratio, 2.0);
  EXPECT_EQ(d->panel.tags, (std::vector<std::string>{"a", "b"}));
  // Entries keep document order, maps are keyed.
  ASSERT_EQ(d->panel.headers.entries.size(), 2u);
  // A sorted container would put "a" first here; the document has z before a.
  EXPECT_EQ(d->panel.headers.entries[0], (std::pair<std::string, std::string>{"z", "1"}));
  EXPECT_EQ(d->panel.headers.entries[1], (std::pair<std::string, std::string>{"a", "2"}));
  EXPECT_EQ(d->panel.weights, (std::map<std::string, std::int32_t>{{"a", -1}, {"b", 2}}));
  EXPECT_EQ(d->panel.limit, -5);
  EXPECT_EQ(d->panel.mode, Mode::kOn);
  EXPECT_FALSE(d->spare.has_value());
}

TEST(TomlRecord, DefaultsForAbsentOptionalKeys) {
  auto d = load("name = \"n\"\npanel = { port = 1 }\n");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->panel.bind, "127.0.0.1");
  EXPECT_FALSE(d->panel.enabled);
  EXPECT_EQ(d->panel.ratio, 0.5);
  EXPECT_FALSE(d->panel.limit.has_value());
  EXPECT_EQ(d->panel.mode, Mode::kOff);
}

TEST(TomlRecord, PositionalArrayForm) {
  // Values in declaration order; a missing trailing optional value keeps its default, values
  // past the last key are ignored.
  auto d = load("name = \"n\"\npanel = [\"0.0.0.0\", 9000, true]\n");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->panel.bind, "0.0.0.0");
  EXPECT_EQ(d->panel.port, 9000);
  EXPECT_TRUE(d->panel.enabled);
  // Three values fill bind, port and enabled, so ratio is the first key without one.
  EXPECT_EQ(d->panel.ratio, 0.5);

  auto all = load(
      "name = \"n\"\n"
      "panel = [\"b\", 1, false, 1.5, [\"t\"], {}, {}, 7, \"on\", \"ignored\", 42]\n");
  ASSERT_TRUE(all) << all.error();
  // The eleven values meet nine keys: the eighth, 7, is limit and the ninth, "on", is mode. The
  // last two have no key and cause no error.
  EXPECT_EQ(all->panel.limit, 7);
  EXPECT_EQ(all->panel.mode, Mode::kOn);
}

// One row of the error table: a label that also becomes the test's name, the document to load, and
// the complete error text expected.
struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;
};

class TomlRecordErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TomlRecordErrors, ReportsFirstError) {
  auto d = load(GetParam().text);
  // Stops the test when the load succeeds, because there is then no error to compare below.
  ASSERT_FALSE(d) << GetParam().name;
  EXPECT_EQ(d.error(), GetParam().error) << GetParam().name;
}

// Positions count from 1 and point at the offending value; for a missing key they point at the
// section that lacks it. In `weights = { a = 2147483648 }` the number starts at column 17, and it
// is one more than the largest i32. A key missing from the outer record is reported without a
// position.
INSTANTIATE_TEST_SUITE_P(
    Cases, TomlRecordErrors,
    ::testing::Values(
        ErrorCase{"empty document", "", "missing field `name`"},
        ErrorCase{"missing section", "name = \"n\"\n", "missing field `panel`"},
        ErrorCase{"case matters", "name = \"n\"\n[Panel]\nport = 1\n", "missing field `panel`"},
        ErrorCase{"missing key in section", "name = \"n\"\n[panel]\nbind = \"x\"\n",
                  "missing field `port` for key `panel` at line 2, column 1"},
        ErrorCase{"missing trailing required value", "name = \"n\"\npanel = [\"x\"]\n",
                  "missing field `port` for key `panel` at line 2, column 9"},
        ErrorCase{"string for integer", "name = \"n\"\n[panel]\nport = \"80\"\n",
                  "invalid type: string \"80\", expected u16 for key `panel.port` at line 3, "
                  "column 8"},
        ErrorCase{"port out of range", "name = \"n\"\n[panel]\nport = 70000\n",
                  "invalid value: integer `70000`, expected u16 for key `panel.port` at line 3, "
                  "column 8"},
        ErrorCase{"negative for unsigned", "name = \"n\"\n[panel]\nport = -1\n",
                  "invalid value: integer `-1`, expected u16 for key `panel.port` at line 3, "
                  "column 8"},
        ErrorCase{"i32 out of range in a map",
                  "name = \"n\"\n[panel]\nport = 1\nweights = { a = 2147483648 }\n",
                  "invalid value: integer `2147483648`, expected i32 for key `panel.weights.a` "
                  "at line 4, column 17"},
        ErrorCase{"float for integer", "name = \"n\"\n[panel]\nport = 1.5\n",
                  "invalid type: floating point `1.5`, expected u16 for key `panel.port` at "
                  "line 3, column 8"},
        ErrorCase{"string for float", "name = \"n\"\n[panel]\nport = 1\nratio = \"x\"\n",
                  "invalid type: string \"x\", expected f64 for key `panel.ratio` at line 4, "
                  "column 9"},
        ErrorCase{"section given as a string", "name = \"n\"\npanel = \"x\"\n",
                  "invalid type: string \"x\", expected a table for key `panel` at line 2, "
                  "column 9"},
        ErrorCase{"section given as a boolean", "name = \"n\"\npanel = true\n",
                  "invalid type: boolean `true`, expected a table for key `panel` at line 2, "
                  "column 9"},
        ErrorCase{"bad array element", "name = \"n\"\n[panel]\nport = 1\ntags = [\"a\", 2]\n",
                  "invalid type: integer `2`, expected a string for key `panel.tags[1]` at "
                  "line 4, column 14"},
        ErrorCase{"array for string", "name = [\"n\"]\npanel = { port = 1 }\n",
                  "invalid type: sequence, expected a string for key `name` at line 1, column 8"},
        ErrorCase{"unquoted date-time for string",
                  "name = 2026-01-01T00:00:00Z\npanel = { port = 1 }\n",
                  "invalid type: datetime, expected a string for key `name` at line 1, column 8"},
        ErrorCase{"caller's check", "name = \"n\"\n[panel]\nport = 1\nmode = \"loud\"\n",
                  "unknown mode for key `panel.mode` at line 4, column 8"},
        ErrorCase{"wrong type in a positional record", "name = \"n\"\npanel = [\"x\", \"y\"]\n",
                  "invalid type: string \"y\", expected u16 for key `panel.port` at line 2, "
                  "column 15"},
        // The first error in the document wins, whatever order the reader asks in; a missing
        // key is reported only when nothing present is wrong.
        ErrorCase{"document order across sections", "[spare]\nport = \"late\"\n[panel]\nport = 1\n",
                  "invalid type: string \"late\", expected u16 for key `spare.port` at line 2, "
                  "column 8"},
        ErrorCase{"document order inside a section",
                  "name = \"n\"\n[panel]\nenabled = 1\nport = \"x\"\n",
                  "invalid type: integer `1`, expected a boolean for key `panel.enabled` at "
                  "line 3, column 11"},
        ErrorCase{"wrong type before missing", "[panel]\nport = 1\nbind = 5\n",
                  "invalid type: integer `5`, expected a string for key `panel.bind` at line 3, "
                  "column 8"},
        // A present section is read whole before missing outer keys are looked at.
        ErrorCase{"nested missing before outer missing", "[panel]\nbind = \"x\"\n",
                  "missing field `port` for key `panel` at line 1, column 1"},
        ErrorCase{"syntax error", "name = \"n\nport = 1\n",
                  "Error while parsing string: unescaped control characters other than TAB "
                  "(U+0009) are explicitly prohibited at line 1, column 10"},
        ErrorCase{"duplicate key", "name = \"a\"\nname = \"b\"\n",
                  "Error while parsing key-value pair: cannot redefine existing string 'name' "
                  "at line 2, column 8"},
        ErrorCase{"duplicate table", "name = \"n\"\n[panel]\nport = 1\n[panel]\nport = 2\n",
                  "Error while parsing table header: cannot redefine existing table 'panel' at "
                  "line 4, column 1"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must be
      // unique within the suite. Other characters become underscores, so "caller's check" turns
      // into caller_s_check; two labels that differ just in punctuation would clash.
      std::string s;
      for (char c : std::string(i.param.name)) {
        // isalnum is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast.
        s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return s;
    });

TEST(TomlRecord, KeysInDocumentOrder) {
  auto t = parse_toml("zeta = 1\nalpha = 2\n[mid]\nx = 1\n");
  ASSERT_TRUE(t);
  // A toml::table iterates in sorted key order, which would give alpha, mid, zeta. The helper has
  // to restore the order of the text, and x is not listed because it belongs to mid.
  auto keys = toml_keys_in_document_order(*t);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].first, "zeta");
  EXPECT_EQ(keys[1].first, "alpha");
  EXPECT_EQ(keys[2].first, "mid");
}

// TOML integers are read as signed 64-bit values, so each target type needs its own range check on
// top of the parser's.
TEST(TomlRecord, IntegerLimitsOfEachType) {
  auto t = parse_toml(
      "i64min = -9223372036854775808\ni64max = 9223372036854775807\nu8 = 255\nu8over = 256\n");
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(*read_toml_value<std::int64_t>(*t->get("i64min"), "i64min"),
            std::numeric_limits<std::int64_t>::min());
  // The largest value an unsigned 64-bit field can get from a document is the signed maximum, 2^63
  // - 1.
  EXPECT_EQ(*read_toml_value<std::uint64_t>(*t->get("i64max"), "i64max"), 9223372036854775807ull);
  EXPECT_EQ(*read_toml_value<std::uint8_t>(*t->get("u8"), "u8"), 255);
  // 256 is one past the u8 maximum; a plain cast would wrap it to 0.
  EXPECT_FALSE(read_toml_value<std::uint8_t>(*t->get("u8over"), "u8over"));
  // A plain cast would turn this negative number into 2^63, so the sign must be checked before
  // converting.
  EXPECT_FALSE(read_toml_value<std::uint64_t>(*t->get("i64min"), "i64min"));
}

}  // namespace
}  // namespace quillbeck::core
