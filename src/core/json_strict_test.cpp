/*
 * Exercises the strict parser and the record reader built on its output. The parser tests compare
 * exact messages and positions, try raw NUL bytes, set the result against nlohmann's plain parser
 * and probe the depth limit from both sides. The record tests go through a sample struct:
 * read_text() parses, read_body() fills the struct field by field, and either kind of error is
 * flattened to a string, so one table can check the wording along with the path in front of it.
 */
#include "core/json_strict.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillbeck::core {
namespace {

using nlohmann::json;

struct ParseCase {
  // A C string ends at its first NUL, so texts holding a raw NUL byte cannot be rows here and have
  // a test of their own.
  const char* text;
  bool allow_duplicates;
  const char* error;  // nullptr: parses
};

TEST(JsonStrict, ParseTable) {
  // Columns count the characters read when the parser stopped. In the three-line row the last line
  // starts with two spaces and "k", so the closing quote is its 5th character; the empty text has
  // read nothing and stays at column 0.
  const ParseCase cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", false, nullptr},
      {R"({"a":1,"a":2})", false, "duplicate field `a` at line 1 column 10"},
      {"{\n  \"x\": {\"k\": 1,\n  \"k\": 2}}", false, "duplicate field `k` at line 3 column 5"},
      // Same key in different objects is fine; so is a key that repeats a value.
      {R"({"a":{"a":1},"b":{"a":2},"c":"a"})", false, nullptr},
      {R"([{"a":1},{"a":2}])", false, nullptr},
      {R"({"a":1,"a":2})", true, nullptr},
      {"", false,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {R"({"a":tru})", false,
       "syntax error while parsing value - invalid literal; last read: '\"a\":tru}' at line 1 "
       "column 9"},
      {"{\"a\":1} x", false,
       "syntax error while parsing value - invalid literal; last read: '1} x'; expected end of "
       "input at line 1 column 9"},
      {"{\"a\":1,}", false,
       "syntax error while parsing object key - unexpected '}'; expected string literal at line "
       "1 column 8"},
      {"\"\xff\"", false,
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
       "'\"\xff' at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text, JsonParseOptions{c.allow_duplicates});
    if (c.error == nullptr) {
      // The streamed part is evaluated only if the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

// The parser underneath stops at a NUL byte as at the end of the input; nothing after a value
// may hide behind one.
TEST(JsonStrict, NulByteIsNeverTheEnd) {
  using namespace std::string_literals;
  // The s suffix keeps the full literal length; a plain C string would lose the NUL and what
  // follows it.
  for (const std::string& text : {"{}\0"s, "{\"a\":1}\0 garbage"s, "[1]\n\0{}"s}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "unexpected NUL byte");
  }
  auto r = parse_json("{\"a\":\n 1}\0"s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unexpected NUL byte at line 2 column 4");
  // The escape is six ordinary characters in the text, so the search for a raw NUL byte finds
  // nothing.
  EXPECT_TRUE(parse_json(R"({"a":"\u0000"})"));  // an escaped NUL is a character like any
}

TEST(JsonStrict, ParsedValueMatchesPlainParser) {
  // Covers signed, unsigned and floating point numbers; 18446744073709551615 is the uint64 maximum
  // and would not survive being stored as a signed integer or a double.
  const char* text = R"({"z":[1,-2,3.5,"s",true,null],"a":{"n":18446744073709551615}})";
  auto r = parse_json(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(text));
  // With duplicates allowed the last value wins, as in the plain parser.
  auto d = parse_json(R"({"a":1,"a":2})", JsonParseOptions{true});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["a"], 2);
}

// Arrays and objects nest at most 512 deep, strict or lenient: a deeper value is refused as
// malformed before it is built, however long the input, and a value at the limit can be copied
// and printed (both recursive).
TEST(JsonStrict, NestingDepthIsLimited) {
  auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  auto objects = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
    s += "1";
    return s + std::string(depth, '}');
  };
  auto mixed = [](std::size_t depth) {
    std::string s, close;
    for (std::size_t i = 0; i < depth; ++i) {
      s += i % 2 ? "{\"k\":" : "[1,";
      // Closers go in at the front so they mirror the openers: a depth of 2 gives [1,{"k":0}].
      close.insert(close.begin(), i % 2 ? '}' : ']');
    }
    return s + "0" + close;
  };
  // 2 << 20 is 2097152 characters, so the balanced row below nests 1048576 deep and the unclosed
  // one 2097152.
  const std::size_t huge = 2u << 20;  // a 2 MB body of brackets
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", arrays(kMaxJsonDepth), true},
      {"arrays one deeper", arrays(kMaxJsonDepth + 1), false},
      {"objects at the limit", objects(kMaxJsonDepth), true},
      {"objects one deeper", objects(kMaxJsonDepth + 1), false},
      {"mixed at the limit", mixed(kMaxJsonDepth), true},
      {"mixed one deeper", mixed(kMaxJsonDepth + 1), false},
      {"2 MB of arrays", arrays(huge / 2), false},
      {"2 MB unclosed", std::string(huge, '['), false},
  };
  for (const bool lenient : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lenient ? ", lenient" : ", strict"));
      auto r = parse_json(c.text, JsonParseOptions{.allow_duplicate_keys = lenient});
      if (c.ok) {
        ASSERT_TRUE(r) << r.error().to_string();
        const json copy = *r;
        EXPECT_EQ(copy.dump(), json::parse(c.text).dump());
      } else {
        ASSERT_FALSE(r);
        // The unclosed row gives this message too, because the parser stops at the 513th bracket,
        // long before it could notice the missing closers.
        EXPECT_EQ(r.error().message, "nesting deeper than 512 levels");
        EXPECT_EQ(r.error().line, 1u);
      }
    }
  }
  auto r = parse_json(arrays(kMaxJsonDepth + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "nesting deeper than 512 levels at line 1 column 513");
}

