/*
 * Checks that the audit enumerations and their texts agree in both directions, and that an
 * AuditEvent can be built from a few fields. expect_round_trip takes one table per enumeration and
 * sends each row through to_string, the parser, JSON writing and the JSON reader. The later tests
 * feed wrong spellings and wrong types to the JSON and TOML readers and look at the error they
 * return, including the path the caller passed in.
 */
#include "core/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbeck::core {
namespace {

// Rows must be listed in declaration order and cover the whole enumeration, since the position of
// a row is compared with the enumerator's number.
template <class E>
void expect_round_trip(std::initializer_list<std::pair<E, std::string_view>> rows) {
  std::size_t i = 0;
  for (auto [value, text] : rows) {
    SCOPED_TRACE(std::string(text));
    // enum_to_text uses the number as an index into kTexts, so a reordered enumerator would
    // silently take another one's text.
    EXPECT_EQ(static_cast<std::size_t>(value), i++);  // declaration order
    EXPECT_EQ(to_string(value), text);
    EXPECT_EQ(enum_from_text<E>(text), value);
    EXPECT_EQ(nlohmann::json(value).dump(), "\"" + std::string(text) + "\"");
    EXPECT_EQ(nlohmann::ordered_json(value).dump(), "\"" + std::string(text) + "\"");
    auto read = read_json_value<E>(nlohmann::json(std::string(text)), "v");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, value);
  }
  // Catches a text added to the table without a row here; the loop alone would not notice it.
  EXPECT_EQ(EnumTexts<E>::kTexts.size(), rows.size());
}

TEST(EventEnumsTest, TextsInDeclarationOrder) {
  expect_round_trip<Action>({{Action::kAlert, "alert"},
                             {Action::kBlock, "block"},
                             {Action::kRequireApproval, "require_approval"}});
  expect_round_trip<Source>({{Source::kProxy, "proxy"},
                             {Source::kSdkPython, "sdk_python"},
                             {Source::kSdkTs, "sdk_ts"},
                             {Source::kLangchain, "langchain"},
                             {Source::kMcp, "mcp"}});
  expect_round_trip<Outcome>({{Outcome::kSuccess, "success"},
                              {Outcome::kClientCancelled, "client_cancelled"},
                              {Outcome::kUpstreamError, "upstream_error"},
                              {Outcome::kUpstreamUnreachable, "upstream_unreachable"},
                              {Outcome::kKillSwitched, "kill_switched"},
                              {Outcome::kPolicyCheckSkipped, "policy_check_skipped"},
                              {Outcome::kPolicyUnavailable, "policy_unavailable"},
                              {Outcome::kCapBlocked, "cap_blocked"},
                              {Outcome::kApprovalGranted, "approval_granted"},
                              {Outcome::kApprovalDenied, "approval_denied"},
                              {Outcome::kApprovalTimeout, "approval_timeout"}});
}

TEST(EventEnumsTest, ReadersAcceptOnlyTheExactTexts) {
  EXPECT_EQ(parse_outcome("approval_timeout"), Outcome::kApprovalTimeout);
  // Near misses in case, surrounding blanks and separator, plus the empty text: the match is on
  // the exact bytes, with no trimming or folding.
  for (std::string_view bad : {"Success", "SUCCESS", " success", "success ", "", "approval-timeout"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(parse_outcome(bad));
    auto r = read_json_value<Outcome>(nlohmann::json(std::string(bad)), "outcome");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, "outcome");
  }
  auto r = read_json_value<Action>(nlohmann::json("Block"), "action");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unknown value `Block`, expected one of `alert`, `block`, `require_approval`");
  // 1 is the number behind kSdkPython, yet it is refused as a wrong type: enumerators are read by
  // text, not by number.
  auto wrong_type = read_json_value<Source>(nlohmann::json(1), "source");
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().message.find("invalid type"), std::string::npos);
}

TEST(EventEnumsTest, ActionFromToml) {
  struct Case {
    std::string doc;
    std::optional<Action> want;
  };
  // The last two rows fail for different reasons, "Alert" as an unknown text and true as a
  // non-string, but both errors must carry the key path.
  const std::vector<Case> cases = {
      {"action = \"require_approval\"", Action::kRequireApproval},
      {"action = \"alert\"", Action::kAlert},
      {"action = \"Alert\"", std::nullopt},
      {"action = true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = parse_toml(c.doc);
    ASSERT_TRUE(doc);
    // The path is only a label for the error, so it need not match where the node sits in this
    // small document.
    auto a = read_toml_value<Action>(*doc->get("action"), "caps[0].action");
    if (c.want) {
      ASSERT_TRUE(a) << a.error().to_string();
      EXPECT_EQ(*a, *c.want);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().key, "caps[0].action");
    }
  }
}

TEST(AuditEventTest, BuildsWithDefaultsForOptionalFields) {
  // Designated initialisers must follow the member order of AuditEvent; members left out take
  // their default initialisers or stay empty.
  AuditEvent e{
      .request_id = RequestId::generate(),
      .ts = now_utc(),
      .agent_id = AgentId::parse("agent-1").value(),
      .provider = "anthropic",
      .estimated_cost_cents = 12,
      .decision = "allowed",
  };
  EXPECT_EQ(e.source, Source::kProxy);
  EXPECT_EQ(e.outcome, Outcome::kSuccess);
  EXPECT_FALSE(e.peer);
  EXPECT_FALSE(e.team_id);
  AuditEvent moved = std::move(e);
  EXPECT_EQ(moved.provider, "anthropic");

  // How the writer stores the list and map columns.
  moved.binding_caps = {CapId::parse("rl_1").value(), CapId::parse("daily").value()};
  moved.tags = {{"team", "red"}, {"env", "prod"}};
  // The list keeps its own order, whereas the tags below come out sorted by key, env before team,
  // although team was given first.
  EXPECT_EQ(nlohmann::json(moved.binding_caps).dump(), R"(["rl_1","daily"])");
  EXPECT_EQ(nlohmann::json(moved.tags).dump(), R"({"env":"prod","team":"red"})");
  EXPECT_EQ(fmt::format("{} {}", moved.source, Outcome::kApprovalTimeout), "proxy approval_timeout");
}

}  // namespace
}  // namespace quillbeck::core
