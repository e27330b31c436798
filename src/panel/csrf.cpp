#include "panel/csrf.hpp"

#include <limits>

#include "core/crypto.hpp"

namespace quillbeck::panel {

namespace {
CsrfStore::Clock::duration ttl_of(std::uint64_t secs) {
  // A lifetime beyond what the clock can count never ends.
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(CsrfStore::Clock::duration::max()).count() /
      2;
  if (secs > static_cast<std::uint64_t>(kMax)) return CsrfStore::Clock::duration::max() / 2;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}
}  // namespace

CsrfStore::CsrfStore(std::uint64_t ttl_secs, Now now)
    : ttl_(ttl_of(ttl_secs)), now_(std::move(now)) {}

std::optional<std::string> CsrfStore::issue() {
  auto token = core::random_token_base64url(32);
  if (!token) return std::nullopt;
  const auto at = now_();
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(*token, at);
  return std::move(*token);
}

bool CsrfStore::verify(std::string_view token) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    const auto age = now > it->second ? now - it->second : Clock::duration::zero();
    it = age >= ttl_ ? tokens_.erase(it) : std::next(it);
  }
  return tokens_.find(token) != tokens_.end();
}

std::size_t CsrfStore::size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

}  // namespace quillbeck::panel
