#pragma once
// ConfigHandle: the live configuration, read by the panel and replaced whole by the
// configuration watcher. Copies of a handle share one slot.
//
// Thread-safety: load() and swap() may be called from any thread; a loaded snapshot is
// immutable and a later swap does not change it.
#include <memory>

#include "config/schema.hpp"
#include "core/snapshot_slot.hpp"

namespace quillbeck::config {

class ConfigHandle {
 public:
  explicit ConfigHandle(Config config)
      : slot_(std::make_shared<core::SnapshotSlot<Config>>(
            std::make_shared<const Config>(std::move(config)))) {}

  // The configuration in the slot at this moment. Hold it briefly (within one request).
  std::shared_ptr<const Config> load() const { return slot_->load(); }
  // Puts a new configuration into the slot; earlier snapshots keep the old one.
  void swap(Config config) { slot_->store(std::make_shared<const Config>(std::move(config))); }

 private:
  std::shared_ptr<core::SnapshotSlot<Config>> slot_;
};

}  // namespace quillbeck::config
