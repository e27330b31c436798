/*
 * Tests the field checks from two sides: through Response's setter, which must refuse a bad field
 * and leave the head without it, and on heads filled through the Beast message directly, where
 * valid_response_head has to catch it.
 */
#include "http/fields.hpp"

#include <gtest/gtest.h>

#include "http/response.hpp"

namespace quillbeck::http {
namespace {

using namespace std::string_view_literals;

TEST(Fields, SetterRefusesWhatWouldBreakTheHead) {
  struct Case {
    std::string_view name;
    std::string_view value;
    bool accepted;
  };
  // The sv suffix keeps all three bytes of the NUL case; a plain literal would end the view after
  // the a, which is valid.
  std::vector<Case> cases = {
      {"x-ok", "a value; with=params, \"quotes\"\tand tab", true},
      {"x-ok", "", true},
      {"x-ok", "caf\xC3\xA9", true},
      {"x-cr", "a\rb", false},
      {"x-lf", "a\nx-injected: 1", false},
      {"x-crlf", "a\r\nx-injected: 1", false},
      {"x-nul", "a\0b"sv, false},
      {"x-ctl", "a\x01b", false},
      {"x-del", "a\x7f", false},
      {"", "v", false},
      {"x y", "v", false},
      {"x:y", "v", false},
      {"x\r\ny", "v", false},
  };
  for (const auto& c : cases) {
    Response r;
    EXPECT_EQ(r.set(c.name, c.value), c.accepted) << c.name << ": " << c.value;
    EXPECT_EQ(r.message.base().count(c.name) == 1, c.accepted) << c.name;
    // Holds for the refused cases too, as a refused field must not reach the head.
    EXPECT_EQ(valid_response_head(r.message.base()), true);
    // The known-field form checks the value the same way.
    Response k;
    EXPECT_EQ(k.set(bhttp::field::location, c.value), valid_field_value(c.value)) << c.value;
  }
}

TEST(Fields, HeadCheckCatchesFieldsSetAroundTheSetter) {
  Response r;
  r.message.set("x-evil", "a\r\nx-injected: 1");
  EXPECT_FALSE(valid_response_head(r.message.base()));
  Response bad_name;
  // The value is fine here, so the refusal has to come from the name check.
  bad_name.message.set("x evil", "v");
  EXPECT_FALSE(valid_response_head(bad_name.message.base()));
  Response bad_reason;
  bad_reason.message.reason("OK\r\nx-injected: 1");
  EXPECT_FALSE(valid_response_head(bad_reason.message.base()));
  Response fine = Response::json(bhttp::status::ok, "{}");
  EXPECT_TRUE(valid_response_head(fine.message.base()));
}

}  // namespace
}  // namespace quillbeck::http
