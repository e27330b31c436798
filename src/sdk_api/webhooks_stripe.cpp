/*
 * Turns a raw webhook delivery into either a finalized invoice or a reason to refuse it, in two
 * steps that share no state. The caller runs verify_signature first on the exact body bytes, then
 * hands the same bytes to parse_event, which does not check where they came from. The first step
 * splits the header into a timestamp and signature candidates, checks the time and compares HMACs.
 * The second walks the JSON level by level and stops at the first level that fails. Refusals come
 * back as Result values, so the caller chooses the answer and the log text.
 */
#include "sdk_api/webhooks_stripe.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "core/crypto.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"

namespace quillbeck::sdk_api {

namespace webhooks_stripe {

std::string_view to_string(SignatureError e) noexcept {
  switch (e) {
    case SignatureError::kMalformedHeader:
      return "missing or malformed Stripe-Signature header";
    case SignatureError::kInvalidSignature:
      return "invalid signature";
    case SignatureError::kTimestampOutsideTolerance:
      break;
  }
  return "timestamp outside tolerance \u2014 possible replay";
}

namespace {

// An optional sign, then decimal digits only, fitting 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is tested before multiplying, since unsigned arithmetic would wrap silently. For
    // 99999999999999999999 the magnitude after 19 digits already exceeds (2^64 - 1 - 9) / 10, so
    // the twentieth digit yields nullopt.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // 2^63 fits 64 bits only as a negative number, so it cannot be cast first and negated
    // afterwards; the minimum is returned directly.
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<void, SignatureError> verify_signature(std::string_view secret,
                                                    std::string_view header, std::string_view body,
                                                    std::int64_t now, std::int64_t tolerance) {
  std::optional<std::int64_t> t;
  // The candidates are views into `header`. Repeated v1 values are collected, while a repeated t
  // overwrites the earlier one.
  std::vector<std::string_view> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = header.find(',', start);
    const std::string_view piece = header.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t eq = piece.find('=');
    // An empty header or a trailing comma leaves a piece without '=', which fails the whole header
    // rather than being skipped.
    if (eq == std::string_view::npos) return core::Err{SignatureError::kMalformedHeader};
    const std::string_view key = trim(piece.substr(0, eq));
    const std::string_view value = trim(piece.substr(eq + 1));
    if (key == "t") {
      t = parse_i64(value);
      if (!t) return core::Err{SignatureError::kMalformedHeader};
    } else if (key == "v1") {
      candidates.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!t || candidates.empty()) return core::Err{SignatureError::kMalformedHeader};

  const std::int64_t diff = core::sat_sub(now, *t);
  // Negating the minimum would overflow, so it counts as the largest distance. The bound below is
  // inclusive: with a tolerance of 300, a distance of 300 passes and 301 fails.
  const std::int64_t distance = diff == std::numeric_limits<std::int64_t>::min()
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : (diff < 0 ? -diff : diff);
  if (distance > tolerance) return core::Err{SignatureError::kTimestampOutsideTolerance};

  // The number is written out afresh, so "+0001800000000" is hashed as "1800000000"; the header's
  // sign and leading zeros do not reach the HMAC.
  std::string payload = std::to_string(*t);
  payload.push_back('.');
  payload.append(body);
  const auto digest = core::hmac_sha256(secret, payload);
  const std::string_view expected(reinterpret_cast<const char*>(digest.data()), digest.size());
  for (std::string_view candidate : candidates) {
    // A candidate that cannot be a 32-byte digest is passed over, not reported, so a later v1 can
    // still match.
    if (candidate.size() % 2 != 0) continue;
    auto decoded = core::hex_decode(candidate);
    if (!decoded || decoded->size() != expected.size()) continue;
    if (core::constant_time_equal(*decoded, expected)) return core::Ok{};
  }
  return core::Err{SignatureError::kInvalidSignature};
}

core::Result<StripeEvent, std::string> parse_event(std::string_view body) {
  auto value = core::parse_json(body);
  if (!value) return core::Err{value.error().to_string()};
  const nlohmann::json& v = *value;

  core::JsonRecordReader envelope(v, "", {"type", "data"});
  std::string type;
  nlohmann::json data;
  envelope.req("type", type);
  envelope.req("data", data);
  if (auto ok = envelope.finish(); !ok) return core::Err{ok.error().to_string()};
  core::JsonRecordReader data_reader(data, "data", {"object"});
  nlohmann::json object;
  data_reader.req("object", object);
  if (auto ok = data_reader.finish(); !ok) return core::Err{ok.error().to_string()};
  // Placed after the check of data.object, so an ignored type without it is still an error, while
  // its object may be of whatever JSON type.
  if (type != "invoice.finalized") return StripeEvent(Ignored{});

  core::JsonRecordReader invoice(object, "data.object", {"id", "lines"});
  reconcile::InvoiceFinalized item;
  std::optional<nlohmann::json> lines;
  invoice.req("id", item.invoice_id);
  invoice.opt("lines", lines);
  if (auto ok = invoice.finish(); !ok) return core::Err{ok.error().to_string()};
  if (lines) {
    core::JsonRecordReader lines_reader(*lines, "data.object.lines", {"data"});
    std::vector<nlohmann::json> raw;
    lines_reader.opt("data", raw);
    if (auto ok = lines_reader.finish(); !ok) return core::Err{ok.error().to_string()};
    item.lines.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      core::JsonRecordReader line(raw[i], core::json_index_path("data.object.lines.data", i),
                                  {"id", "amount"});
      reconcile::InvoiceLine out;
      line.req("id", out.line_id);
      line.req("amount", out.amount_cents);
      if (auto ok = line.finish(); !ok) return core::Err{ok.error().to_string()};
      item.lines.push_back(std::move(out));
    }
  }
  return StripeEvent(std::move(item));
}

}  // namespace webhooks_stripe
}  // namespace quillbeck::sdk_api
