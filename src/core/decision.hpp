#pragma once
// The policy engine's answer to a spend request, and the decision texts the audit table stores.
//
// Cap lists keep insertion order and hold no duplicates. Plain values: built by one task, then
// moved or copied; nothing here is shared.
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ids.hpp"

namespace quillbeck::core {

class PolicyDecision {
 public:
  // The request may go on. alert_caps would be exceeded but only alert; approaching_caps are
  // brought from below 80% of their limit to 80% or more.
  struct Allow {
    std::vector<CapId> alert_caps;
    std::vector<CapId> approaching_caps;
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  // A require_approval cap would be exceeded; caps names every such cap (at least one).
  struct RequireApproval {
    std::vector<CapId> caps;
    std::vector<CapId> alert_caps;
    std::vector<CapId> approaching_caps;
    friend bool operator==(const RequireApproval&, const RequireApproval&) = default;
  };
  // A block cap would be exceeded: projected_cents is the cap's window spend plus the request's
  // estimate, limit_cents the cap's limit.
  struct Block {
    CapId cap_id;
    std::vector<CapId> alert_caps;
    std::vector<CapId> approaching_caps;
    std::int64_t projected_cents = 0;
    std::int64_t limit_cents = 0;
    friend bool operator==(const Block&, const Block&) = default;
  };
  using Variant = std::variant<Allow, RequireApproval, Block>;

  PolicyDecision() = default;  // Allow with both lists empty
  PolicyDecision(Allow a) : v_(std::move(a)) {}             // NOLINT: implicit by design
  PolicyDecision(RequireApproval r) : v_(std::move(r)) {}   // NOLINT
  PolicyDecision(Block b) : v_(std::move(b)) {}             // NOLINT

  // A Block with empty alert and approaching lists.
  static PolicyDecision blocked(CapId cap_id, std::int64_t projected_cents,
                                std::int64_t limit_cents);

  // Builders: each returns the new decision. with_alert / with_approaching append the cap to the
  // list of whichever variant unless an equal id is there. with_approval_required turns Allow
  // into RequireApproval (caps = {cap}, lists kept), appends to a RequireApproval, and leaves a
  // Block unchanged.
  [[nodiscard]] PolicyDecision with_alert(CapId cap) &&;
  [[nodiscard]] PolicyDecision with_alert(CapId cap) const& { return PolicyDecision(*this).with_alert(std::move(cap)); }
  [[nodiscard]] PolicyDecision with_approaching(CapId cap) &&;
  [[nodiscard]] PolicyDecision with_approaching(CapId cap) const& {
    return PolicyDecision(*this).with_approaching(std::move(cap));
  }
  [[nodiscard]] PolicyDecision with_approval_required(CapId cap) &&;
  [[nodiscard]] PolicyDecision with_approval_required(CapId cap) const& {
    return PolicyDecision(*this).with_approval_required(std::move(cap));
  }

  bool is_allow() const noexcept { return std::holds_alternative<Allow>(v_); }
  bool is_require_approval() const noexcept { return std::holds_alternative<RequireApproval>(v_); }
  bool is_block() const noexcept { return std::holds_alternative<Block>(v_); }
  const Allow* allow() const noexcept { return std::get_if<Allow>(&v_); }
  const RequireApproval* require_approval() const noexcept {
    return std::get_if<RequireApproval>(&v_);
  }
  const Block* block() const noexcept { return std::get_if<Block>(&v_); }

  // The lists every variant carries.
  const std::vector<CapId>& alert_caps() const noexcept;
  const std::vector<CapId>& approaching_caps() const noexcept;

  const Variant& variant() const noexcept { return v_; }

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;

 private:
  std::vector<CapId>& alert_caps_mut() noexcept;
  std::vector<CapId>& approaching_caps_mut() noexcept;

  Variant v_;
};

// Whether a request takes a cap's window from below 80% of the limit to 80% or more:
// limit > 0, current*100 < limit*80 and (current+request)*100 >= limit*80, with every sum and
// product saturating at the bounds of int64.
bool crosses_approaching(std::int64_t current_cents, std::int64_t request_cents,
                         std::int64_t limit_cents) noexcept;

// The decision texts of the audit table's decision column.
namespace decision_text {
inline constexpr std::string_view kApprovalRequired = "approval_required";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kAllowedWithAlert = "allowed_with_alert";
inline constexpr std::string_view kAllowedApproaching = "allowed_approaching";
inline constexpr std::string_view kAllowed = "allowed";
// Written by the provider proxy for its own paths, outside any PolicyDecision.
inline constexpr std::string_view kKillSwitched = "kill_switched";
inline constexpr std::string_view kCacheHit = "cache_hit";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kApprovalConsumed = "approval_consumed";
inline constexpr std::string_view kApprovalGranted = "approval_granted";
inline constexpr std::string_view kApprovalDenied = "approval_denied";
inline constexpr std::string_view kApprovalTimeout = "approval_timeout";
inline constexpr std::string_view kClientCancelled = "client_cancelled";
}  // namespace decision_text

// RequireApproval -> "approval_required"; Block -> "blocked"; Allow with an alert cap ->
// "allowed_with_alert"; Allow with only approaching caps -> "allowed_approaching"; else
// "allowed".
std::string_view decision_str(const PolicyDecision& d) noexcept;

// The caps that bound the decision: RequireApproval its caps, Block its cap_id, Allow its
// alert caps. Approaching caps never bind.
std::vector<CapId> collect_binding_caps(const PolicyDecision& d);

}  // namespace quillbeck::core
