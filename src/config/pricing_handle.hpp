#pragma once
// PricingHandle: the live price table, shared by the proxy, the SDK interface and the pricing
// watcher. Copies of a handle share one slot.
//
// Thread-safety: snapshot() and swap() may be called from any thread without a lock held by the
// caller; a snapshot is an immutable table that a later swap does not change.
#include <memory>

#include "config/pricing.hpp"
#include "core/snapshot_slot.hpp"

namespace quillbeck::config {

class PricingHandle {
 public:
  explicit PricingHandle(PricingTable table)
      : slot_(std::make_shared<core::SnapshotSlot<PricingTable>>(
            std::make_shared<const PricingTable>(std::move(table)))) {}

  // The table in the slot at this moment; keep it as long as needed.
  std::shared_ptr<const PricingTable> snapshot() const { return slot_->load(); }
  // Replaces the table whole; earlier snapshots keep the old one.
  void swap(PricingTable table) {
    slot_->store(std::make_shared<const PricingTable>(std::move(table)));
  }

 private:
  std::shared_ptr<core::SnapshotSlot<PricingTable>> slot_;
};

}  // namespace quillbeck::config
