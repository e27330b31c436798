// The payment webhook: signatures made by the payment processor's own npm library
// (stripe.webhooks.generateTestHeaderString), the event reader and the route's answers.
#include "sdk_api/webhooks_stripe.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/test_log_capture.hpp"
#include "sdk_api/test_support.hpp"

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;
namespace ws = webhooks_stripe;

// One header to generate. The field names reappear as the JSON keys that generateTestHeaderString
// reads from its options object.
struct Signing {
  std::string payload;
  std::string secret;
  std::int64_t timestamp;
};

// The library's header for each signing, in order.
std::vector<std::string> stripe_headers(const std::vector<Signing>& signings) {
  nlohmann::json in = nlohmann::json::array();
  for (const auto& s : signings) {
    in.push_back({{"payload", s.payload}, {"secret", s.secret}, {"timestamp", s.timestamp}});
  }
  http::testing::TempDir dir;
  const auto input = dir.path() / "in.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node opens it.
  std::ofstream(input) << in.dump();
  // Under `node -e` there is no script path in argv, so the first extra argument is argv[1]. One
  // process signs the whole list and prints one header per line.
  const std::string script =
      "const stripe = require('stripe')('sk_test_unused');"
      "const items = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
      "for (const i of items) console.log(stripe.webhooks.generateTestHeaderString(i));";
  // The command changes directory first because `require` in an `-e` script resolves packages from
  // the working directory.
  auto r = testing::run_command("cd " + testing::quote(QB_PEERS_DIR) + " && " +
                                testing::quote(QB_NODE_BIN) + " -e " + testing::quote(script) +
                                " " + testing::quote(input.string()));
  EXPECT_EQ(r.status, 0) << "the stripe package is installed by scripts/setup";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const auto nl = r.out.find('\n', start);
    // On a last line without a newline, `nl` is npos; the huge count is clamped to the rest of the
    // text and the loop then ends.
    out.push_back(r.out.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(out.size(), signings.size());
  // EXPECT does not stop the function, so the size is forced here to keep callers' indexing, such
  // as h[5] or [0], in range after a failed run.
  out.resize(signings.size());
  return out;
}

// The v1 value of a header "t=..,v1=..".
std::string v1_of(const std::string& header) { return header.substr(header.find("v1=") + 3); }

// Passed to verify_signature as `now`, so the timestamp cases do not depend on the machine's
// clock.
constexpr std::int64_t kNow = 1'800'000'000;
// The HMAC is keyed with this text as it stands, prefix included.
const std::string kSecret = "whsec_abc";
const std::string kBody = R"({"type":"invoice.finalized","data":{"object":{"id":"in_1"}}})";

TEST(StripeSignature, RulesOfTheHeader) {
  // One signing at the current second, two exactly on the 300-second bound, two a second beyond
  // it, and one with another secret. The cases below reuse their v1 values to build headers by
  // hand.
  const auto h = stripe_headers({{kBody, kSecret, kNow},
                                 {kBody, kSecret, kNow - 300},
                                 {kBody, kSecret, kNow + 300},
                                 {kBody, kSecret, kNow - 301},
                                 {kBody, kSecret, kNow + 301},
                                 {kBody, "whsec_other", kNow}});
  const std::string good = v1_of(h[0]);
  // Upper-case hex stands for the same bytes, and the comparison is made on decoded bytes, so this
  // form must match too.
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string t = "t=" + std::to_string(kNow);
  using E = ws::SignatureError;
  struct Case {
    std::string header;
    std::optional<E> error;
  };
  // The hand-built headers change one thing at a time. Replacing two digits by "zz" keeps the
  // length at 64, so only the decoding can reject it, whereas "abcd" decodes to two bytes and
  // fails the size check. In the last case, now minus the smallest 64-bit number does not fit; the
  // saturated difference must come out as far outside the tolerance, not wrap into it.
  const std::vector<Case> cases = {
      {h[0], std::nullopt},
      {h[1], std::nullopt},
      {h[2], std::nullopt},
      {h[3], E::kTimestampOutsideTolerance},
      {h[4], E::kTimestampOutsideTolerance},
      {h[5], E::kInvalidSignature},
      {t + ",v1=" + v1_of(h[5]) + ",v1=" + good, std::nullopt},       // the second one matches
      {t + ",v1=zz" + good.substr(2) + ",v1=" + good, std::nullopt},  // not hex: skipped
      {t + ",v1=abcd,v1=" + good, std::nullopt},                      // not 32 bytes: skipped
      {t + ",v1=" + good.substr(1), E::kInvalidSignature},            // odd length
      {t + ",v1=" + upper, std::nullopt},
      {" t = " + std::to_string(kNow) + " , v1 = " + good + " ", std::nullopt},
      {"t=+000" + std::to_string(kNow) + ",v1=" + good, std::nullopt},
      {"t=1,t=" + std::to_string(kNow) + ",v1=" + good, std::nullopt},  // the last t counts
      {t + ",v0=" + good, E::kMalformedHeader},
      {t + ",v1=" + good + ",", E::kMalformedHeader},
      {"v1=" + good, E::kMalformedHeader},
      {"t=12a,v1=" + good, E::kMalformedHeader},
      {"t=99999999999999999999,v1=" + good, E::kMalformedHeader},
      {t + ",v1", E::kMalformedHeader},
      {"", E::kMalformedHeader},
      {"t=-9223372036854775808,v1=" + good, E::kTimestampOutsideTolerance},
  };
  for (const auto& c : cases) {
    auto r = ws::verify_signature(kSecret, c.header, kBody, kNow, 300);
    // ASSERT_FALSE comes before `r.error()` because the error may be read only from a failed
    // result.
    if (c.error) {
      ASSERT_FALSE(r) << c.header;
      EXPECT_EQ(r.error(), *c.error) << c.header;
    } else {
      EXPECT_TRUE(r) << c.header;
    }
  }
  // The body is signed exactly as received.
  EXPECT_FALSE(ws::verify_signature(kSecret, h[0], kBody + " ", kNow, 300));
  EXPECT_EQ(ws::to_string(E::kTimestampOutsideTolerance),
            "timestamp outside tolerance \u2014 possible replay");
}

TEST(StripeEvents, Parsing) {
  using reconcile::InvoiceFinalized;
  using reconcile::InvoiceLine;
  // "currency" and "x" are not among the fields the readers ask for and must not cause an error.
  // The amount of -5 shows that negative lines are kept.
  auto ok = ws::parse_event(
      R"({"type":"invoice.finalized","data":{"object":{"id":"in_9","currency":"eur","lines":)"
      R"({"data":[{"id":"li_1","amount":1250},{"id":"li_2","amount":-5,"x":1}]}}}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<InvoiceFinalized>(*ok),
            (InvoiceFinalized{"in_9", {InvoiceLine{"li_1", 1250}, InvoiceLine{"li_2", -5}}}));
  // A missing "lines", a null one and one without "data" must give the same invoice with an empty
  // list.
  for (const std::string lines : {"", R"(,"lines":null)", R"(,"lines":{})"}) {
    auto r = ws::parse_event(R"({"type":"invoice.finalized","data":{"object":{"id":"in_2")" +
                             lines + "}}}");
    ASSERT_TRUE(r) << lines;
    EXPECT_EQ(std::get<InvoiceFinalized>(*r), (InvoiceFinalized{"in_2", {}}));
  }
  // The object is the number 7, which no invoice reader could accept; it passes because the type
  // is compared before the object is opened. The space after the last brace is allowed, unlike the
  // trailing text below.
  auto other = ws::parse_event(R"({"type":"charge.succeeded","data":{"object":7}} )");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<ws::Ignored>(*other));
  // Amounts must be JSON integers within 64 bits: 12.5 and "5" fail, 1e3 fails although its value
  // is whole, and 9223372036854775808 is one above the maximum. The second entry has an ignored
  // type and still fails, for want of data.object.
  for (
      const std::string bad : {
          R"(not json)",
          R"({"type":"charge.succeeded","data":{}})",
          R"({"data":{"object":{}}})",
          R"({"type":"invoice.finalized","data":{"object":{"lines":{"data":[]}}}})",
          R"({"type":"invoice.finalized","data":{"object":{"id":"i","lines":{"data":[{"id":"l","amount":12.5}]}}}})",
          R"({"type":"invoice.finalized","data":{"object":{"id":"i","lines":{"data":[{"id":"l","amount":1e3}]}}}})",
          R"({"type":"invoice.finalized","data":{"object":{"id":"i","lines":{"data":[{"id":"l","amount":9223372036854775808}]}}}})",
          R"({"type":"invoice.finalized","data":{"object":{"id":"i","lines":{"data":[{"id":"l","amount":"5"}]}}}})",
          R"({"type":"x","data":{"object":1}} trailing)",
      }) {
    EXPECT_FALSE(ws::parse_event(bad)) << bad;
  }
}

