/*
 * Implements a bounded queue shared by a sending and a receiving handle. Both own the same
 * `PaymentQueue` and take its mutex for each operation; closing it from the receiver makes later
 * sends fail.
 */
#include "reconcile/payment_events.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

namespace quillbeck::reconcile {

namespace detail {
struct PaymentQueue {
  // A capacity of 0 becomes 1, or each send would be refused as full.
  explicit PaymentQueue(std::size_t cap) : capacity(std::max<std::size_t>(1, cap)) {}
  const std::size_t capacity;
  std::mutex mu;  // guards items and closed
  std::deque<InvoiceFinalized> items;
  bool closed = false;
};
}  // namespace detail

core::Result<void, PaymentSendError> PaymentEventSender::try_send(InvoiceFinalized item) const {
  std::lock_guard lock(queue_->mu);
  if (queue_->closed) return core::Err(PaymentSendError::kClosed);
  // `>=`, because `push_front` can lift the size above the capacity.
  if (queue_->items.size() >= queue_->capacity) return core::Err(PaymentSendError::kFull);
  queue_->items.push_back(std::move(item));
  return core::Ok{};
}

PaymentEventReceiver& PaymentEventReceiver::operator=(PaymentEventReceiver&& other) noexcept {
  if (this != &other) {
    // Closes the old queue first, so its senders get kClosed instead of filling a queue nobody
    // reads.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

PaymentEventReceiver::~PaymentEventReceiver() { close(); }

void PaymentEventReceiver::close() {
  // A moved-from receiver has no queue left to close.
  if (!queue_) return;
  std::lock_guard lock(queue_->mu);
  queue_->closed = true;
  queue_->items.clear();
}

std::optional<InvoiceFinalized> PaymentEventReceiver::try_receive() {
  std::lock_guard lock(queue_->mu);
  if (queue_->items.empty()) return std::nullopt;
  InvoiceFinalized out = std::move(queue_->items.front());
  queue_->items.pop_front();
  return out;
}

void PaymentEventReceiver::push_front(InvoiceFinalized item) {
  std::lock_guard lock(queue_->mu);
  queue_->items.push_front(std::move(item));
}

std::pair<PaymentEventSender, PaymentEventReceiver> payment_event_channel(std::size_t capacity) {
  auto q = std::make_shared<detail::PaymentQueue>(capacity);
  return {PaymentEventSender(q), PaymentEventReceiver(q)};
}

}  // namespace quillbeck::reconcile
