/*
 * Checks how a policy verdict is built up and read back. A PolicyDecision starts as allow or as
 * blocked, builders add cap ids to it, and decision_str and collect_binding_caps reduce it to one
 * text and one list of caps. Asking for approval turns an allow into an approval but leaves a
 * block as it is. The last test covers crosses_approaching, a separate integer check for a request
 * that lifts spending to 80% of a limit.
 */
#include "core/decision.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quillbeck::core {
namespace {

// For literals that satisfy the identifier rule, since the parse result is unwrapped without a
// check.
CapId cap(std::string_view s) { return CapId::parse(s).value(); }
std::vector<CapId> caps(std::initializer_list<std::string_view> ids) {
  std::vector<CapId> out;
  for (auto s : ids) out.push_back(cap(s));
  return out;
}

TEST(DecisionTest, DefaultIsAllowWithEmptyLists) {
  PolicyDecision d;
  ASSERT_TRUE(d.is_allow());
  EXPECT_TRUE(d.alert_caps().empty());
  EXPECT_TRUE(d.approaching_caps().empty());
  EXPECT_EQ(decision_str(d), "allowed");
  EXPECT_TRUE(collect_binding_caps(d).empty());
}

TEST(DecisionTest, WithAlertAndApproachingKeepCallOrderWithoutDuplicates) {
  auto d = PolicyDecision()
               .with_alert(cap("b"))
               .with_alert(cap("a"))
               .with_alert(cap("b"))
               .with_approaching(cap("c"))
               .with_approaching(cap("c"));
  // The second "b" neither adds an entry nor moves the first one, so b, a, b ends as b, a.
  EXPECT_EQ(d.alert_caps(), caps({"b", "a"}));
  EXPECT_EQ(d.approaching_caps(), caps({"c"}));
  EXPECT_TRUE(d.is_allow());
}

TEST(DecisionTest, WithApprovalRequired) {
  // Allow -> RequireApproval with only the new cap; its lists are kept.
  auto allow = PolicyDecision().with_alert(cap("alert1")).with_approaching(cap("near1"));
  auto ra = allow.with_approval_required(cap("appr1"));
  ASSERT_TRUE(ra.is_require_approval());
  EXPECT_EQ(ra.require_approval()->caps, caps({"appr1"}));
  EXPECT_EQ(ra.alert_caps(), caps({"alert1"}));
  EXPECT_EQ(ra.approaching_caps(), caps({"near1"}));
  EXPECT_TRUE(allow.is_allow());  // the const& builder left the original alone

  // RequireApproval: appended unless present.
  ra = std::move(ra).with_approval_required(cap("appr2")).with_approval_required(cap("appr1"));
  // appr1 was already listed, so naming it again after appr2 leaves it in first place.
  EXPECT_EQ(ra.require_approval()->caps, caps({"appr1", "appr2"}));

  // Block: unchanged.
  auto block = PolicyDecision::blocked(cap("hard"), 150, 100).with_alert(cap("hard"));
  EXPECT_EQ(block.with_approval_required(cap("appr1")), block);
}

TEST(DecisionTest, BuildersWorkOnBlock) {
  auto b = PolicyDecision::blocked(cap("hard"), 150, 100);
  ASSERT_TRUE(b.is_block());
  // The blocking cap is held in the block data; it enters the alert list once with_alert puts it
  // there.
  EXPECT_TRUE(b.alert_caps().empty());
  b = std::move(b).with_alert(cap("hard")).with_approaching(cap("hard"));
  ASSERT_TRUE(b.is_block());
  EXPECT_EQ(b.block()->cap_id, cap("hard"));
  EXPECT_EQ(b.block()->projected_cents, 150);
  EXPECT_EQ(b.block()->limit_cents, 100);
  EXPECT_EQ(b.alert_caps(), caps({"hard"}));
  EXPECT_EQ(b.approaching_caps(), caps({"hard"}));
}

TEST(DecisionTest, DecisionTextAndBindingCaps) {
  struct Case {
    const char* name;
    PolicyDecision d;
    std::string_view text;
    std::vector<CapId> binding;
  };
  // Rows that fill several lists fix the precedence: an alert outranks an approaching cap, and
  // approval or block outranks an alert. The binding caps come from the winning level: alert a
  // with approvals r1 and r2 gives r1, r2, while an approaching cap alone gives an empty list.
  const std::vector<Case> cases = {
      {"allow", PolicyDecision(), "allowed", {}},
      {"approaching only", PolicyDecision().with_approaching(cap("n")), "allowed_approaching", {}},
      {"alert and approaching",
       PolicyDecision().with_alert(cap("a")).with_approaching(cap("n")),
       "allowed_with_alert",
       caps({"a"})},
      {"require approval",
       PolicyDecision()
           .with_alert(cap("a"))
           .with_approval_required(cap("r1"))
           .with_approval_required(cap("r2")),
       "approval_required",
       caps({"r1", "r2"})},
      {"block with alerts",
       PolicyDecision::blocked(cap("kill_switch"), 10, 0).with_alert(cap("a")).with_alert(cap("b")),
       "blocked",
       caps({"kill_switch"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decision_str(c.d), c.text);
    EXPECT_EQ(collect_binding_caps(c.d), c.binding);
  }
}

TEST(DecisionTest, CrossesApproaching) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t current, request, limit;
    bool want;
  };
  // A row is true when spending was below 80% of the limit before the request and reaches it with
  // the request. For limit 100 the threshold is 100*80 = 8000: 79 gives 7900, still below, and 79
  // + 1 gives 8000, which counts as reached. A zero request cannot cross, because before and after
  // are equal.
  const std::vector<Case> cases = {
      {0, 80, 100, true},
      {80, 10, 100, false},  // already at 80%
      {79, 1, 100, true},
      {79, 0, 100, false},
      {0, 79, 100, false},
      {0, 1000, 0, false},   // no limit
      {0, 1000, -5, false},
      {-50, 130, 100, true},
      // Near the bounds every product saturates instead of overflowing.
      {0, kMax, kMax, true},           // (0 + max)*100 saturates >= max*80 (saturated)
      {kMax, kMax, kMax, false},       // before: saturated == threshold, not below
      {kMax / 100, 0, kMax, false},    // stays just below the saturated threshold
      {kMin, kMax, 100, false},        // (min + max) = -1 -> still below 80
      {kMin, 0, kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.current << " + " << c.request << " / " << c.limit);
    EXPECT_EQ(crosses_approaching(c.current, c.request, c.limit), c.want);
  }
}

}  // namespace
}  // namespace quillbeck::core