// Drives the whole route through curl against a harness that each test builds itself, so queued
// invoices do not carry over between tests.
class StripeRoute : public ::testing::Test {
 protected:
  // The capacity can be lowered so that a test fills the channel with few deliveries.
  static Harness::Options options(std::size_t capacity = reconcile::kPaymentEventCapacity) {
    Harness::Options o;
    o.stripe_secret = kSecret;
    o.payment_capacity = capacity;
    return o;
  }
  static Answer deliver(Harness& h, const std::string& body,
                        const std::optional<std::string>& header) {
    std::vector<std::string> headers;
    // An absent optional sends no header at all, which the route answers differently from a header
    // that fails verification.
    if (header) headers.push_back("Stripe-Signature: " + *header);
    return testing::curl(h.path(), "POST", "/v1/webhooks/stripe", body, headers);
  }
  // Stamps the current time, because the route compares the header with its clock and allows 300
  // seconds either way. Each call starts a node process.
  static std::string now_header(const std::string& body, const std::string& secret = kSecret) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(core::now_utc().time_since_epoch())
            .count();
    return stripe_headers({{body, secret, now}})[0];
  }
};

TEST_F(StripeRoute, Answers) {
  Harness h(options());
  // Capturing starts before the first delivery, so the warning counts at the end cover the whole
  // table.
  auto capture = core::testing::capture_target(kLogTarget);
  const std::string invoice =
      R"({"type":"invoice.finalized","data":{"object":{"id":"in_1","lines":{"data":[{"id":"li_a","amount":-42}]}}}})";
  const std::string other = R"({"type":"customer.created","data":{"object":{"id":"cus"}}})";
  const std::string not_json = "definitely not json";
  const std::string fraction =
      R"({"type":"invoice.finalized","data":{"object":{"id":"in_2","lines":{"data":[{"id":"l","amount":12.5}]}}}})";
  const std::string no_object = R"({"type":"customer.created","data":{}})";
  struct Case {
    std::string body;
    std::optional<std::string> header;
    int status;
    std::string answer;
  };
  // The third row pairs a wrong secret with a body that is not JSON and expects "invalid
  // signature", which shows that the signature is checked before parsing.
  const std::vector<Case> cases = {
      {invoice, std::nullopt, 400, "missing Stripe-Signature header"},
      {invoice, now_header(invoice, "whsec_wrong"), 400, "invalid signature"},
      {not_json, now_header(not_json, "whsec_wrong"), 400, "invalid signature"},
      {not_json, now_header(not_json), 400, "malformed event JSON"},
      {fraction, now_header(fraction), 400, "malformed event JSON"},
      {no_object, now_header(no_object), 400, "malformed event JSON"},
      {other, now_header(other), 200, ""},
      {invoice, now_header(invoice), 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = deliver(h, c.body, c.header);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  // Only the invoice was queued, its negative amount unchanged.
  auto item = h.payments().try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (reconcile::InvoiceFinalized{"in_1", {reconcile::InvoiceLine{"li_a", -42}}}));
  // The second receive finds nothing, so the acknowledged customer.created event was not queued.
  EXPECT_FALSE(h.payments().try_receive());
  // Two rows use the wrong secret. The row without a header is refused earlier and adds no such
  // warning; the three parse failures are the non-JSON text, the fractional amount and the missing
  // object.
  EXPECT_EQ(capture->count(spdlog::level::warn,
                           "stripe webhook signature verification failed error=invalid signature"),
            2u);
  EXPECT_EQ(capture->count(spdlog::level::warn, "stripe webhook JSON parse failed"), 3u);
}

TEST_F(StripeRoute, AHugeBodyIsRefusedWithoutSideEffects) {
  Harness h(options());
  const std::string big(2 * 1024 * 1024 + 10, 'x');
  // The header is signed for "{}", not for this body, so a route that checked signatures first
  // would answer 400. The 413 shows that the size decides before that.
  Answer a = deliver(h, big, now_header("{}"));
  EXPECT_EQ(a.status, 413);
  EXPECT_FALSE(h.payments().try_receive());
}

TEST_F(StripeRoute, NoSecretRefusesEverything) {
  Harness::Options o = options();
  o.stripe_secret = "";
  Harness none(o);
  // Tried with and without a header: both must give 503, since the secret is checked before the
  // header is looked at.
  for (const std::optional<std::string> header :
       {std::optional<std::string>(), std::optional<std::string>(now_header("{}"))}) {
    Answer a = deliver(none, "{}", header);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "stripe webhook secret not configured");
  }
}

TEST_F(StripeRoute, FullAndClosedChannels) {
  // With room for one invoice and nothing receiving, the first delivery fills the channel and the
  // second, though identical, finds it full.
  Harness h(options(1));
  const std::string invoice = R"({"type":"invoice.finalized","data":{"object":{"id":"in_1"}}})";
  EXPECT_EQ(deliver(h, invoice, now_header(invoice)).status, 200);
  Answer full = deliver(h, invoice, now_header(invoice));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "channel full; please retry");
  // The first invoice was never received, yet after the drop the answer must change from "channel
  // full" to "pipeline closed".
  h.drop_payments();
  Answer closed = deliver(h, invoice, now_header(invoice));
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, "ingestion pipeline closed");
}

}  // namespace
}  // namespace quillbeck::sdk_api
