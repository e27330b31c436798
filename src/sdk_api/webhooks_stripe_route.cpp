// The payment webhook's route: the body is read whole, its signature checked and its finalized
// invoices handed to the reconciler.
#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/json_body.hpp"
#include "sdk_api/auth_check.hpp"
#include "sdk_api/handlers.hpp"
#include "sdk_api/webhooks_stripe.hpp"

namespace quillbeck::sdk_api {

namespace bhttp = http::bhttp;

// Each refusal returns at once, so the order of the checks decides which answer a delivery gets:
// body size, secret, header, signature, JSON, channel. Nothing reaches the reconciler before the
// signature has matched.
Task<http::Response> handle_stripe_webhook(const SdkApiState& state, http::Request& req) {
  // The whole body is read before anything else, as for every route that takes one; a body over
  // the limit is refused here.
  auto read = co_await req.read_body();
  if (!read) {
    const bool too_large = read.error().kind == http::BodyError::Kind::kTooLarge;
    co_return text(too_large ? bhttp::status::payload_too_large : bhttp::status::bad_request,
                   "Failed to buffer the request body: " + read.error().to_string());
  }
  // A view into `read`, which must stay alive and unchanged until parsing is done; the signature
  // check and the parser see the same bytes.
  const std::string_view body = *read;
  auto log = core::logger(kLogTarget);

  // Without a key no delivery can be checked. The answer is 503 rather than 400 because the cause
  // lies in this server's setup, not in the request.
  if (state.stripe_webhook_secret.empty()) {
    co_return text(bhttp::status::service_unavailable, "stripe webhook secret not configured");
  }
  auto header = first_header(req.headers(), "stripe-signature");
  if (!header || !core::is_visible_ascii(*header)) {
    co_return text(bhttp::status::bad_request, "missing Stripe-Signature header");
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(state.clock->now().time_since_epoch())
          .count();
  auto verified = webhooks_stripe::verify_signature(state.stripe_webhook_secret, *header, body, now,
                                                    webhooks_stripe::kToleranceSecs);
  // The log gets the precise reason, while the sender gets the same text for a bad header, a stale
  // timestamp and a wrong HMAC.
  if (!verified) {
    log->warn("stripe webhook signature verification failed error={}",
              webhooks_stripe::to_string(verified.error()));
    co_return text(bhttp::status::bad_request, "invalid signature");
  }
  auto event = webhooks_stripe::parse_event(body);
  if (!event) {
    log->warn("stripe webhook JSON parse failed error={}", event.error());
    co_return text(bhttp::status::bad_request, "malformed event JSON");
  }
  auto* invoice = std::get_if<reconcile::InvoiceFinalized>(&*event);
  // Ignored types are acknowledged with 200, since Stripe redelivers events that get no 2xx
  // answer.
  if (!invoice) co_return http::Response::empty(bhttp::status::ok);
  if (!state.stripe_events) {
    log->error("stripe webhook channel closed; reconciler is gone");
    co_return text(bhttp::status::service_unavailable, "ingestion pipeline closed");
  }
  // The 200 is sent only once the queue has accepted the invoice; a full or closed channel gives
  // 503, so a redelivery can bring it again.
  auto sent = state.stripe_events->try_send(std::move(*invoice));
  if (sent) co_return http::Response::empty(bhttp::status::ok);
  if (sent.error() == reconcile::PaymentSendError::kFull) {
    log->warn("stripe webhook channel full; signaling backpressure (503)");
    co_return text(bhttp::status::service_unavailable, "channel full; please retry");
  }
  log->error("stripe webhook channel closed; reconciler is gone");
  co_return text(bhttp::status::service_unavailable, "ingestion pipeline closed");
}

}  // namespace quillbeck::sdk_api
