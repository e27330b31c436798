#include "panel/csrf.hpp"

#include <array>
#include <cstring>

#include "core/crypto.hpp"

namespace quillbeck::panel {

namespace {

// A token: the expiry instant (8 bytes, big-endian count of the clock's ticks), a random part
// (8 bytes) and the first 16 bytes of the signature over both.
constexpr std::size_t kStampBytes = 8;
constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kMacBytes = 16;
constexpr std::size_t kSignedBytes = kStampBytes + kNonceBytes;
constexpr std::size_t kTokenBytes = kSignedBytes + kMacBytes;
constexpr std::size_t kTokenChars = 43;  // base64url of 32 bytes, unpadded

CsrfStore::Clock::duration ttl_of(std::uint64_t secs) {
  // A lifetime beyond what the clock can count never ends.
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(CsrfStore::Clock::duration::max()).count() /
      2;
  if (secs > static_cast<std::uint64_t>(kMax)) return CsrfStore::Clock::duration::max() / 2;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::string mac(const std::string& key, std::string_view signed_part) {
  const auto digest = core::hmac_sha256(key, signed_part);
  return std::string(reinterpret_cast<const char*>(digest.data()), kMacBytes);
}

}  // namespace

CsrfStore::CsrfStore(std::uint64_t ttl_secs, Now now, std::string_view secret)
    : ttl_(ttl_of(ttl_secs)), now_(std::move(now)) {
  auto salt = core::random_bytes(32);
  if (!salt) return;
  const auto key = core::hmac_sha256(secret, "quillbeck csrf token key\n" + *salt);
  key_.assign(reinterpret_cast<const char*>(key.data()), key.size());
}

std::optional<std::string> CsrfStore::issue() {
  if (key_.empty()) return std::nullopt;
  auto nonce = core::random_bytes(kNonceBytes);
  if (!nonce) return std::nullopt;
  const auto at = now_().time_since_epoch();
  // Saturates rather than wraps: a lifetime past the clock's range never ends.
  const auto expiry = at > Clock::duration::max() - ttl_ ? Clock::duration::max() : at + ttl_;
  auto stamp = static_cast<std::uint64_t>(expiry.count());
  std::string raw(kStampBytes, '\0');
  for (std::size_t i = kStampBytes; i-- > 0; stamp >>= 8) raw[i] = static_cast<char>(stamp & 0xFF);
  raw += *nonce;
  raw += mac(key_, raw);
  return core::base64url_encode(raw);
}

bool CsrfStore::verify(std::string_view token) const {
  if (key_.empty() || token.size() != kTokenChars) return false;
  auto raw = core::base64url_decode(token);
  if (!raw || raw->size() != kTokenBytes) return false;
  const std::string_view signed_part = std::string_view(*raw).substr(0, kSignedBytes);
  if (!core::constant_time_equal(mac(key_, signed_part),
                                 std::string_view(*raw).substr(kSignedBytes))) {
    return false;
  }
  std::uint64_t stamp = 0;
  for (std::size_t i = 0; i < kStampBytes; ++i) {
    stamp = (stamp << 8) | static_cast<unsigned char>((*raw)[i]);
  }
  const Clock::duration expiry(static_cast<Clock::rep>(stamp));
  return now_().time_since_epoch() < expiry;
}

}  // namespace quillbeck::panel
