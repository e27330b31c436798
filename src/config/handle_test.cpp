#include "config/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/pricing_handle.hpp"

namespace quillbeck::config {
namespace {

// Readers on several threads, while a writer keeps swapping, check what a snapshot promises: it
// is whole (every one of its many rows carries its version), it never changes while held (an
// update in place would show in the copy a reader keeps), and versions only move forward. The
// writer goes on until every reader has seen several versions, so the readers did run alongside
// it.
TEST(Handles, ConcurrentReadersSeeWholeUnchangingSnapshots) {
  constexpr std::int64_t kRows = 256;
  auto table = [](std::int64_t v) {
    PricingTable t;
    for (std::int64_t i = 0; i < kRows; ++i) t.model.push_back({"openai", "m", v, v});
    return t;
  };
  auto version_of = [](const PricingTable& t) -> std::int64_t {
    const std::int64_t v = t.model.front().input_cents_per_1m;
    for (const auto& row : t.model) {
      if (row.input_cents_per_1m != v || row.output_cents_per_1m != v) return -1;
    }
    return t.model.size() == static_cast<std::size_t>(kRows) ? v : -1;
  };
  auto make = [](std::uint32_t n) {
    Config c = Config::defaults();
    c.retention.spend_events_keep_days = n;
    c.reconciliation.estimate_drift_alert_pct = n;
    return c;
  };
  ConfigHandle handle(make(0));
  PricingHandle prices(table(0));
  constexpr int kReaders = 4;
  constexpr int kVersionsEach = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<int> readers_done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, h = handle, p = prices] {
      std::shared_ptr<const PricingTable> held = p.snapshot();
      const std::int64_t held_version = version_of(*held);
      std::int64_t last = held_version;
      int seen = 0;
      bool counted = false;
      while (!stop) {
        auto c = h.load();
        if (c->retention.spend_events_keep_days != c->reconciliation.estimate_drift_alert_pct) {
          ++faults;
        }
        auto t = p.snapshot();
        const std::int64_t v = version_of(*t);
        if (v < last) ++faults;  // torn (-1) or older than one seen before
        if (version_of(*held) != held_version) ++faults;  // changed while held
        if (v > last) {
          last = v;
          if (++seen == kVersionsEach && !counted) {
            counted = true;
            ++readers_done;
          }
        }
      }
    });
  }
  std::uint32_t n = 0;
  while (readers_done < kReaders) {
    ++n;
    handle.swap(make(n));
    prices.swap(table(n));
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(handle.load()->retention.spend_events_keep_days, n);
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
