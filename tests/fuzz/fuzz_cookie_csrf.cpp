// The panel's session cookie and CSRF tokens. Input: the secret, a cookie value to verify, and a
// header block. A signed value verifies only as the value it signs; the session id read from a
// `cookie` header is one whose signature is in that header; a value signed here always reads
// back. CSRF tokens: issued ones verify until their lifetime passes, nothing else ever does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/cookie.hpp"
#include "fuzz_input.hpp"
#include "panel/csrf.hpp"
#include "panel/login.hpp"

namespace cookie = quillbeck::auth::cookie;
namespace panel = quillbeck::panel;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_cookie(const std::string& secret, std::string_view signed_value) {
  auto v = cookie::verify(signed_value, secret);
  if (v) {
    QB_FUZZ_CHECK(v->find('.') == std::string::npos);
    QB_FUZZ_CHECK(lower(cookie::sign(*v, secret)) == lower(signed_value));
    QB_FUZZ_CHECK(!cookie::verify(signed_value, secret + "x"));
  }
  // Whatever the value, what is signed verifies as itself unless it holds a '.'.
  const std::string_view value = signed_value.substr(0, 64);
  auto back = cookie::verify(cookie::sign(value, secret), secret);
  if (value.find('.') == std::string_view::npos) {
    QB_FUZZ_CHECK(back && *back == value);
  } else {
    QB_FUZZ_CHECK(!back);
  }
}

void check_header(const std::string& secret, std::string_view lines) {
  auto req = quillbeck::fuzz::parse_head(lines);
  if (!req) return;
  const auto& headers = req->base();
  auto id = panel::login::session_id_from_cookies(headers, secret);
  if (!id) return;
  auto it = headers.find(boost::beast::http::field::cookie);
  QB_FUZZ_CHECK(it != headers.end());
  QB_FUZZ_CHECK(lower(it->value()).find(lower(cookie::sign(*id, secret))) != std::string::npos);
}

void check_csrf(quillbeck::fuzz::Input& in, std::string_view guess) {
  using Clock = panel::CsrfStore::Clock;
  const std::uint64_t ttl = in.byte() % 4 == 0 ? in.u64() : in.byte();
  Clock::time_point now{};
  panel::CsrfStore store(ttl, [&now] { return now; });
  auto first = store.issue();
  QB_FUZZ_CHECK(first && first->size() == 43);
  now += std::chrono::seconds(in.byte());
  auto second = store.issue();
  QB_FUZZ_CHECK(second && *second != *first);
  const auto waited = std::chrono::seconds(in.byte());
  now += waited;
  if (guess != *first && guess != *second) QB_FUZZ_CHECK(!store.verify(guess));
  // The second token is `waited` old: alive exactly while that is under the lifetime.
  const bool alive = static_cast<std::uint64_t>(waited.count()) < ttl;
  QB_FUZZ_CHECK(store.verify(*second) == alive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillbeck::fuzz::Input in(data, size);
  const std::string secret(in.until('\n'));
  const std::string_view signed_value = in.until('\n');
  check_cookie(secret, signed_value);
  check_csrf(in, signed_value);
  check_header(secret, in.rest());
  return 0;
}
