#pragma once
// The payment processor's webhook: deliveries signed with the Stripe webhook signing scheme
// (header "stripe-signature": "t=<unix seconds>,v1=<hex HMAC-SHA-256 of "<t>.<body>">"), of
// which finalized invoices are handed to the reconciler through the payment-event channel.
// Pure functions besides the handler (handlers.hpp); safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "reconcile/payment_events.hpp"

namespace quillbeck::sdk_api::webhooks_stripe {

enum class SignatureError { kMalformedHeader, kInvalidSignature, kTimestampOutsideTolerance };

// "missing or malformed Stripe-Signature header", "invalid signature", "timestamp outside
// tolerance — possible replay".
std::string_view to_string(SignatureError e) noexcept;

inline constexpr std::int64_t kToleranceSecs = 300;

// Checks the header against the body: a "t" within `tolerance` seconds of `now` (either way) and
// at least one "v1" value that is the HMAC-SHA-256 of "<t>.<body>" keyed with `secret`.
[[nodiscard]] core::Result<void, SignatureError> verify_signature(std::string_view secret,
                                                                  std::string_view header,
                                                                  std::string_view body,
                                                                  std::int64_t now,
                                                                  std::int64_t tolerance);

struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
using StripeEvent = std::variant<reconcile::InvoiceFinalized, Ignored>;

// The event of a delivery: the invoice of an "invoice.finalized" event, every other type
// ignored. The error is the JSON reader's text.
[[nodiscard]] core::Result<StripeEvent, std::string> parse_event(std::string_view body);

}  // namespace quillbeck::sdk_api::webhooks_stripe
