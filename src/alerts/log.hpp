#pragma once
// Log targets of the alerts component.
#include "core/log.hpp"

namespace quillbeck::alerts {

inline constexpr const char* kDispatcherTarget = "quillbeck_alerts::dispatcher";

}  // namespace quillbeck::alerts
