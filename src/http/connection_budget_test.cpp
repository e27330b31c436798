// The process-wide connection budget: shares, reserves and the wake-ups of listeners waiting
// for room.
#include "http/connection_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillbeck::http {
namespace {

// Takes until refused; returns how many were taken.
std::size_t take_all(ConnectionBudget::Share& s) {
  std::size_t n = 0;
  while (n < 100000 && s.try_take()) ++n;
  return n;
}

void run(std::vector<std::function<void()>> wakes) {
  for (auto& w : wakes) w();
}

TEST(ConnectionBudget, EachListenerKeepsAReserveTheOthersCannotTake) {
  struct Case {
    std::size_t total;
    std::size_t listeners;
    std::size_t reserve;  // what each of the others keeps while it holds nothing
  };
  const std::vector<Case> cases = {
      {40, 2, 10},     // half of an even part
      {192, 5, 19},    //
      {10000, 3, 32},  // at most kMaxReserve
      {3, 5, 0},       // too small to keep any
  };
  for (const auto& c : cases) {
    auto budget = ConnectionBudget::make(c.total);
    std::vector<std::unique_ptr<ConnectionBudget::Share>> shares;
    for (std::size_t i = 0; i < c.listeners; ++i) shares.push_back(budget->join([] {}));
    const std::size_t flood = take_all(*shares[0]);
    const std::size_t kept = (c.listeners - 1) * c.reserve;
    EXPECT_EQ(flood, c.total > kept ? c.total - kept : 0) << c.total << "/" << c.listeners;
    // Every other listener still gets its reserve, and the sum never passes the total.
    for (std::size_t i = 1; i < c.listeners; ++i) {
      std::size_t got = 0;
      while (got < c.reserve && shares[i]->try_take()) ++got;
      EXPECT_EQ(got, c.reserve) << i;
    }
    EXPECT_LE(budget->held(), c.total) << c.total << "/" << c.listeners;
  }
}

TEST(ConnectionBudget, GivingBackWakesTheListenersWaitingForRoom) {
  auto budget = ConnectionBudget::make(4);
  int woken_a = 0, woken_b = 0;
  auto a = budget->join([&] { ++woken_a; });
  auto b = budget->join([&] { ++woken_b; });
  // Reserve 1 each: a may hold 3 while b holds nothing.
  EXPECT_EQ(take_all(*a), 3u);
  ASSERT_TRUE(b->try_take());
  EXPECT_FALSE(b->try_take());  // a holds 3, b its 1: full
  run(a->give_back());
  EXPECT_EQ(woken_b, 1);
  EXPECT_EQ(woken_a, 1);  // a was refused once too
  run(a->give_back());
  EXPECT_EQ(woken_b, 1);  // woken once per refusal
  EXPECT_TRUE(b->try_take());
  EXPECT_EQ(b->held(), 2u);
  // A listener that goes away gives back what it holds.
  EXPECT_EQ(budget->held(), 3u);
  a.reset();
  EXPECT_EQ(budget->held(), 2u);
  EXPECT_EQ(take_all(*b), 2u);
  EXPECT_EQ(b->give_back().size(), 1u);  // b itself, refused last
}

}  // namespace
}  // namespace quillbeck::http
