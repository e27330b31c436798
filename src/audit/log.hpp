#pragma once
// Log targets of the audit store.
#include "core/log.hpp"

namespace quillbeck::audit {

inline constexpr const char* kWriterTarget = "quillbeck_audit::writer";

}  // namespace quillbeck::audit
