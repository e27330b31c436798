#pragma once
// Hex, base64, SHA-256, HMAC-SHA-256, constant-time comparison and secure random bytes, over
// OpenSSL. Byte strings travel as std::string (binary-safe); texts produced here are ASCII.
//
// - hex_encode writes lower case; hex_decode accepts either case and refuses odd lengths.
// - base64_* is the standard alphabet with '=' padding (required when decoding);
//   base64url_* is the URL-safe alphabet without padding ('=' refused when decoding).
//   Decoders refuse characters outside the alphabet and non-zero bits after the last byte, so
//   every accepted text is the one encoding of its bytes.
// - constant_time_equal takes time that depends only on the lengths, never on the contents.
// - random_bytes draws from OpenSSL's CSPRNG (seeded from the operating system).
//
// All functions are thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillbeck::core {

struct CryptoError {
  std::string message;  // "invalid hex", "invalid base64", "random source failed"
  std::string to_string() const { return message; }
};

using Sha256Digest = std::array<std::uint8_t, 32>;

std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<std::string, CryptoError> hex_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::string, CryptoError> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
[[nodiscard]] Result<std::string, CryptoError> base64url_decode(std::string_view text);

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

bool constant_time_equal(std::string_view a, std::string_view b);

// n bytes from the CSPRNG.
[[nodiscard]] Result<std::string, CryptoError> random_bytes(std::size_t n);
// n random bytes as lower-case hex (2n characters) / as base64url without padding.
[[nodiscard]] Result<std::string, CryptoError> random_token_hex(std::size_t n);
[[nodiscard]] Result<std::string, CryptoError> random_token_base64url(std::size_t n);

}  // namespace quillbeck::core
