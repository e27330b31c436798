// The request-path JSON scanner: it accepts exactly what a conforming parser accepts (held
// against nlohmann's), decodes strings as that parser does, and bounds nesting.
#include "proxy/json_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstring>
#include <memory>
#include <random>

namespace quillbeck::proxy {
namespace {

using Token = JsonScanner::Token;

// Scans the whole text; true when it is one valid JSON value.
bool accepts(std::string_view text) {
  JsonScanner sc(text);
  for (;;) {
    const Token t = sc.next();
    if (t == Token::kEnd) return true;
    if (t == Token::kError) return false;
  }
}

TEST(JsonScan, AcceptsWhatAConformingParserAccepts) {
  const std::vector<std::string> texts = {
      "{}", "[]", " { } ", "0", "-0", "1.5e+10", "-12.0E-3", "true", "false", "null", "\"\"",
      R"({"a":[1,2,{"b":null}],"c":"\u00e9\ud83d\ude00\n\"\\\/"})", "[[[[]]]]",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      // refused
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1}}", "01",
      "1.", ".5", "1e", "-", "+1", "tru", "nul", "[1 2]", "{\"a\":1 \"b\":2}", "\"abc",
      "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"a\tb\"", "\"\x01\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"", "{} x", "[] []", "{\"a\":}", "[\"a\":1]", "{\"a\":[}]",
  };
  for (const auto& t : texts) {
    EXPECT_EQ(accepts(t), nlohmann::json::accept(t)) << t;
  }
  // Random mutations of a valid body: the two agree on every one.
  const std::string base =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"h\u00e9 \"x\""},)"
      R"({"content":[{"type":"text","text":"yo"}]}],"n":-1.5e3,"ok":[true,false,null]})";
  std::mt19937 rng(7);
  const std::string alphabet = "{}[],:\"\\ 0123456789.eE+-tfnul\xc3\xa9\xff";
  for (int i = 0; i < 5000; ++i) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: t[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    ASSERT_EQ(accepts(t), nlohmann::json::accept(t)) << t;
  }
}

TEST(JsonScan, DecodesStringsAsTheParserDoes) {
  const std::string text =
      R"(["plain","a\"b\\c\/d\b\f\n\r\t","\u0041\u00e9\u20ac\ud83d\ude00","caf)"
      "\xc3\xa9"
      R"("])";
  const auto want = nlohmann::json::parse(text);
  JsonScanner sc(text);
  ASSERT_EQ(sc.next(), Token::kBeginArray);
  for (const auto& w : want) {
    ASSERT_EQ(sc.next(), Token::kString);
    EXPECT_EQ(sc.decode(), w.get<std::string>());
  }
  EXPECT_EQ(sc.next(), Token::kEndArray);
  EXPECT_EQ(sc.next(), Token::kEnd);

  JsonScanner keys(R"({"mo\u0064el":1})");
  ASSERT_EQ(keys.next(), Token::kBeginObject);
  ASSERT_EQ(keys.next(), Token::kKey);
  EXPECT_TRUE(keys.equals("model"));
  EXPECT_TRUE(keys.raw_has_escape());
}

TEST(JsonScan, BoundsNestingAndNamesThePosition) {
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(accepts(ok));
  const std::string deep = std::string(100000, '[');
  JsonScanner sc(deep);
  Token t;
  do t = sc.next();
  while (t == Token::kBeginArray);
  EXPECT_EQ(t, Token::kError);
  EXPECT_EQ(sc.error(), "syntax error at line 1 column 513: nesting deeper than 512 levels");

  JsonScanner bad("{\n  \"a\": x}");
  while (bad.next() != Token::kError) {
  }
  EXPECT_EQ(bad.error(), "syntax error at line 2 column 8: invalid value");
}

}  // namespace
}  // namespace quillbeck::proxy

namespace quillbeck::proxy {
namespace {

// Strings are scanned eight bytes at a time: every byte that ends a plain run (quote, escape,
// control character, the bytes of a multi-byte character, well-formed or not) is put at every
// offset within and across those words, with the text ending at every distance after it; the
// scanner must accept, decode and refuse exactly as the conforming parser does.
TEST(JsonScan, StringBytesAtEveryWordOffset) {
  struct Case {
    const char* what;
    std::string piece;
  };
  const std::vector<Case> cases = {
      {"quote escape", "\\\""},
      {"backslash escape", "\\\\"},
      {"short escapes", "\\/\\b\\f\\n\\r\\t"},
      {"unicode escape", "\\u00e9"},
      {"surrogate pair", "\\ud83d\\ude00"},
      {"lone high surrogate", "\\ud83d"},
      {"lone low surrogate", "\\ude00"},
      {"bad escape", "\\x"},
      {"short unicode escape", "\\u12"},
      {"raw quote ends the string early", "\""},
      {"tab", "\t"},
      {"line feed", "\n"},
      {"NUL", std::string(1, '\0')},
      {"unit separator", "\x1f"},
      {"DEL (plain)", "\x7f"},
      {"space and tilde (plain)", " ~"},
      {"two-byte character", "\xc3\xa9"},
      {"three-byte character", "\xe2\x82\xac"},
      {"four-byte character", "\xf0\x9f\x98\x80"},
      {"largest code point", "\xf4\x8f\xbf\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"overlong two-byte", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"surrogate encoded", "\xed\xa0\x80"},
      {"lone continuation", "\x80"},
      {"invalid lead", "\xff"},
      {"truncated three-byte", "\xe2\x82"},
      {"lead before ASCII", "\xc3" "a"},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string value =
            std::string(before, 'a') + c.piece + std::string(after, 'z');
        for (const std::string& text :
             {"\"" + value + "\"", "[\"" + value + "\"]", "{\"" + value + "\":1}",
              "\"" + value}) {
          SCOPED_TRACE(::testing::Message() << c.what << " after " << before << " bytes, "
                                            << after << " bytes follow, text " << text.size());
          const bool want = nlohmann::json::accept(text);
          ASSERT_EQ(accepts(text), want);
          if (!want) continue;
          const auto parsed = nlohmann::json::parse(text);
          JsonScanner sc(text);
          Token t = sc.next();
          if (t != Token::kString) t = sc.next();
          ASSERT_TRUE(t == Token::kString || t == Token::kKey);
          const std::string key_or_value =
              parsed.is_string()  ? parsed.get<std::string>()
              : parsed.is_array() ? parsed[0].get<std::string>()
                                  : parsed.begin().key();
          EXPECT_EQ(sc.decode(), key_or_value);
          EXPECT_EQ(sc.raw_has_escape(), c.piece.find('\\') != std::string::npos);
        }
      }
    }
  }
}

// A string that runs to the very end of the text, cut at every byte: refused as unterminated,
// never read past the end (the address sanitizer build holds the bounds).
TEST(JsonScan, StringCutAtEveryByteIsRefused) {
  const std::string full = R"({"k":"abcdefgh\u00e9ijklmnop)"
                           "\xe2\x82\xac"
                           R"(qrstuvw\"xyz0123456789"})";
  ASSERT_TRUE(accepts(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A fresh buffer of exactly n bytes, so that reading past the end is caught.
    const std::unique_ptr<char[]> buf(new char[n == 0 ? 1 : n]);
    std::memcpy(buf.get(), full.data(), n);
    EXPECT_FALSE(accepts(std::string_view(buf.get(), n))) << n;
  }
}

}  // namespace
}  // namespace quillbeck::proxy
