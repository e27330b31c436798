/*
 * Pins down how the id types behave: which texts parse, how ids and their errors are printed, how
 * ids compare and hash, and how one is read out of a TOML or JSON value. The parsing rules run
 * from tables in which one row drives several assertions, with a trace naming the row at fault.
 * The generation tests draw fresh ids and check their layout, their order within a thread and
 * their uniqueness across threads.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace quillbeck::core {
namespace {

TEST(IdsTest, ParseAppliesTheIdentifierRule) {
  struct Case {
    std::string text;
    std::optional<IdError> error;
  };
  // The row with the NUL byte passes its length of 3 explicitly. Built from the bare literal, the
  // string would end after "a", which is a valid id, and the expected error would not come.
  const std::vector<Case> cases = {
      {"agent-1", std::nullopt},
      {"-", std::nullopt},
      {"_", std::nullopt},
      {"0", std::nullopt},
      {"AbC_09-xyz", std::nullopt},
      {"", IdError::kEmpty},
      {" agent", IdError::kInvalidChar},
      {"agent ", IdError::kInvalidChar},
      {"a.b", IdError::kInvalidChar},
      {"a/b", IdError::kInvalidChar},
      {"a:b", IdError::kInvalidChar},
      {"a*", IdError::kInvalidChar},
      {"caf\xc3\xa9", IdError::kInvalidChar},  // accented letter
      {std::string("a\0b", 3), IdError::kInvalidChar},
      {"tab\t", IdError::kInvalidChar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto agent = AgentId::parse(c.text);
    auto cap = CapId::parse(c.text);
    auto approval = ApprovalId::parse(c.text);
    auto request = RequestId::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(agent);
      EXPECT_EQ(agent.error(), *c.error);
      ASSERT_FALSE(cap);
      EXPECT_EQ(cap.error(), *c.error);
      ASSERT_FALSE(approval);
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error(), *c.error);
    } else {
      ASSERT_TRUE(agent);
      EXPECT_EQ(agent->as_str(), c.text);
      ASSERT_TRUE(cap);
      ASSERT_TRUE(approval);
      ASSERT_TRUE(request);
    }
  }
}

TEST(IdsTest, LongIdentifierIsKeptUnchanged) {
  std::string text(10000, 'a');
  // A different character in the middle exposes a shifted copy, which a run of equal letters would
  // hide.
  text[5000] = '-';
  auto id = CapId::parse(text);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->as_str(), text);
}

TEST(IdsTest, RequestIdNeedsNoPrefixWhenParsed) {
  auto id = RequestId::parse("abc");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->as_str(), "abc");
}

TEST(IdsTest, ErrorTexts) {
  EXPECT_EQ(to_string(IdError::kEmpty), "id must be non-empty");
  EXPECT_EQ(to_string(IdError::kInvalidChar),
            "id contains invalid characters; allowed: a-z A-Z 0-9 _ -");
  EXPECT_EQ(debug_name(IdError::kEmpty), "Empty");
  EXPECT_EQ(debug_name(IdError::kInvalidChar), "InvalidChar");
  EXPECT_EQ(fmt::format("bad id: {}", IdError::kEmpty), "bad id: id must be non-empty");
}

TEST(IdsTest, DisplayWritesTheTextUnquoted) {
  auto id = AgentId::parse("Agent_7").value();
  std::ostringstream os;
  os << id;
  EXPECT_EQ(os.str(), "Agent_7");
  EXPECT_EQ(fmt::format("[{}]", id), "[Agent_7]");
  EXPECT_EQ(nlohmann::json(id).dump(), "\"Agent_7\"");
}

TEST(IdsTest, CaseMattersForEqualityAndHashing) {
  auto lower = AgentId::parse("agent").value();
  auto upper = AgentId::parse("Agent").value();
  EXPECT_NE(lower, upper);
  // Three ids go in and two stay: the second "agent" is a separate object that must equal the
  // first and hash like it.
  std::unordered_set<AgentId> set{lower, upper, AgentId::parse("agent").value()};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(lower == std::string_view("agent"));
  EXPECT_LT(upper, lower);  // byte order
}

TEST(IdsTest, GeneratedRequestIdHasTheGeneratedForm) {
  auto id = RequestId::generate();
  const std::string& s = id.as_str();
  // 40 is the 4-character prefix plus the 36 characters of a UUID in text form, so UUID positions
  // are shifted by 4: the hyphens at 8, 13, 18 and 23 land at 12, 17, 22 and 27, and the version
  // digit at 14 lands at 18.
  ASSERT_EQ(s.size(), 40u);
  EXPECT_EQ(s.substr(0, 4), "qbr_");
  EXPECT_EQ(s[18], '7');  // first digit of the UUID's third group
  for (std::size_t i : {12u, 17u, 22u, 27u}) EXPECT_EQ(s[i], '-') << i;
  EXPECT_TRUE(check_id(s).has_value());
  for (char c : s) EXPECT_FALSE(c >= 'A' && c <= 'Z') << s;
  // The variant bits: the first digit of the fourth group is 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(s[23]), std::string_view::npos) << s;

  auto approval = ApprovalId::generate();
  EXPECT_EQ(approval.as_str().substr(0, 4), "qba_");
  EXPECT_EQ(make_generated_id(kConsumptionIdPrefix).substr(0, 4), "qbc_");
}

TEST(IdsTest, GeneratedIdsSortInCreationOrder) {
  // Thousands of ids come out within the same few milliseconds: the counter keeps them ordered.
  std::string prev = RequestId::generate().as_str();
  for (int i = 0; i < 5000; ++i) {
    std::string next = RequestId::generate().as_str();
    // Text order can stand for creation order because the ids have one length and lower-case hex
    // digits, where '0' to '9' sort before 'a' to 'f'. The strict comparison also refuses a
    // repeated id.
    ASSERT_LT(prev, next);
    prev = std::move(next);
  }
}

TEST(IdsTest, GeneratedIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, so the outer vector does not reallocate and each thread
  // appends to its own slot without a lock.
  std::vector<std::vector<std::string>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) out[t].push_back(RequestId::generate().as_str());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::string> all;
  for (const auto& v : out) {
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);  // per-thread order
    all.insert(v.begin(), v.end());
  }
  // A repeated id would collapse in the set and leave fewer than 4 * 2000 = 8000 entries.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(IdsTest, CapIdFromToml) {
  struct Case {
    std::string doc;
    std::string want_id;     // empty: an error is expected
    std::string want_error;  // substring of the error
  };
  const std::vector<Case> cases = {
      {"id = \"daily_cap\"", "daily_cap", ""},
      {"id = \"daily cap\"", "", "id contains invalid characters; allowed: a-z A-Z 0-9 _ -"},
      {"id = \"\"", "", "id must be non-empty"},
      {"id = 5", "", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = parse_toml(c.doc);
    ASSERT_TRUE(doc) << doc.error().to_string();
    auto id = read_toml_value<CapId>(*doc->get("id"), "caps[0].id");
    if (c.want_id.empty()) {
      ASSERT_FALSE(id);
      // Matched as a substring, which leaves open what to_string() puts around the message; the
      // key, in contrast, must be exactly the path handed to the reader.
      EXPECT_NE(id.error().to_string().find(c.want_error), std::string::npos)
          << id.error().to_string();
      EXPECT_EQ(id.error().key, "caps[0].id");
    } else {
      ASSERT_TRUE(id) << id.error().to_string();
      EXPECT_EQ(id->as_str(), c.want_id);
    }
  }
}

TEST(IdsTest, CapIdFromJson) {
  auto good = read_json_value<CapId>(nlohmann::json("key_abc"), "cap_id");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->as_str(), "key_abc");

  auto spaced = read_json_value<CapId>(nlohmann::json("a b"), "cap_id");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().to_string(),
            "cap_id: id contains invalid characters; allowed: a-z A-Z 0-9 _ -");

  auto number = read_json_value<CapId>(nlohmann::json(3), "cap_id");
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message.find("invalid type"), std::string::npos);
}

}  // namespace
}  // namespace quillbeck::core
