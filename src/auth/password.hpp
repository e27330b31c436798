#pragma once
// Panel users' passwords: bcrypt hashing and verification through libxcrypt, and the dummy hash
// that makes a login for an unknown user cost as much as one for a known user.
//
// Hashes are the 60-character modular-crypt text "$2b$12$" + 22 salt + 31 hash characters, the
// salt 16 bytes straight from the operating system (getrandom). bcrypt only ever uses the first
// 72 bytes of a password, so both `hash` and `verify` cut longer input to 72 bytes first (longer
// passwords work; two passwords sharing their first 72 bytes are the same password). A password
// containing a NUL byte is refused by `hash` and never verifies: bcrypt reads the password as a
// C string and would silently ignore everything from the NUL on.
//
// Each hash or verification costs about a quarter of a second of processor time (cost 12):
// call them on a CPU pool of their own (`hash_async`/`verify_async`), never on an I/O thread
// and never on the database's blocking pool, where a few logins would stall every statement. All functions are safe to call from any thread.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/blocking_pool.hpp"

namespace quillbeck::auth::password {

inline constexpr int kCost = 12;
inline constexpr std::size_t kMaxPasswordBytes = 72;  // bcrypt's own limit

struct PasswordError {
  std::string message;  // "random source failed: ...", "password contains a NUL byte", ...
  const std::string& to_string() const noexcept { return message; }
};

// Hashes `password` at cost 12 with a new random salt. Fails when the random source fails or the
// password holds a NUL byte.
[[nodiscard]] core::Result<std::string, PasswordError> hash(std::string_view password);

// Whether `password` matches `stored` (versions 2a, 2b, 2x and 2y at the stored cost). Every
// defect of `stored` (empty, malformed, unknown version, bad cost) gives false. The hash bytes are
// compared in constant time.
bool verify(std::string_view password, std::string_view stored);

// Whether `stored` has the form `verify` accepts ("$2a$", "$2b$", "$2x$" or "$2y$", a cost from
// 04 to 31, 53 characters of bcrypt's base64). A stored text that fails this can never verify.
bool is_bcrypt_hash(std::string_view stored);

// A hash of a fixed placeholder, made once per process with a random salt on first use;
// concurrent first callers wait for the one computation. Verifying against it equalises the
// time of a login for a user that does not exist.
const std::string& dummy_hash();

// `hash` and `verify` run on `pool`, resuming the awaiting coroutine on its own executor.
boost::asio::awaitable<core::Result<std::string, PasswordError>> hash_async(
    store::BlockingPool& pool, std::string password);
boost::asio::awaitable<bool> verify_async(store::BlockingPool& pool, std::string password,
                                          std::string stored);

}  // namespace quillbeck::auth::password
