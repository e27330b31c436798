#pragma once
// The payment-event channel: finalized invoices travel from the payment webhook route to the
// Stripe reconciler through one bounded queue (1024 items at start-up).
//
// The sender never waits: an item is queued, or refused at once when the queue is full or the
// receiving end is gone. The receiver takes what is waiting without waiting for more. Both ends
// are cheap handles and safe to use from any thread; one short mutex guards the queue.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::reconcile {

struct InvoiceLine {
  std::string line_id;
  std::int64_t amount_cents = 0;
  friend bool operator==(const InvoiceLine&, const InvoiceLine&) = default;
};

struct InvoiceFinalized {
  std::string invoice_id;
  std::vector<InvoiceLine> lines;  // in the invoice's order; may be empty
  friend bool operator==(const InvoiceFinalized&, const InvoiceFinalized&) = default;
};

inline constexpr std::size_t kPaymentEventCapacity = 1024;

enum class PaymentSendError {
  kFull,    // the queue holds its capacity
  kClosed,  // the receiving end is gone
};

namespace detail {
struct PaymentQueue;
}

class PaymentEventSender;
class PaymentEventReceiver;

// A new channel of `capacity` places (at least 1).
std::pair<PaymentEventSender, PaymentEventReceiver> payment_event_channel(
    std::size_t capacity = kPaymentEventCapacity);

class PaymentEventSender {
 public:
  // Queues the item without waiting.
  [[nodiscard]] core::Result<void, PaymentSendError> try_send(InvoiceFinalized item) const;

 private:
  friend std::pair<PaymentEventSender, PaymentEventReceiver> payment_event_channel(std::size_t);
  explicit PaymentEventSender(std::shared_ptr<detail::PaymentQueue> q) : queue_(std::move(q)) {}
  std::shared_ptr<detail::PaymentQueue> queue_;
};

// Move-only: destroying the receiver closes the channel, after which every send fails kClosed.
class PaymentEventReceiver {
 public:
  PaymentEventReceiver(PaymentEventReceiver&&) noexcept = default;
  PaymentEventReceiver& operator=(PaymentEventReceiver&&) noexcept;
  ~PaymentEventReceiver();

  // The oldest waiting item, or none when the queue is empty.
  std::optional<InvoiceFinalized> try_receive();
  // Puts an item back at the head of the queue (an item whose application failed), even when
  // the queue is full, so that the next pass sees it first.
  void push_front(InvoiceFinalized item);

 private:
  friend std::pair<PaymentEventSender, PaymentEventReceiver> payment_event_channel(std::size_t);
  explicit PaymentEventReceiver(std::shared_ptr<detail::PaymentQueue> q) : queue_(std::move(q)) {}
  void close();
  std::shared_ptr<detail::PaymentQueue> queue_;
};

}  // namespace quillbeck::reconcile
