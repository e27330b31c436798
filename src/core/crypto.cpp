/*
 * Converts bytes to hex and base64 text and back, and wraps OpenSSL's digest, HMAC and random
 * calls. Both base64 forms share one encoder and one decoder, told apart by an argument; the
 * digest and token functions pass raw bytes on to the encoders. Malformed text and a failed random
 * source come back as an Err, while a failed digest or HMAC ends the process, so those functions
 * return a plain value. What outlives a call is the SHA-256 algorithm object, shared by all
 * threads, and one digest context per thread.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <limits>
#include <memory>

#include "core/text.hpp"

namespace quillbeck::core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Without
  // padding this is only an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    // The step through unsigned char matters where char is signed: a byte such as 0xff would
    // otherwise sign-extend and spoil the higher bits of v.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
  };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make four 6-bit indexes: "foo" is 0x666f6f, which splits into 25, 38, 61 and 47,
    // giving "Zm9v".
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills 8 of the 12 bits that two characters carry; the other four stay zero, as
    // b64_decode demands.
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Returns 0 to 63, or -1 for a character outside the chosen alphabet. '=' also gives -1, which is
// how b64_decode refuses padding it has not stripped.
int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Result<std::string, CryptoError> b64_decode(std::string_view in, bool url) {
  const CryptoError bad{url ? "invalid base64url" : "invalid base64"};
  if (!url) {
    // Padded: a multiple of 4 characters, with at most two '=' at the very end.
    if (in.size() % 4 != 0) return Err(bad);
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    // With "====" two '=' are removed and the other two then fail in b64_value.
    in.remove_suffix(pad);
  }
  // A single character beyond a full group holds 6 bits, too few for a byte. Only unpadded text
  // can fail here, as padded text lost at most two characters from a multiple of four.
  if (in.size() % 4 == 1) return Err(bad);
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64_value(c, url);
    if (v < 0) return Err(bad);
    // At most 6 bits are pending before this step and 12 after it, so the 24-bit mask drops only
    // bits already written out.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Left-over bits must be zero for the text to be the canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Err(bad);
  return out;
}

// SHA-256 fetched from the default provider once: EVP_sha256() makes OpenSSL look the
// algorithm up again on every use, which costs about as much as hashing a short input. A function
// static is initialised once, also when threads race to it.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) OPENSSL_die("EVP_MD_fetch(SHA256) failed", __FILE__, __LINE__);
    return m;
  }();
  return md;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Because c is unsigned, both indexes stay within 0 to 15: 0xab picks entries 10 and 11, "ab".
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string, CryptoError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err(CryptoError{"invalid hex"});
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return Err(CryptoError{"invalid hex"});
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, kB64Std, true); }
Result<std::string, CryptoError> base64_decode(std::string_view text) {
  return b64_decode(text, false);
}
std::string base64url_encode(std::string_view bytes) { return b64_encode(bytes, kB64Url, false); }
Result<std::string, CryptoError> base64url_decode(std::string_view text) {
  return b64_decode(text, true);
}

Sha256Digest sha256(std::string_view data) {
  // One context per thread, set up again for every digest: that skips allocating and freeing
  // a context (and its provider state) per call.
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Being thread-local, the context needs no lock, and the deleter frees it when its thread ends.
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  Sha256Digest d{};
  unsigned int len = 0;
  // Only an allocation failure inside OpenSSL makes this fail; there is no sound digest to
  // return then.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1) {
    OPENSSL_die("sha256 failed", __FILE__, __LINE__);
  }
  return d;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  // HMAC takes the key length as an int, so this test must come before the narrowing cast.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      HMAC(sha256_md(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(),
           &len) == nullptr) {
    OPENSSL_die("HMAC(sha256) failed", __FILE__, __LINE__);
  }
  return d;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string, CryptoError> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so larger requests are filled piece by piece. For n = 0 the
    // loop is skipped and the result is an empty string.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      // A failure in a later chunk discards the bytes already drawn; the caller never gets a
      // partly filled string.
      return Err(CryptoError{"random source failed"});
    }
    done += chunk;
  }
  return out;
}

Result<std::string, CryptoError> random_token_hex(std::size_t n) {
  auto r = random_bytes(n);
  if (!r) return Err(std::move(r).error());
  return hex_encode(*r);
}

Result<std::string, CryptoError> random_token_base64url(std::size_t n) {
  auto r = random_bytes(n);
  if (!r) return Err(std::move(r).error());
  return base64url_encode(*r);
}

}  // namespace quillbeck::core
