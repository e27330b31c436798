#pragma once
// SnapshotSlot<T>: one shared slot holding an immutable snapshot that is replaced whole.
// Readers take a shared pointer and keep seeing that snapshot however long they hold it; a
// replacement frees the old snapshot when its last reader lets go.
//
// Why not std::atomic<std::shared_ptr<const T>>: libstdc++ 12 releases that type's internal
// lock bit after a load with relaxed ordering, so a load's read of the stored pointer is not
// ordered before a concurrent store's write (a data race under the memory model, reported by
// ThreadSanitizer, and unsafe on weakly ordered CPUs). A short mutex held only to copy or swap
// the pointer (a reference-count change, never any I/O) gives the same contract soundly.
//
// Thread-safety: load() and store() may be called from any thread.
#include <memory>
#include <mutex>

namespace quillbeck::core {

template <class T>
class SnapshotSlot {
 public:
  explicit SnapshotSlot(std::shared_ptr<const T> initial) : current_(std::move(initial)) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mu_);
      current_.swap(next);
    }
    // `next` now holds the old snapshot; it is released here, outside the lock.
  }

 private:
  mutable std::mutex mu_;  // guards current_ (the pointer only; snapshots are immutable)
  std::shared_ptr<const T> current_;
};

}  // namespace quillbeck::core
