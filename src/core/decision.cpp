/*
 * Builds policy decisions and reads them back as text or as a list of caps. The builders edit the
 * lists inside the held variant and move the whole decision out, so calls can be chained. Approval
 * can replace an Allow but not a Block, whatever the order of the calls.
 */
#include "core/decision.hpp"

#include <algorithm>

#include "core/saturating.hpp"

namespace quillbeck::core {
namespace {

// A repeated cap keeps its first position. The scan is linear.
void add_unique(std::vector<CapId>& list, CapId cap) {
  if (std::find(list.begin(), list.end(), cap) == list.end()) list.push_back(std::move(cap));
}

}  // namespace

PolicyDecision PolicyDecision::blocked(CapId cap_id, std::int64_t projected_cents,
                                       std::int64_t limit_cents) {
  // The values are positional and must follow the order of Block's members; the two empty braces
  // are its cap lists.
  return Block{std::move(cap_id), {}, {}, projected_cents, limit_cents};
}

std::vector<CapId>& PolicyDecision::alert_caps_mut() noexcept {
  // The explicit reference return type is needed: a deduced one would yield a copy of the list.
  return std::visit([](auto& v) -> std::vector<CapId>& { return v.alert_caps; }, v_);
}
std::vector<CapId>& PolicyDecision::approaching_caps_mut() noexcept {
  return std::visit([](auto& v) -> std::vector<CapId>& { return v.approaching_caps; }, v_);
}
const std::vector<CapId>& PolicyDecision::alert_caps() const noexcept {
  return std::visit([](const auto& v) -> const std::vector<CapId>& { return v.alert_caps; }, v_);
}
const std::vector<CapId>& PolicyDecision::approaching_caps() const noexcept {
  return std::visit(
      [](const auto& v) -> const std::vector<CapId>& { return v.approaching_caps; }, v_);
}

PolicyDecision PolicyDecision::with_alert(CapId cap) && {
  add_unique(alert_caps_mut(), std::move(cap));
  return std::move(*this);
}

PolicyDecision PolicyDecision::with_approaching(CapId cap) && {
  add_unique(approaching_caps_mut(), std::move(cap));
  return std::move(*this);
}

PolicyDecision PolicyDecision::with_approval_required(CapId cap) && {
  if (auto* a = std::get_if<Allow>(&v_)) {
    RequireApproval r;
    r.caps.push_back(std::move(cap));
    // Both lists move across, so alerts recorded earlier survive the change of variant.
    r.alert_caps = std::move(a->alert_caps);
    r.approaching_caps = std::move(a->approaching_caps);
    return PolicyDecision(std::move(r));
  }
  if (auto* r = std::get_if<RequireApproval>(&v_)) add_unique(r->caps, std::move(cap));
  return std::move(*this);  // a Block outranks an approval requirement
}

bool crosses_approaching(std::int64_t current, std::int64_t request,
                         std::int64_t limit) noexcept {
  if (limit <= 0) return false;
  // Scaling both sides avoids a rounding division. With limit 1000 the threshold is 80000: current
  // 799 plus request 1 reaches it, while current 800 was already there and returns false.
  const std::int64_t threshold = sat_mul(limit, 80);
  if (sat_mul(current, 100) >= threshold) return false;
  return sat_mul(sat_add(current, request), 100) >= threshold;
}

std::string_view decision_str(const PolicyDecision& d) noexcept {
  // The variant is tested before the lists, since a Block or RequireApproval can carry alert caps
  // too.
  if (d.is_require_approval()) return decision_text::kApprovalRequired;
  if (d.is_block()) return decision_text::kBlocked;
  if (!d.alert_caps().empty()) return decision_text::kAllowedWithAlert;
  if (!d.approaching_caps().empty()) return decision_text::kAllowedApproaching;
  return decision_text::kAllowed;
}

std::vector<CapId> collect_binding_caps(const PolicyDecision& d) {
  if (const auto* r = d.require_approval()) return r->caps;
  if (const auto* b = d.block()) return {b->cap_id};
  return d.alert_caps();
}

}  // namespace quillbeck::core
