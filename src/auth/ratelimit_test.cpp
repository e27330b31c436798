#include "auth/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillbeck::auth::ratelimit {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// A monotonic clock the test moves by hand.
struct FakeNow {
  std::atomic<RateLimiter::Clock::rep> ticks{0};
  RateLimiter::Now fn() {
    return [this] {
      return RateLimiter::Clock::time_point(RateLimiter::Clock::duration(ticks.load()));
    };
  }
  void advance(RateLimiter::Clock::duration d) { ticks += d.count(); }
};

const auto kA = make_address("203.0.113.7");
const auto kB = make_address("2001:db8::1");

TEST(RateLimiterTest, SlidingWindowOfFailures) {
  FakeNow now;
  RateLimiter rl(5, 900, now.fn());
  EXPECT_TRUE(rl.check(kA));  // fresh address
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(rl.check(kA)) << i;
    rl.record_failure(kA);
    now.advance(10s);  // failures at 0, 10, 20, 30, 40 s
  }
  EXPECT_FALSE(rl.check(kA));
  EXPECT_FALSE(rl.begin(kA).has_value());
  now.advance(849s);  // 899 s after the first failure
  EXPECT_FALSE(rl.check(kA));
  now.advance(1s);  // 900 s: the first has aged out
  EXPECT_TRUE(rl.check(kA));
  rl.record_failure(kA);
  EXPECT_FALSE(rl.check(kA));
  now.advance(10s);  // the second ages out
  EXPECT_TRUE(rl.check(kA));
}

TEST(RateLimiterTest, EdgesOfTheSettings) {
  struct Case {
    std::uint64_t max;
    std::uint64_t window;
    int failures;
    bool allowed;
  };
  for (const Case c :
       {Case{0, 900, 0, false}, Case{1, 900, 0, true}, Case{1, 900, 1, false},
        Case{5, 0, 100, true}, Case{5, ~std::uint64_t{0}, 5, false}, Case{5, 900, 4, true}}) {
    FakeNow now;
    RateLimiter rl(c.max, c.window, now.fn());
    for (int i = 0; i < c.failures; ++i) rl.record_failure(kA);
    EXPECT_EQ(rl.check(kA), c.allowed) << c.max << "/" << c.window << "/" << c.failures;
    EXPECT_EQ(rl.begin(kA).has_value(), c.allowed);
  }
}

TEST(RateLimiterTest, AddressesAreKeptApart) {
  FakeNow now;
  RateLimiter rl(2, 900, now.fn());
  rl.record_failure(kA);
  rl.record_failure(kA);
  EXPECT_FALSE(rl.check(kA));
  EXPECT_TRUE(rl.check(kB));
  EXPECT_TRUE(rl.check(make_address("203.0.113.8")));
  // The IPv4-mapped IPv6 form is a different address.
  EXPECT_TRUE(rl.check(make_address("::ffff:203.0.113.7")));
}

TEST(RateLimiterTest, ReservedAttemptsCountWhileInFlight) {
  FakeNow now;
  RateLimiter rl(3, 900, now.fn());
  auto a1 = rl.begin(kA);
  auto a2 = rl.begin(kA);
  auto a3 = rl.begin(kA);
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_FALSE(rl.begin(kA).has_value());  // three in flight: no fourth guess
  EXPECT_FALSE(rl.check(kA));
  EXPECT_TRUE(rl.begin(kB).has_value());

  a1->release();  // a success records nothing and frees its place
  EXPECT_TRUE(rl.check(kA));
  a2->fail();
  a2->fail();  // settling twice counts once
  auto a4 = rl.begin(kA);
  ASSERT_TRUE(a4);
  EXPECT_FALSE(rl.begin(kA).has_value());  // one failure + two in flight

  { Attempt moved = std::move(*a3); }  // destruction releases; the moved-from does nothing
  a3.reset();
  a4->fail();
  EXPECT_TRUE(rl.check(kA));  // two failures, nothing in flight
  rl.record_failure(kA);
  EXPECT_FALSE(rl.check(kA));
  now.advance(900s);
  EXPECT_TRUE(rl.check(kA));
}

TEST(RateLimiterTest, SuccessDoesNotReset) {
  FakeNow now;
  RateLimiter rl(2, 900, now.fn());
  rl.begin(kA)->fail();
  rl.begin(kA)->release();
  rl.begin(kA)->fail();
  EXPECT_FALSE(rl.check(kA));
}

TEST(RateLimiterTest, ForgottenAddressesAreEvicted) {
  FakeNow now;
  RateLimiter rl(5, 60, now.fn());
  for (int i = 0; i < 3000; ++i) {
    rl.record_failure(boost::asio::ip::address_v4(static_cast<std::uint32_t>(0x0a000000 + i)));
  }
  EXPECT_TRUE(rl.check(make_address("192.0.2.1")));
  EXPECT_LE(rl.tracked(), 3000u);
  now.advance(61s);
  // New addresses arriving later sweep the aged-out ones away.
  for (int i = 0; i < 3000; ++i) {
    rl.record_failure(boost::asio::ip::address_v4(static_cast<std::uint32_t>(0x0b000000 + i)));
  }
  EXPECT_LE(rl.tracked(), 3000u);
  EXPECT_TRUE(rl.check(make_address("10.0.0.1")));
  (void)rl.begin(kA);  // begin + release leaves nothing behind
  EXPECT_LE(rl.tracked(), 3000u);
}

TEST(RateLimiterTest, ConcurrentGuessesNeverExceedTheMaximum) {
  RateLimiter rl(5, 900);
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto attempt = rl.begin(kA);
        if (!attempt) continue;
        ++verified;  // the verification would run here
        attempt->fail();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), 5);
  EXPECT_FALSE(rl.check(kA));
}

}  // namespace
}  // namespace quillbeck::auth::ratelimit
