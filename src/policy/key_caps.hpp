#pragma once
// Key budgets as caps: every virtual key with a budget is judged by the engine as one more cap,
// "key_" followed by the key id, that selects exactly the requests made with that key.
#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "policy/types.hpp"

namespace quillbeck::policy {

// Checks, in this order, the period text, the action text ("alert", "block",
// "require_approval", exactly), that the limit is above 0 and that "key_" + key_id is a valid cap
// id; the first failure is the error. The cap is rolling, scoped to the key, without alert
// channels or team.
[[nodiscard]] core::Result<Cap, PolicyError> key_budget_cap(std::string_view key_id,
                                                            std::string_view period,
                                                            std::int64_t limit_cents,
                                                            std::string_view action);

}  // namespace quillbeck::policy
