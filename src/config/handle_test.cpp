#include "config/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/pricing_handle.hpp"

namespace quillbeck::config {
namespace {

// Readers on several threads always see a whole snapshot (both fields written together) while
// a writer keeps swapping.
TEST(Handles, ConcurrentReadersSeeWholeSnapshots) {
  auto make = [](std::uint32_t n) {
    Config c = Config::defaults();
    c.retention.spend_events_keep_days = n;
    c.reconciliation.estimate_drift_alert_pct = n;
    return c;
  };
  ConfigHandle handle(make(0));
  PricingHandle prices(PricingTable{{{"openai", "m", 0, 0}}});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, h = handle, p = prices] {
      while (!stop) {
        auto s = h.load();
        if (s->retention.spend_events_keep_days != s->reconciliation.estimate_drift_alert_pct) {
          ++torn;
        }
        auto t = p.snapshot();
        const auto& row = t->model.front();
        if (row.input_cents_per_1m != row.output_cents_per_1m) ++torn;
      }
    });
  }
  for (std::uint32_t n = 1; n <= 2000; ++n) {
    handle.swap(make(n));
    prices.swap(PricingTable{{{"openai", "m", n, n}}});
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(handle.load()->retention.spend_events_keep_days, 2000u);
}

TEST(Handles, OldSnapshotLivesUntilReleased) {
  ConfigHandle handle(Config::defaults());
  std::weak_ptr<const Config> old = handle.load();
  {
    auto held = handle.load();
    handle.swap(Config::defaults());
    EXPECT_FALSE(old.expired());  // still held by `held`
  }
  EXPECT_TRUE(old.expired());
}

}  // namespace
}  // namespace quillbeck::config
