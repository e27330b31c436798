#pragma once
// URL and query-string helpers shared by the server and the client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::http {

// Decodes %XX escapes (and '+' as a space when plus_as_space). Nothing on a malformed escape or
// when the result is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view in, bool plus_as_space);

// Escapes every byte outside the unreserved set (letters, digits, "-._~").
std::string percent_encode(std::string_view in);

// Splits an application/x-www-form-urlencoded text (a query string) into decoded pairs, in
// order, repeats kept. Lenient like browsers: a malformed escape stays as written.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// The parts of an absolute http or https URL the client needs.
struct Url {
  bool tls = false;
  std::string host;       // without brackets for IPv6
  std::uint16_t port = 0; // the scheme's default when absent
  std::string target;     // path and query, at least "/"
  std::string host_header() const;  // host, with the port when not the default
  std::string origin() const;       // scheme://host:port, the key of the connection pool
};

// Parses an absolute URL with scheme http or https; the text of the problem otherwise.
core::Result<Url, std::string> parse_url(std::string_view text);

namespace detail {
// The two ways parse_url goes, apart for the tests: the shape nearly every upstream URL has
// ("http[s]://name-or-IPv4[:port]/path?query" with no escapes, user information, IPv6 literal
// or fragment) read directly, nothing for any other text; and the general URI grammar.
std::optional<Url> parse_plain_url(std::string_view text);
core::Result<Url, std::string> parse_any_url(std::string_view text);
}  // namespace detail

}  // namespace quillbeck::http
