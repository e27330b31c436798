/*
 * Checks which JSON documents alerts_from_json accepts, by a table of small cases, and then which
 * values a fuller document yields.
 */
#include "config/alerts_json.hpp"

#include <gtest/gtest.h>

namespace quillbeck::config {
namespace {

struct Case {
  const char* name;
  const char* json;
  const char* error;  // empty: reads
};

class AlertsJson : public ::testing::TestWithParam<Case> {};

// An empty error text means the document must read. Otherwise reading must fail with a message
// that contains the text, so a case can name just the field at fault and leave the exact wording
// open.
TEST_P(AlertsJson, ReadsOrRefuses) {
  const auto& tc = GetParam();
  auto r = alerts_from_json(nlohmann::json::parse(tc.json));
  if (std::string(tc.error).empty()) {
    EXPECT_TRUE(r) << r.error().to_string();
  } else {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(tc.error), std::string::npos) << r.error().to_string();
  }
}

// The port cases mark the limits of the integer rule: 587.0 is refused although it is a whole
// number, and 65536 is one above the largest port. The email cases that test one field give the
// other required ones, so that a missing key is not what fails. The names become part of the test
// names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlertsJson,
    ::testing::Values(
        Case{"Empty", "{}", ""},
        Case{"NullsForOptionals",
             R"({"slack_webhook":null,"email":null,"webhook_url":null,"webhook_headers":null})",
             ""},
        Case{"EmailWithoutTo", R"({"email":{"from":"a@b","smtp_host":"h","smtp_port":25}})",
             "missing field `to`"},
        Case{"PortAsFloat", R"({"email":{"from":"a@b","to":[],"smtp_host":"h","smtp_port":587.0}})",
             "smtp_port"},
        Case{"PortAsString",
             R"({"email":{"from":"a@b","to":[],"smtp_host":"h","smtp_port":"587"}})", "smtp_port"},
        Case{"PortTooLarge",
             R"({"email":{"from":"a@b","to":[],"smtp_host":"h","smtp_port":65536}})", "smtp_port"},
        Case{"NullRequired", R"({"email":{"from":null,"to":[],"smtp_host":"h","smtp_port":1}})",
             "from"},
        Case{"HeaderNotString", R"({"webhook_headers":{"a":1}})", "webhook_headers"},
        Case{"ToNotStrings", R"({"email":{"from":"a@b","to":[1],"smtp_host":"h","smtp_port":1}})",
             "to"},
        Case{"NotAnObject", R"("x")", "invalid type"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Beyond the plain values, an unknown key is ignored, and a null smtp_pass and an absent
// webhook_url both end up unset.
TEST(AlertsJson, Values) {
  auto r = alerts_from_json(nlohmann::json::parse(
      R"({"slack_webhook":"https://hooks/x","unknown":1,
          "email":{"from":"Ops <ops@x>","to":["a@x","b@x"],"smtp_host":"smtp","smtp_port":587,
                   "smtp_user":"u","smtp_pass":null},
          "webhook_headers":{"X-Key":"v"}})"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->slack_webhook, "https://hooks/x");
  ASSERT_TRUE(r->email);
  EXPECT_EQ(r->email->to, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(r->email->smtp_port, 587);
  EXPECT_EQ(r->email->smtp_user, "u");
  EXPECT_FALSE(r->email->smtp_pass);
  EXPECT_FALSE(r->webhook_url);
  EXPECT_EQ(r->webhook_headers, (std::map<std::string, std::string>{{"X-Key", "v"}}));
}

}  // namespace
}  // namespace quillbeck::config
