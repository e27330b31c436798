#pragma once
// The process's open-file limit and the connection budget drawn from it.
//
// Every connection a listener accepts takes a descriptor, and so do the database, upstream
// connections, watched and written files. The daemon raises its soft limit to the hard one at
// start, then lets its listeners hold together no more connections than the budget, which keeps
// a reserve of the limit for everything else; so no flood of connections can leave the rest of
// the process without descriptors.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillbeck::daemon::descriptors {

inline constexpr const char* kLogTarget = "quillbeck_daemon::descriptors";

struct LimitChange {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit in force now
  std::string error;         // why raising failed; empty when it did not
};

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's per-process maximum when the
// hard limit is unlimited). Affects the whole process; call once, at start.
LimitChange raise_open_file_limit();

// The soft RLIMIT_NOFILE in force.
std::uint64_t open_file_limit();

// The descriptors kept out of the connection budget whatever the limit: the database's files,
// log and watched files, the runtime's own (epoll, timers, wake-ups) and kept upstream connections.
inline constexpr std::uint64_t kFixedReserve = 64;
// The least budget, for limits too small to leave much.
inline constexpr std::size_t kLeastBudget = 8;

// The connection budget for an open-file limit: three quarters of what the fixed reserve leaves,
// so that the connections in flight can each have an upstream connection or a file open
// besides. At least kLeastBudget.
std::size_t connection_budget_for(std::uint64_t limit);

}  // namespace quillbeck::daemon::descriptors
