// The payment webhook: the signature header checked against the body, and the event read from
// it. Input: the clock, the secret, the header and the body. A header that passes fails under
// another secret and at another time; a header signed properly for the body passes whatever the
// case of its digits; an event read from a body is read the same from its value printed again.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/json_strict.hpp"
#include "fuzz_input.hpp"
#include "sdk_api/webhooks_stripe.hpp"

namespace stripe = quillbeck::sdk_api::webhooks_stripe;
namespace core = quillbeck::core;
using stripe::SignatureError;

namespace {

std::int64_t shifted(std::int64_t now, std::int64_t by) {
  // Moved the other way where the sum would leave the range.
  if (by > 0 && now > std::numeric_limits<std::int64_t>::max() - by) return now - by;
  if (by < 0 && now < std::numeric_limits<std::int64_t>::min() - by) return now - by;
  return now + by;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillbeck::fuzz::Input in(data, size);
  const auto now = static_cast<std::int64_t>(in.u64());
  const std::int64_t skew = static_cast<std::int8_t>(in.byte());  // -128..127 seconds
  const std::string secret(in.until('\n'));
  const std::string_view header = in.until('\n');
  const std::string_view body = in.rest();
  const std::int64_t tol = stripe::kToleranceSecs;

  auto r = stripe::verify_signature(secret, header, body, now, tol);
  if (r) {
    auto other = stripe::verify_signature(secret + "x", header, body, now, tol);
    QB_FUZZ_CHECK(!other && other.error() == SignatureError::kInvalidSignature);
    auto later = stripe::verify_signature(secret, header, body, shifted(now, 1000000), tol);
    QB_FUZZ_CHECK(!later && later.error() == SignatureError::kTimestampOutsideTolerance);
  } else {
    QB_FUZZ_CHECK(!stripe::to_string(r.error()).empty());
  }

  // A delivery signed at now + skew with this secret: in tolerance, in either case, followed by
  // anything or by a wrong signature.
  const std::int64_t t = shifted(now, skew);
  const std::string mac =
      core::hmac_sha256_hex(secret, std::to_string(t) + "." + std::string(body));
  const std::string good = "t=" + std::to_string(t) + ",v1=" + mac;
  QB_FUZZ_CHECK(stripe::verify_signature(secret, good, body, now, tol).has_value());
  QB_FUZZ_CHECK(stripe::verify_signature(
                    secret, " t = " + std::to_string(t) + " , v1=" + upper(mac), body, now, tol)
                    .has_value());
  const std::string wrong = "t=" + std::to_string(t) + ",v1=" + std::string(64, '0') + ",v0=" + mac;
  auto bad = stripe::verify_signature(secret, wrong, body, now, tol);
  QB_FUZZ_CHECK(!bad && bad.error() == SignatureError::kInvalidSignature);

  // The event: a body that reads as an event reads as the same event once printed again.
  auto event = stripe::parse_event(body);
  if (!event) {
    QB_FUZZ_CHECK(!event.error().empty());
    return 0;
  }
  auto doc = core::parse_json(body);
  QB_FUZZ_CHECK(doc.has_value());
  auto again = stripe::parse_event(doc->dump());
  QB_FUZZ_CHECK(again.has_value() && *again == *event);
  return 0;
}
