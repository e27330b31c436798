#pragma once
// Transport: one delivery channel of alerts (Slack, e-mail, webhook).
//
// `deliver` makes exactly one attempt and says whether a failure is worth retrying; retries and
// dead letters are the dispatcher's. Transports are immutable after construction, shared by
// reference counting and called from many tasks at once, so every implementation must be safe
// for concurrent `deliver` calls. Error texts never carry a secret of the transport (the Slack
// address, header values, the SMTP password).
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert.hpp"
#include "core/result.hpp"

namespace quillbeck::alerts {

struct TransportError {
  enum class Kind { kRetryable, kPermanent };
  Kind kind = Kind::kRetryable;
  std::string text;

  static TransportError retryable(std::string text) { return {Kind::kRetryable, std::move(text)}; }
  static TransportError permanent(std::string text) { return {Kind::kPermanent, std::move(text)}; }
  bool is_retryable() const noexcept { return kind == Kind::kRetryable; }
  // "retryable transport error: {text}" / "permanent transport error: {text}"
  std::string to_string() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

using DeliveryResult = core::Result<void, TransportError>;

class Transport {
 public:
  virtual ~Transport() = default;
  // "slack", "email" or "webhook": shown in log lines and stored in dead-letter rows.
  virtual std::string_view name() const noexcept = 0;
  // One delivery attempt; never retries by itself.
  virtual boost::asio::awaitable<DeliveryResult> deliver(const Alert& alert) const = 0;
};

// `text` with every occurrence of each non-empty secret replaced by "[redacted]".
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace quillbeck::alerts
