#pragma once
// The pieces of an alert e-mail: mailbox parsing, quoted-printable bodies and the assembled
// RFC 5322 message. Pure functions, safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"

namespace quillbeck::alerts {

struct Mailbox {
  std::string name;     // display name, possibly empty
  std::string address;  // addr-spec: user@domain
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// "user@example.com" or "Display Name <user@example.com>" (the name may be quoted). The address
// is plain ASCII: a dot-atom user part and a domain of letters, digits, hyphens and dots, or an
// address literal in brackets. Control characters are refused anywhere, so nothing read here
// can break a header line. The error is the reason, such as "invalid email domain".
[[nodiscard]] core::Result<Mailbox, std::string> parse_mailbox(std::string_view text);

// The mailbox as a header value: the address alone, or the name (as is, quoted, or as a UTF-8
// encoded word when it is not ASCII) followed by the address in angle brackets.
std::string mailbox_header(const Mailbox& m);

// Quoted-printable (RFC 2045) with CRLF line ends: every line feed of `text` becomes a hard line
// break, lines are soft-broken before 76 characters, and '=', bytes outside printable ASCII and
// blanks at a line's end are encoded.
std::string quoted_printable(std::string_view text);

// "Tue, 03 Mar 2026 12:00:00 +0000"
std::string rfc5322_date(core::UtcTime t);

struct MessageParts {
  Mailbox from;
  std::vector<Mailbox> to;
  std::string subject;  // printable ASCII, or sent as a UTF-8 encoded word
  std::string body;     // UTF-8 text with LF line ends
  core::UtcTime date;
  std::string message_id;  // without the angle brackets
};

// The whole message as sent: header lines, a blank line and the quoted-printable body, every
// line ended by CRLF.
std::string build_message(const MessageParts& parts);

}  // namespace quillbeck::alerts
