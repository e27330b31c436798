/*
 * Turns passwords into bcrypt text and checks them against stored text, both by way of crypt_rn.
 * Hashing cuts the password, draws a salt, encodes it with the cost into a setting string and runs
 * bcrypt over it. Verifying first checks the shape of the stored text, then uses that text itself
 * as the setting and compares the hash parts. The async forms run the same two functions on a
 * pool.
 */
#include "auth/password.hpp"

#include <crypt.h>
#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "core/crypto.hpp"

namespace quillbeck::auth::password {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashTextLen = 60;  // "$2b$12$" + 53
// 31 characters of 6 bits give 186 bits, enough for the 184 bits of 23 bytes.
constexpr std::size_t kHashPartLen = 31;  // the 23 hash bytes in bcrypt's base64
constexpr std::string_view kPlaceholder = "uniform-delay-filler-for-logins";

bool is_bcrypt_b64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// The part of the password bcrypt uses, or none when it holds a NUL byte there.
std::optional<std::string> usable_key(std::string_view password) {
  // Cutting comes before the NUL search, so a NUL at offset 72 or later is dropped with the tail
  // instead of refused.
  std::string key(password.substr(0, std::min(password.size(), kMaxPasswordBytes)));
  if (key.find('\0') != std::string::npos) return std::nullopt;
  return key;
}

// Whether `s` has the shape "$2?$NN$" + 53 base64 characters, with a known version and a cost
// libxcrypt accepts (4 to 31).
bool well_formed_text(std::string_view s) {
  // Must stay first: the fixed indexes below need all 60 characters.
  if (s.size() != kHashTextLen) return false;
  if (s[0] != '$' || s[1] != '2' || s[3] != '$' || s[6] != '$') return false;
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'x' && s[2] != 'y') return false;
  if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9') return false;
  const int cost = (s[4] - '0') * 10 + (s[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(s.begin() + 7, s.end(), is_bcrypt_b64);
}

// crypt_rn over `key` with `setting`; none when libxcrypt refuses.
std::optional<std::string> run_crypt(const std::string& key, const std::string& setting) {
  // Each call has its own work area, so concurrent calls share nothing; the heap keeps this large
  // struct off the thread's stack.
  auto data = std::make_unique<crypt_data>();  // value-initialised: zeroed, as crypt_rn wants
  const char* out = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] != '$') return std::nullopt;  // "*0"/"*1" are failure tokens
  return std::string(out);
}

core::Result<std::string, PasswordError> os_random(std::size_t n) {
  std::string buf(n, '\0');
  std::size_t got = 0;
  // getrandom may deliver less than asked or be interrupted. After 10 of 16 bytes, the next round
  // asks for 6 at offset 10.
  while (got < n) {
    const ssize_t r = ::getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Err(PasswordError{std::string("random source failed: ") + std::strerror(errno)});
    }
    got += static_cast<std::size_t>(r);
  }
  return buf;
}

}  // namespace

core::Result<std::string, PasswordError> hash(std::string_view password) {
  auto key = usable_key(password);
  if (!key) return core::Err(PasswordError{"password contains a NUL byte"});
  auto salt = os_random(kSaltBytes);
  if (!salt) return core::Err(std::move(salt).error());
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // Writes "$2b$12$" and the 22 encoded salt characters, the setting crypt_rn needs.
  if (crypt_gensalt_rn("$2b$", kCost, salt->data(), static_cast<int>(salt->size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return core::Err(PasswordError{std::string("bcrypt salt failed: ") + std::strerror(errno)});
  }
  auto out = run_crypt(*key, setting.data());
  if (!out || out->size() != kHashTextLen) return core::Err(PasswordError{"bcrypt failed"});
  return std::move(*out);
}

bool is_bcrypt_hash(std::string_view stored) { return well_formed_text(stored); }

bool verify(std::string_view password, std::string_view stored) {
  if (!is_bcrypt_hash(stored)) return false;
  auto key = usable_key(password);
  if (!key) return false;
  // bcrypt reads version, cost and salt from the start of `stored`, so old hashes verify at their
  // own cost, not kCost.
  auto out = run_crypt(*key, std::string(stored));
  if (!out || out->size() != kHashTextLen) return false;
  // Both texts have 60 characters, so both slices start at 29 and hold 31.
  return core::constant_time_equal(std::string_view(*out).substr(kHashTextLen - kHashPartLen),
                                   stored.substr(kHashTextLen - kHashPartLen));
}

const std::string& dummy_hash() {
  static const std::string kept = [] {
    auto h = hash(kPlaceholder);
    // A returned reference cannot carry an error, so a failed random source or bcrypt run ends the
    // process.
    if (!h) {
      std::fputs("bcrypt of a static string cannot fail\n", stderr);
      std::abort();
    }
    return std::move(*h);
  }();
  return kept;
}

boost::asio::awaitable<core::Result<std::string, PasswordError>> hash_async(
    store::BlockingPool& pool, std::string password) {
  // `hash` takes a view; the callable owns the bytes, which keeps them alive while the pool runs
  // it.
  auto fn = [pw = std::move(password)] { return hash(pw); };
  co_return co_await pool.run(std::move(fn));
}

boost::asio::awaitable<bool> verify_async(store::BlockingPool& pool, std::string password,
                                          std::string stored) {
  auto fn = [pw = std::move(password), st = std::move(stored)] { return verify(pw, st); };
  co_return co_await pool.run(std::move(fn));
}

}  // namespace quillbeck::auth::password