// ---- record reading --------------------------------------------------------------------------

struct Body {
  // The initial values below double as defaults: opt() leaves a member untouched when its key is
  // absent.
  std::string username;
  std::uint16_t port = 0;
  std::int64_t cents = 0;
  bool flag = false;
  double ratio = 0;
  // The std::optional type selects the opt() overload that treats null like an absent key; null
  // for ratio is a type error.
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
};

// Fails with a bare message and no path; the record reader puts the key's path in front, giving
// "username: invalid id".
Result<std::string, std::string> read_id(const json& v, std::string_view) {
  if (!v.is_string()) return Err(std::string("invalid id"));
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return Err(std::string("invalid id"));
  return s;
}

Result<Body, JsonReadError> read_body(const json& v, std::string_view path) {
  // The order of this list is the layout of the positional form, so moving a key changes which
  // array element it reads.
  JsonRecordReader r(v, std::string(path),
                     {"username", "port", "cents", "flag", "ratio", "note", "tags", "labels"});
  Body b;
  r.req("username", b.username, read_id);
  r.opt("port", b.port);
  r.opt("cents", b.cents);
  r.opt("flag", b.flag);
  r.opt("ratio", b.ratio);
  r.opt("note", b.note);
  r.opt("tags", b.tags);
  r.opt("labels", b.labels);
  // The struct comes back only if no field failed. The calls above do not stop at an error, so a
  // wrong port is still found after a missing username.
  return r.finish(std::move(b));
}

Result<Body, std::string> read_text(std::string_view text) {
  auto j = parse_json(text);
  // A text that fails to parse ends here, so its error carries a line and column, while errors
  // from read_body() carry a field path.
  if (!j) return Err(j.error().to_string());
  auto b = read_body(*j, "");
  if (!b) return Err(b.error().to_string());
  return std::move(*b);
}

TEST(JsonRecord, ReadsObjectAndPositionalForms) {
  auto b = read_text(R"({"username":"u","port":443,"cents":-5,"flag":true,"ratio":2,"note":null,)"
                     R"("tags":["a"],"labels":{"k":"v"},"unknown":{"deep":[1]}})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->username, "u");
  EXPECT_EQ(b->port, 443);
  EXPECT_EQ(b->cents, -5);
  EXPECT_TRUE(b->flag);
  EXPECT_EQ(b->ratio, 2.0);
  EXPECT_FALSE(b->note.has_value());
  EXPECT_EQ(b->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(b->labels.at("k"), "v");

  // Three elements fill the first three declared keys; the other five count as absent and keep
  // their defaults.
  auto p = read_text(R"(["u", 80, 7])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->username, "u");
  EXPECT_EQ(p->port, 80);
  EXPECT_EQ(p->cents, 7);
  EXPECT_FALSE(p->flag);
}

TEST(JsonRecord, ErrorTable) {
  // The number rows sit just past a limit: 65536 is one above the u16 maximum and
  // 9223372036854775808 one above that of i64. They give "invalid value", whereas 80.0 is "invalid
  // type", because a float is refused whatever its size.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `username`"},
      {R"([])", "missing field `username`"},
      {R"("x")", "invalid type: string \"x\", expected a map"},
      {R"({"username":5})", "username: invalid id"},
      {R"({"username":""})", "username: invalid id"},
      {R"({"username":"u","port":65536})", "port: invalid value: integer `65536`, expected u16"},
      {R"({"username":"u","port":-1})", "port: invalid value: integer `-1`, expected u16"},
      {R"({"username":"u","port":80.0})",
       "port: invalid type: floating point `80.0`, expected u16"},
      {R"({"username":"u","cents":9223372036854775808})",
       "cents: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"username":"u","flag":"true"})",
       "flag: invalid type: string \"true\", expected a boolean"},
      {R"({"username":"u","ratio":null})", "ratio: invalid type: null, expected f64"},
      {R"({"username":"u","note":3})", "note: invalid type: integer `3`, expected a string"},
      {R"({"username":"u","tags":["a",1]})",
       "tags[1]: invalid type: integer `1`, expected a string"},
      {R"({"username":"u","labels":{"k":[]}})",
       "labels.k: invalid type: sequence, expected a string"},
      // A wrong value is reported before a missing key.
      {R"({"port":"x"})", "port: invalid type: string \"x\", expected u16"},
  };
  for (const auto& [text, error] : cases) {
    auto b = read_text(text);
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error(), error) << text;
  }
}

TEST(JsonRecord, NestedPathsAndDuplicatesBeforeReading) {
  auto outer = [](const json& v) -> Result<Body, JsonReadError> {
    JsonRecordReader r(v, "", {"body"});
    Body b;
    // read_body() receives the path "body" and builds its own paths from it, so its error arrives
    // complete as "body.port" and the outer reader passes it on unchanged.
    r.req("body", b, read_body);
    return r.finish(std::move(b));
  };
  auto j = parse_json(R"({"body":{"username":"u","port":"p"}})");
  ASSERT_TRUE(j);
  auto b = outer(*j);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "body.port: invalid type: string \"p\", expected u16");

  // The body is present but incomplete, so the nested reader's missing field reaches the outer
  // reader as an error of a present key.
  auto missing = outer(json::parse(R"({"body":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "body: missing field `username`");

  // A field given twice never reaches the record reader.
  auto twice = read_text(R"({"username":"a","username":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `username` at line 1 column 26");
}

}  // namespace
}  // namespace quillbeck::core
