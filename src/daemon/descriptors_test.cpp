/*
 * Checks the budget arithmetic on fixed limits, then raises the real limit of the test process,
 * which is put back at the end.
 */
#include "daemon/descriptors.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quillbeck::daemon::descriptors {
namespace {

TEST(Descriptors, BudgetKeepsAReserveBelowTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t budget;
  };
  // The first three leave 0, 0 and 6 descriptors, so the minimum applies. For 256, 192 are left
  // and three quarters of that is 144.
  const Case cases[] = {
      {0, kLeastBudget},  {64, kLeastBudget}, {70, kLeastBudget},
      {256, 144},         {1024, 720},        {1048576, 786384},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_budget_for(c.limit), c.budget) << c.limit;
}

// The soft limit goes up to the hard one; a second call changes nothing.
TEST(Descriptors, SoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With an unlimited hard limit the target would be the kernel's ceiling, not rlim_max; below 256
  // there is little or no room above the 128 set next.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 256) {
    GTEST_SKIP() << "hard limit " << saved.rlim_max;
  }
  rlimit lowered = saved;
  lowered.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto change = raise_open_file_limit();
  EXPECT_TRUE(change.error.empty()) << change.error;
  EXPECT_EQ(change.before, 128u);
  EXPECT_EQ(change.after, saved.rlim_max);
  EXPECT_EQ(open_file_limit(), saved.rlim_max);
  const auto again = raise_open_file_limit();
  EXPECT_EQ(again.before, again.after);

  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace quillbeck::daemon::descriptors
