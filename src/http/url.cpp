/*
 * Converts between URL text and the parts a client needs, and handles percent escapes and form
 * data. parse_url first tries a direct scan for the common shape and hands whatever that declines
 * to the Boost.URL grammar, so an empty result from the scan means "not decided here" and not
 * "invalid". Both paths must fill Url alike. Of the two decoders, percent_decode rejects bad input
 * as a whole, while the one behind parse_form keeps bad escapes as text.
 */
#include "http/url.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text.hpp"

namespace quillbeck::http {

using core::hex_value;

std::optional<std::string> percent_decode(std::string_view in, bool plus_as_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: for "a%2" the escape is at i = 1, and 1 + 2 >= 3
      // fails it.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the finished text, because one character can be spread over several escapes, as in
  // "%C3%A9".
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string percent_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : in) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex. As
      // unsigned it gives 12 and 3, so "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

namespace {
// A '%' without two hex digits after it is copied as an ordinary character, and the scan goes on
// with the next one: "%zz" stays "%zz". The result is not checked for UTF-8.
std::string form_decode_lenient(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips the gaps left by "&&" or a leading '&', so they yield no empty pair.
    if (part.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives "a" and "b=c"; without one, the value is
    // empty. Splitting comes before decoding, so an escaped '&' or '=' stays part of its key or
    // value.
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    out.emplace_back(form_decode_lenient(k), form_decode_lenient(v));
  }
  return out;
}

std::string Url::host_header() const {
  // The host is stored without brackets, and a colon in it marks an IPv6 address. The brackets
  // must come back, or the port could not be told from the address.
  const bool v6 = host.find(':') != std::string::npos;
  std::string h;
  // Room for two brackets, a colon and five port digits.
  h.reserve(host.size() + 8);
  if (v6) h += '[';
  h += host;
  if (v6) h += ']';
  if (port != (tls ? 443 : 80)) {
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    h += ':';
    h.append(digits, end);
  }
  return h;
}

std::string Url::origin() const {
  return std::string(tls ? "https://" : "http://") + host_header();
}

namespace detail {

namespace {
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Has no ':', '@', '[' or '%', so the host scan stops at a port, user information, an IPv6 literal
// or an escape.
bool host_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// A byte of a path or query other than an escape: pchar, '/' and '?'.
bool target_char(char c) {
  return is_alnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}
}  // namespace

std::optional<Url> parse_plain_url(std::string_view text) {
  Url out;
  if (text.starts_with("https://")) {
    out.tls = true;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < text.size() && host_char(text[i])) ++i;
  if (i == 0) return std::nullopt;
  out.host.assign(text.data(), i);
  out.port = out.tls ? 443 : 80;
  if (i < text.size() && text[i] == ':') {
    std::size_t start = ++i;
    unsigned value = 0;
    // At most five digits are taken, so value can't overflow. With "123456" the sixth digit stays
    // in rest and fails the check for '/'.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 5) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  std::string_view rest = text.substr(i);
  if (rest.empty()) {
    out.target = "/";
    return out;
  }
  if (rest.front() != '/') return std::nullopt;
  for (char c : rest) {
    // Escapes, spaces, control characters and '#' end up here, so a target accepted by this path
    // can be used as written.
    if (!target_char(c)) return std::nullopt;
  }
  out.target.assign(rest);
  return out;
}

core::Result<Url, std::string> parse_any_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return core::Err{std::string("malformed URL (") + parsed.error().message() + ")"};
  // The view points into text, so the parts are copied into out before returning.
  boost::urls::url_view u = *parsed;
  Url out;
  if (u.scheme_id() == boost::urls::scheme::https) {
    out.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return core::Err{std::string("unsupported URL scheme: ") + std::string(u.scheme())};
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return core::Err{std::string("URL has no host")};
  }
  if (u.has_userinfo()) return core::Err{std::string("URL with user information is not supported")};
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.host_ipv6_address().to_string();
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return core::Err{std::string("unsupported host in URL")};
  } else {
    // The decoded name goes into the Host header and the TLS name: no space or control
    // character may come out of an escape.
    auto decoded = percent_decode(u.encoded_host(), false);
    // Taking the byte as unsigned keeps non-ASCII bytes, which may be negative as plain char, from
    // counting as control characters.
    auto unsafe = [](unsigned char c) { return c <= 32 || c == 127; };
    if (!decoded || std::any_of(decoded->begin(), decoded->end(), unsafe)) {
      return core::Err{std::string("invalid host in URL")};
    }
    out.host = *decoded;
  }
  if (u.has_port()) {
    if (u.port().empty()) {
      out.port = out.tls ? 443 : 80;
    } else {
      std::string_view text = u.port();
      unsigned long value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The end pointer must reach the end of the text, so trailing characters are refused, as are
      // overflow, 0 and values above 65535.
      if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535) {
        return core::Err{std::string("invalid port in URL")};
      }
      out.port = static_cast<std::uint16_t>(value);
    }
  } else {
    out.port = out.tls ? 443 : 80;
  }
  // Taken in encoded form, so escapes go on as they were written. The fragment is not copied.
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) {
    target += '?';
    target += u.encoded_query();
  }
  out.target = std::move(target);
  return out;
}

}  // namespace detail

core::Result<Url, std::string> parse_url(std::string_view text) {
  // The direct path gives no reason for declining, so error texts come from parse_any_url.
  if (auto plain = detail::parse_plain_url(text)) return std::move(*plain);
  return detail::parse_any_url(text);
}

}  // namespace quillbeck::http
