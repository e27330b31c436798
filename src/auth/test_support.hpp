#pragma once
// Helpers shared by the auth tests: run an awaitable to completion, and a fixed clock start.
#include <chrono>

#include "core/time.hpp"
#include "store/test_support.hpp"

namespace quillbeck::auth::testing {

using store::testing::sync;

// 2026-03-01T12:00:00Z.
inline core::UtcTime t0() { return core::from_unix_seconds(1772366400); }

}  // namespace quillbeck::auth::testing
