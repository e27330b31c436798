#pragma once
// One count of open connections shared by every listener of the process, kept below the
// open-file limit so that accepting can never take the descriptors the rest of the process
// needs (the database, upstream connections, files).
//
// Each listener joins the budget and takes one unit per connection (the one it is about to
// accept included) and gives it back when the connection ends. While a listener holds fewer
// than its reserve, that reserve stays out of the others' reach, so a flood on one listener
// leaves room on all the others. A listener's share is what the others neither hold nor keep in
// reserve; a listener at its share sheds as a full listener does.
//
// All members are safe to call from any thread; wake callbacks are never called with the
// budget's mutex held.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillbeck::http {

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  // The most a listener keeps in reserve; with many listeners or a small budget it keeps less:
  // half of an even part of the budget, so the reserves never fill it.
  static constexpr std::size_t kMaxReserve = 32;

  // A budget of `total` connections (at least one).
  static std::shared_ptr<ConnectionBudget> make(std::size_t total);

  // One listener's part. Destroying it gives back what it still holds (waking no one).
  class Share {
   public:
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes one unit when the listener holds less than its share; otherwise returns false, and
    // the listener's `wake` is among those a later give_back() of any listener returns.
    [[nodiscard]] bool try_take();
    // Gives one unit back; returns the wake calls of the listeners waiting for room, for the
    // caller to make once it holds no lock of its own.
    [[nodiscard]] std::vector<std::function<void()>> give_back();
    std::size_t held() const;

   private:
    friend class ConnectionBudget;
    Share(std::shared_ptr<ConnectionBudget> budget, std::function<void()> wake)
        : budget_(std::move(budget)), wake_(std::move(wake)) {}

    std::shared_ptr<ConnectionBudget> budget_;
    std::function<void()> wake_;
    std::size_t held_ = 0;  // guarded by the budget's mutex
    bool waiting_ = false;  // guarded by the budget's mutex
  };

  // Joins a listener; `wake` tells it to look for room again (see Share::try_take).
  std::unique_ptr<Share> join(std::function<void()> wake);

  std::size_t total() const { return total_; }
  // Units held by all listeners.
  std::size_t held() const;

 private:
  explicit ConnectionBudget(std::size_t total) : total_(total) {}
  std::size_t reserve_locked() const;
  std::size_t share_locked(const Share& s) const;

  const std::size_t total_;
  mutable std::mutex mu_;  // guards shares_, held_ and every share's counts
  std::vector<Share*> shares_;
  std::size_t held_ = 0;
};

}  // namespace quillbeck::http
