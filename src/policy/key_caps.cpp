/*
 * Turns a key's budget texts into a cap, returning at the first check that fails, so the cap is
 * built after all its parts have passed.
 */
#include "policy/key_caps.hpp"

#include <string>

namespace quillbeck::policy {

core::Result<Cap, PolicyError> key_budget_cap(std::string_view key_id, std::string_view period,
                                              std::int64_t limit_cents, std::string_view action) {
  auto secs = Period::parse(period);
  if (!secs) return core::Err(std::move(secs).error());
  auto act = core::parse_action(action);
  if (!act) return core::Err(PolicyError::invalid_action(action));
  if (limit_cents <= 0) return core::Err(PolicyError::invalid_limit(limit_cents));
  // Key id k1 gives the cap id key_k1, while the scope set below holds the bare k1.
  auto id = core::CapId::parse("key_" + std::string(key_id));
  if (!id) return core::Err(PolicyError::invalid_key_id(key_id));
  Cap cap{.id = std::move(*id), .period_secs = *secs, .limit_cents = limit_cents, .action = *act};
  cap.scope.key_id = std::string(key_id);
  return cap;
}

}  // namespace quillbeck::policy
