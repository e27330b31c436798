// The alert record's JSON, the Slack and e-mail renderings, the dead-letter values and the
// pieces of an e-mail message.
#include "alerts/alert.hpp"

#include <gtest/gtest.h>

#include "alerts/dispatcher.hpp"
#include "alerts/email.hpp"
#include "alerts/email_message.hpp"
#include "alerts/http_post.hpp"
#include "alerts/slack.hpp"

namespace quillbeck::alerts {
namespace {

// The parse result is dereferenced unchecked, so a literal passed here has to be valid RFC 3339.
core::UtcTime at(const char* text) { return *core::parse_rfc3339(text); }

// The payload members are listed out of key order on purpose of comparison: the expected texts
// below hold them as agent_id, cap_id, message, which shows the sorting done by nlohmann::json.
// The .120 fraction shows whether a trailing zero survives formatting.
Alert blocked() {
  Alert a;
  a.ts = at("2026-03-01T12:00:00.120Z");
  a.kind = AlertKind::kCapBlocked;
  a.severity = Severity::kCritical;
  a.payload = {{"message", "cap c1 blocked"}, {"agent_id", "a1"}, {"cap_id", "c1"}};
  return a;
}

// The outer members are not in key order (sorted they would run kind, payload, severity, ts) while
// the payload's are. Dumping one nlohmann::json object for the whole record would therefore change
// the text and fail here.
TEST(AlertTest, JsonFormHasFourMembersInOrderWithZuluTime) {
  EXPECT_EQ(blocked().to_json_text(),
            R"({"ts":"2026-03-01T12:00:00.120Z","kind":"cap_blocked","severity":"critical",)"
            R"("payload":{"agent_id":"a1","cap_id":"c1","message":"cap c1 blocked"}})");
  // The same instant has two spellings: "Z" in the JSON form and "+00:00" in the stored and mailed
  // form. Code that compares or parses these texts must not mix them up.
  EXPECT_EQ(blocked().ts_text(), "2026-03-01T12:00:00.120+00:00");
}

TEST(AlertTest, AgentIdAndMessageOnlyFromStringMembers) {
  struct Case {
    nlohmann::json payload;
    std::optional<std::string> agent;
    std::optional<std::string> message;
  };
  // The last two payloads carry the text "agent_id" as an array element and as a bare string.
  // Neither is an object member, so both lookups must give none, and must do so without throwing
  // on a payload that is not an object.
  const Case cases[] = {
      {{{"agent_id", "a1"}, {"message", "m"}}, "a1", "m"},
      {{{"agent_id", 42}, {"message", 7}}, std::nullopt, std::nullopt},
      {nlohmann::json::object(), std::nullopt, std::nullopt},
      {nlohmann::json::array({"agent_id"}), std::nullopt, std::nullopt},
      {"agent_id", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Alert a;
    a.payload = c.payload;
    EXPECT_EQ(a.agent_id(), c.agent) << c.payload.dump();
    EXPECT_EQ(a.message(), c.message) << c.payload.dump();
  }
}

TEST(AlertTest, TitlesOfKindsAndSeverities) {
  EXPECT_EQ(kind_title(AlertKind::kCapAlert), "Cap Alert");
  EXPECT_EQ(kind_title(AlertKind::kKillSwitchToggled), "Kill Switch Toggled");
  EXPECT_EQ(kind_title(AlertKind::kDriftDetected), "Drift Detected");
  EXPECT_EQ(kind_title(AlertKind::kSpendAnomaly), "Spend Anomaly");
  EXPECT_EQ(severity_title(Severity::kWarning), "Warning");
  EXPECT_EQ(core::enum_to_text(AlertKind::kApprovalRequested), "approval_requested");
}

TEST(AlertTest, BackoffDoublesFromHalfASecondUpToThirtySeconds) {
  const RetryPolicy p;
  // With the default policy, attempt 5 gives 500 * 32 = 16000 ms, while attempt 6 would give 500 *
  // 64 = 32000 and is cut to 30000. Attempt 1000 checks that a large number neither shifts out of
  // range nor wraps to a short delay.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 500}, {1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 16000}, {6, 30000}, {1000, 30000}};
  for (auto [attempt, ms] : cases) {
    EXPECT_EQ(backoff_delay(attempt, p).count(), ms) << attempt;
  }
  // The exponent is held at 20, so the product would be 2^60 * 2^20 = 2^80, which does not fit in
  // 64 bits. The cap is the largest duration, so it cannot hide a wrapped product: only saturation
  // gives the expected value.
  RetryPolicy huge{std::chrono::milliseconds(std::int64_t{1} << 60),
                   std::chrono::milliseconds::max(), 5};
  EXPECT_EQ(backoff_delay(30, huge), std::chrono::milliseconds::max());
}

TEST(AlertTest, DeadLetterValuesQuoteKindAndSeverityAndKeepThePayloadAlone) {
  auto row = dead_letter_row(blocked(), "slack", 5, "retryable: slack 503 x");
  EXPECT_EQ(row.ts, "2026-03-01T12:00:00.120+00:00");
  EXPECT_EQ(row.alert_kind, "\"cap_blocked\"");
  // cap_blocked has 11 characters and the stored literal adds two quotes, making 13. In the same
  // way critical gives 8 + 2 = 10 and cap_alert 9 + 2 = 11.
  EXPECT_EQ(row.alert_kind.size(), 13u);
  EXPECT_EQ(row.severity, "\"critical\"");
  EXPECT_EQ(row.severity.size(), 10u);
  EXPECT_EQ(row.payload_json, R"({"agent_id":"a1","cap_id":"c1","message":"cap c1 blocked"})");
  Alert a;
  a.kind = AlertKind::kCapAlert;
  EXPECT_EQ(dead_letter_row(a, "email", 1, "unknown").alert_kind.size(), 11u);
}

TEST(AlertTest, SlackAttachment) {
  EXPECT_EQ(SlackTransport::render_payload(blocked()).dump(),
            R"({"attachments":[{"color":"#d11212","fields":[{"short":true,"title":"agent",)"
            R"("value":"a1"}],"text":"cap c1 blocked","title":"Quillbeck )"
            "\u2014"
            R"( Cap Blocked",)"
            R"("ts":1772366400}]})");
  // Severity is left at its default, kInfo, which gives the first colour checked. The numeric
  // message and the missing agent_id both count as absent, so the placeholders "(no message)" and
  // "?" must appear.
  Alert bare;
  bare.ts = at("2026-03-01T12:00:00Z");
  bare.kind = AlertKind::kKillSwitchToggled;
  bare.payload = {{"message", 5}};
  auto j = SlackTransport::render_payload(bare)["attachments"][0];
  EXPECT_EQ(j["color"], "#2eb886");
  EXPECT_EQ(j["fields"][0]["value"], "?");
  EXPECT_EQ(j["text"], "(no message)");
  bare.severity = Severity::kWarning;
  EXPECT_EQ(SlackTransport::render_payload(bare)["attachments"][0]["color"], "#daa038");
}

TEST(AlertTest, EmailSubjectAndBody) {
  auto r = EmailTransport::render_for_test(blocked());
  EXPECT_EQ(r.subject, "[Quillbeck:Critical] Cap Blocked");
  EXPECT_EQ(r.body,
            "ts: 2026-03-01T12:00:00.120+00:00\n"
            "kind: Cap Blocked\n"
            "severity: Critical\n"
            "agent_id: a1\n"
            "message: cap c1 blocked\n"
            "payload: {\n"
            "  \"agent_id\": \"a1\",\n"
            "  \"cap_id\": \"c1\",\n"
            "  \"message\": \"cap c1 blocked\"\n"
            "}\n");
  // A message that is not a string loses its own line in the body, as does the absent agent_id,
  // but its value 3 still reaches the reader through the payload dump. A time on a whole second is
  // written without a fraction.
  Alert a;
  a.ts = at("2026-03-01T00:00:00Z");
  a.kind = AlertKind::kApprovalRequested;
  a.severity = Severity::kWarning;
  a.payload = {{"message", 3}};
  r = EmailTransport::render_for_test(a);
  EXPECT_EQ(r.subject, "[Quillbeck:Warning] Approval Requested");
  EXPECT_EQ(r.body,
            "ts: 2026-03-01T00:00:00+00:00\nkind: Approval Requested\nseverity: Warning\n"
            "payload: {\n  \"message\": 3\n}\n");
}

TEST(AlertTest, StatusTextsAndRetryableStatuses) {
  EXPECT_EQ(status_line_text(404), "404 Not Found");
  EXPECT_EQ(status_line_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_line_text(470), "470 <unknown status code>");
  // 408 and 429 are the two client errors expected to be worth another attempt. 599 has no
  // standard meaning and still counts with the 5xx range, whereas the redirect 302 is not retried.
  for (unsigned s : {408u, 429u, 500u, 503u, 599u}) EXPECT_TRUE(retryable_status(s)) << s;
  for (unsigned s : {101u, 302u, 400u, 401u, 404u}) EXPECT_FALSE(retryable_status(s)) << s;
}

TEST(EmailMessageTest, Mailboxes) {
  struct Case {
    const char* text;
    std::optional<Mailbox> want;
  };
  // The accepted forms are a bare address, a name before angle brackets, a quoted name and a
  // domain literal. Both inputs with line breaks are refused because a break copied into a header
  // would end it and let the rest, such as "Bcc:", be read as another header.
  const Case cases[] = {
      {"ops@example.com", Mailbox{"", "ops@example.com"}},
      {"  Quill Beck <ops@example.com> ", Mailbox{"Quill Beck", "ops@example.com"}},
      {"\"Beck, Q.\" <q.b+x@mail.example.org>", Mailbox{"Beck, Q.", "q.b+x@mail.example.org"}},
      {"ops@[127.0.0.1]", Mailbox{"", "ops@[127.0.0.1]"}},
      {"ops", std::nullopt},
      {"@example.com", std::nullopt},
      {"ops@", std::nullopt},
      {"o..ps@example.com", std::nullopt},
      {"ops@exa_mple.com", std::nullopt},
      {"Name <ops@example.com", std::nullopt},
      {"ops@example.com>", std::nullopt},
      {"ops@example.com\r\nBcc: x@example.com", std::nullopt},
      {"N\n <ops@example.com>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_mailbox(c.text);
    if (c.want) {
      // ASSERT leaves the test at once, so the dereference on the next line is not reached with an
      // error result.
      ASSERT_TRUE(m) << c.text << ": " << m.error();
      EXPECT_EQ(*m, *c.want) << c.text;
    } else {
      EXPECT_FALSE(m) << c.text;
    }
  }
  EXPECT_EQ(parse_mailbox("ops").error(), "missing separator");
  // An unquoted comma would separate two addresses in a header, so this display name has to be
  // quoted. A name beyond ASCII becomes an encoded word instead: the UTF-8 bytes 5A 6F C3 AB of
  // "Zoë" are Wm/Dqw== in base64.
  EXPECT_EQ(mailbox_header({"Beck, Q.", "q@example.com"}), "\"Beck, Q.\" <q@example.com>");
  EXPECT_EQ(mailbox_header({"Zoë", "z@example.com"}), "=?utf-8?b?Wm/Dqw==?= <z@example.com>");
}

TEST(EmailMessageTest, QuotedPrintable) {
  // The equals sign is the escape character and must itself be escaped. A space just before a line
  // end becomes =20, since mail relays may strip trailing blanks, while the spaces inside the next
  // case's line stay as they are.
  EXPECT_EQ(quoted_printable("a=b\nc \nd"), "a=3Db\r\nc=20\r\nd");
  EXPECT_EQ(quoted_printable("caf\xc3\xa9 \xc2\xa2\n"), "caf=C3=A9 =C2=A2\r\n");
  const std::string long_line(100, 'x');
  const std::string enc = quoted_printable(long_line);
  // A line may hold 76 characters including the "=" of a soft break, so 75 come first and the
  // remaining 25 follow.
  EXPECT_EQ(enc, std::string(75, 'x') + "=\r\n" + std::string(25, 'x'));
  // An encoded byte is never split by a soft break.
  const std::string enc2 = quoted_printable(std::string(74, 'x') + "=");
  // After 74 characters the three of "=3D" would end at column 77, so the soft break comes before
  // them.
  EXPECT_EQ(enc2, std::string(74, 'x') + "=\r\n=3D");
}

TEST(EmailMessageTest, MessageHeadersAndDate) {
  // The half second is cut off, not rounded up: 09.5 is written as 09.
  EXPECT_EQ(rfc5322_date(at("2026-03-03T07:08:09.5Z")), "Tue, 03 Mar 2026 07:08:09 +0000");
  MessageParts p{{"Q", "q@example.com"},       {{"", "a@example.com"}, {"", "b@example.com"}},
                 "[Quillbeck:Info] Cap Alert", "x\n",
                 at("2026-03-03T00:00:00Z"),   "id@example.com"};
  // The second recipient goes on a continuation line that starts with a space, which keeps it part
  // of the To header. The message id is passed in without angle brackets and gains them here, and
  // the blank line separates the headers from the body.
  EXPECT_EQ(build_message(p),
            "From: Q <q@example.com>\r\nTo: a@example.com,\r\n b@example.com\r\n"
            "Subject: [Quillbeck:Info] Cap Alert\r\nDate: Tue, 03 Mar 2026 00:00:00 +0000\r\n"
            "Message-ID: <id@example.com>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\nx\r\n");
}

TEST(EmailMessageTest, EmptyRecipientListIsRefused) {
  store::BlockingPool blocking(1);
  auto t = EmailTransport::make(EmailConfig{"q@example.com", {}, "localhost", 25}, blocking);
  // The refusal comes from make itself, so a missing recipient shows up at construction and not as
  // a failed delivery later.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "email transport requires at least one recipient");
}

TEST(TransportTest, RedactAndErrorTexts) {
  // Both occurrences have to be replaced, not just the first.
  EXPECT_EQ(redact("a SECRET b SECRET", {"SECRET", ""}), "a [redacted] b [redacted]");
  // These prefixes differ from the "retryable: " and "permanent: " of dead-letter rows, which the
  // dispatcher puts before the bare text member.
  EXPECT_EQ(TransportError::retryable("x").to_string(), "retryable transport error: x");
  EXPECT_EQ(TransportError::permanent("y").to_string(), "permanent transport error: y");
}

}  // namespace
}  // namespace quillbeck::alerts
