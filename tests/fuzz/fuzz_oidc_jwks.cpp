// The provider's key set. A set that reads has keys whose conversion to OpenSSL keys fails
// cleanly for anything but RSA and P-256 / P-384 material, and no key of it verifies a token
// whose signature was never made by it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "fuzz_input.hpp"
#include "oidc/json_read.hpp"
#include "oidc/jwk.hpp"
#include "oidc/jws.hpp"

using namespace quillbeck;

namespace {

// A token of each asymmetric algorithm with a signature of the right length made of junk.
const std::vector<oidc::CompactJws>& forged_tokens() {
  static const std::vector<oidc::CompactJws> tokens = [] {
    std::vector<oidc::CompactJws> out;
    const std::string payload = core::base64url_encode(R"({"iss":"i","aud":"a","exp":1})");
    const std::pair<const char*, std::size_t> kAlgs[] = {
        {"RS256", 256}, {"PS256", 256}, {"RS512", 512}, {"ES256", 64}, {"ES384", 96}};
    for (const auto& [alg, sig_len] : kAlgs) {
      const std::string header =
          core::base64url_encode(std::string(R"({"alg":")") + alg + R"("})");
      const std::string token =
          header + "." + payload + "." + core::base64url_encode(std::string(sig_len, '\x5a'));
      auto jws = oidc::parse_compact_jws(token);
      QB_FUZZ_CHECK(jws.has_value());
      out.push_back(std::move(*jws));
    }
    return out;
  }();
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = oidc::parse_provider_json(fuzz::Input(data, size).rest());
  if (!doc) return 0;
  auto set = oidc::parse_jwk_set(*doc);
  if (!set) {
    QB_FUZZ_CHECK(!set.error().empty());
    return 0;
  }
  for (const auto& key : set->keys) {
    auto pkey = oidc::to_public_key(key);
    if (pkey) {
      QB_FUZZ_CHECK(*pkey != nullptr);
      QB_FUZZ_CHECK(key.kty == "RSA" || (key.kty == "EC" && (key.crv == "P-256" ||
                                                             key.crv == "P-384")));
    }
  }
  const std::vector<std::string> algs = {"RS256", "PS256", "RS512", "ES256", "ES384"};
  for (const auto& jws : forged_tokens()) {
    QB_FUZZ_CHECK(!oidc::verify_jws(jws, *set, algs, "").has_value());
  }
  return 0;
}
