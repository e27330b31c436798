/*
 * Checks header names against a table built at compile time, and values and reason phrases by byte
 * range; the head check applies both to a whole response head.
 */
#include "http/fields.hpp"

#include <array>

namespace quillbeck::http {

namespace {

constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr std::array<bool, 256> kTokenChar = make_token_table();

}  // namespace

bool valid_field_name(std::string_view name) {
  // Without this an empty name would pass, as the loop would find nothing to refuse.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

bool valid_field_value(std::string_view value) {
  bool bad = false;
  // Bytes from 128 up pass, so UTF-8 text is accepted; read as signed char they would be negative
  // and fall under c < 32.
  for (unsigned char c : value) bad |= (c < 32 && c != '\t') | (c == 127);
  return !bad;
}

bool valid_response_head(const bhttp::response_header<>& head) {
  if (!valid_field_value(head.reason())) return false;
  for (const auto& f : head) {
    // Names of known fields come from Beast's own table.
    if (f.name() == bhttp::field::unknown && !valid_field_name(f.name_string())) return false;
    if (!valid_field_value(f.value())) return false;
  }
  return true;
}

}  // namespace quillbeck::http
