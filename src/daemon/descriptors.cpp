/*
 * Raises the soft open-file limit as far as the hard one allows and computes how many connections
 * may share it. The limit is kept by the kernel, not here, so open_file_limit asks again on each
 * call and sees what raise_open_file_limit achieved.
 */
#include "daemon/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace quillbeck::daemon::descriptors {

namespace {

// The kernel's ceiling for one process's descriptors (fs.nr_open), or 1 Mi when unreadable.
std::uint64_t kernel_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t n = 0;
  if (in >> n && n > 0) return n;
  return 1024 * 1024;
}

}  // namespace

LimitChange raise_open_file_limit() {
  LimitChange change;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    change.error = std::strerror(errno);
    return change;
  }
  // Both start at the limit found, so the early returns below still report the one in force.
  change.before = change.after = lim.rlim_cur;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) target = static_cast<rlim_t>(kernel_ceiling());
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return change;
  lim.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    change.error = std::strerror(errno);
    return change;
  }
  change.after = target;
  return change;
}

std::uint64_t open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return kernel_ceiling();
  return lim.rlim_cur;
}

std::size_t connection_budget_for(std::uint64_t limit) {
  const std::uint64_t left = limit > kFixedReserve ? limit - kFixedReserve : 0;
  // Divides before multiplying so that a huge limit cannot overflow; the second term recovers the
  // remainder's share. A limit of 70 leaves 6, giving 3 + 1 = 4, which the minimum lifts to 8.
  const std::uint64_t budget = left / 4 * 3 + left % 4 * 3 / 4;
  return static_cast<std::size_t>(std::max<std::uint64_t>(budget, kLeastBudget));
}

}  // namespace quillbeck::daemon::descriptors
