/*
 * Reads mailbox text into a name and an address, and writes the headers and body of one mail
 * message. Parsing refuses control characters first, then checks the address half by half and
 * unquotes the name. Writing goes through build_message, which gets address values from
 * mailbox_header, the time from rfc5322_date and the body from quoted_printable. The functions
 * keep no state between calls.
 */
#include "alerts/email_message.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "core/crypto.hpp"

namespace quillbeck::alerts {
namespace {

bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool valid_user(std::string_view u) {
  if (u.empty() || u.front() == '.' || u.back() == '.') return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const auto c = static_cast<unsigned char>(u[i]);
    if (c == '.') {
      // Reading one past the dot stays in range, since a dot at the end was refused above.
      if (u[i + 1] == '.') return false;
      continue;
    }
    if (!is_atext(c)) return false;
  }
  return true;
}

bool valid_domain(std::string_view d) {
  if (d.size() > 2 && d.front() == '[' && d.back() == ']') {
    for (char c : d.substr(1, d.size() - 2)) {
      const auto u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || c == '.' || c == ':')) return false;
    }
    return true;
  }
  if (d.empty() || d.size() > 253) return false;
  // Length of the current label. It is 0 right after a dot, so "a..b" fails at its second dot and
  // "example.com." fails at the final return.
  std::size_t label = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-')) return false;
    // A hyphen may not begin or end a label. The end-of-text test comes before d[i + 1], which
    // keeps that read in range.
    if (c == '-' && (label == 0 || i + 1 == d.size() || d[i + 1] == '.')) return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

core::Result<std::string, std::string> parse_address(std::string_view a) {
  // Splitting at the last '@' leaves an earlier one in the user part, where is_atext refuses it:
  // "a@b@c" gives user "a@b" and the error "invalid email user".
  const auto at = a.rfind('@');
  if (at == std::string_view::npos) return core::Err(std::string("missing separator"));
  const auto user = a.substr(0, at);
  const auto domain = a.substr(at + 1);
  if (user.empty() || domain.empty()) return core::Err(std::string("missing domain or user"));
  if (!valid_user(user)) return core::Err(std::string("invalid email user"));
  if (!valid_domain(domain)) return core::Err(std::string("invalid email domain"));
  return std::string(a);
}

core::Result<std::string, std::string> parse_display_name(std::string_view n) {
  n = trim_blanks(n);
  if (n.size() >= 2 && n.front() == '"' && n.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < n.size(); ++i) {
      // A backslash gives way to the character after it, but one right before the closing quote is
      // kept, so that the quote is not taken into the name.
      if (n[i] == '\\' && i + 2 < n.size()) ++i;
      out += n[i];
    }
    return out;
  }
  return std::string(n);
}

bool plain_header_word(std::string_view s) {
  for (char c : s) {
    if (!(is_atext(static_cast<unsigned char>(c)) || c == ' ')) return false;
  }
  return true;
}

bool printable_ascii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string encoded_word(std::string_view s) {
  return "=?utf-8?b?" + core::base64_encode(s) + "?=";
}

}  // namespace

core::Result<Mailbox, std::string> parse_mailbox(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return core::Err(std::string("invalid character in mailbox"));
  }
  text = trim_blanks(text);
  const auto open = text.find('<');
  if (open == std::string_view::npos) {
    if (text.find('>') != std::string_view::npos) {
      return core::Err(std::string("unbalanced angle bracket"));
    }
    auto addr = parse_address(text);
    if (!addr) return core::Err(std::move(addr).error());
    return Mailbox{"", std::move(*addr)};
  }
  // Exactly one '<' is accepted and '>' must come last, so even a quoted name cannot hold a '<'.
  if (text.back() != '>' || text.find('<', open + 1) != std::string_view::npos) {
    return core::Err(std::string("unbalanced angle bracket"));
  }
  auto addr = parse_address(text.substr(open + 1, text.size() - open - 2));
  if (!addr) return core::Err(std::move(addr).error());
  auto name = parse_display_name(text.substr(0, open));
  if (!name) return core::Err(std::move(name).error());
  return Mailbox{std::move(*name), std::move(*addr)};
}

std::string mailbox_header(const Mailbox& m) {
  if (m.name.empty()) return m.address;
  std::string name;
  if (plain_header_word(m.name)) {
    name = m.name;
  } else if (printable_ascii(m.name)) {
    name = "\"";
    for (char c : m.name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += '"';
  } else {
    name = encoded_word(m.name);
  }
  return name + " <" + m.address + ">";
}

std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t col = 0;
  auto emit = [&](std::string_view token) {
    // The limit of 75 leaves one column for the "=" of a soft break. Tokens are not split: at
    // column 74 a "=3D" would reach 77, so it starts the next line.
    if (col + token.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += token;
    col += token.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    // A blank before a line break must be encoded, because mail systems may strip it in transit. A
    // soft break needs no such care, as its "=" follows the blank.
    const bool line_end = i + 1 == text.size() || text[i + 1] == '\n';
    const bool blank = c == ' ' || c == '\t';
    if ((c >= 33 && c <= 126 && c != '=') || (blank && !line_end)) {
      const char ch = static_cast<char>(c);
      emit(std::string_view(&ch, 1));
    } else {
      const char enc[3] = {'=', kHex[c >> 4], kHex[c & 0xf]};
      emit(std::string_view(enc, 3));
    }
  }
  return out;
}

std::string rfc5322_date(core::UtcTime t) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so the time of day stays between 0 and 24 hours for dates
  // before 1970 as well.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d +0000",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string build_message(const MessageParts& parts) {
  std::string m;
  m += "From: " + mailbox_header(parts.from) + "\r\n";
  m += "To: ";
  for (std::size_t i = 0; i < parts.to.size(); ++i) {
    // The line break is followed by a blank, which makes the next line a continuation of To;
    // without it the recipient would be read as a header of its own.
    if (i > 0) m += ",\r\n ";
    m += mailbox_header(parts.to[i]);
  }
  m += "\r\n";
  // A line break fails printable_ascii too, so a subject holding one is base64-encoded and cannot
  // start a new header line.
  m +=
      "Subject: " + (printable_ascii(parts.subject) ? parts.subject : encoded_word(parts.subject)) +
      "\r\n";
  m += "Date: " + rfc5322_date(parts.date) + "\r\n";
  m += "Message-ID: <" + parts.message_id + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "\r\n";
  m += quoted_printable(parts.body);
  // quoted_printable adds no final line break of its own. An empty body needs none, since the
  // message then ends with the blank line above.
  if (m.size() < 2 || m.compare(m.size() - 2, 2, "\r\n") != 0) m += "\r\n";
  return m;
}

}  // namespace quillbeck::alerts
