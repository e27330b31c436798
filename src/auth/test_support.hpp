#pragma once
// Helpers shared by the auth tests: run an awaitable to completion, and a fixed clock start.
#include <chrono>

#include "audit/test_support.hpp"
#include "core/time.hpp"

namespace quillbeck::auth::testing {

using audit::testing::sync;

// 2026-03-01T12:00:00Z.
inline core::UtcTime t0() { return core::from_unix_seconds(1772366400); }

}  // namespace quillbeck::auth::testing
