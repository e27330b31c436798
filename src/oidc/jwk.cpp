/*
 * Turns a provider's JSON key set into Jwk records and, when a signature is to be checked, one
 * record into an OpenSSL public key. parse_jwk_set runs parse_key over the entries, and the first
 * bad one fails the whole set; at that stage members are checked for form only. to_public_key
 * picks the parameters by key type and curve and hands them to from_params, which builds and
 * checks the key. OpenSSL objects are held in unique_ptr with the deleters below, so early returns
 * free them.
 */
#include "oidc/jwk.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"

namespace quillbeck::oidc {
namespace {

using nlohmann::json;

// An absent member gives an empty optional and a member of any other type than string an error; a
// JSON null is therefore an error here, not an absence.
core::Result<std::optional<std::string>, std::string> opt_text(const json& k, const char* name) {
  auto it = k.find(name);
  if (it == k.end()) return std::optional<std::string>();
  if (!it->is_string()) return core::Err(std::string("member `") + name + "` is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

core::Result<std::string, std::string> req_b64(const json& k, const char* name) {
  auto it = k.find(name);
  if (it == k.end()) return core::Err(std::string("missing member `") + name + "`");
  if (!it->is_string()) return core::Err(std::string("member `") + name + "` is not a string");
  auto bytes = core::base64url_decode(it->get_ref<const std::string&>());
  // An empty value is refused under the same message, so a key that parses has bytes in every
  // member its type requires.
  if (!bytes || bytes->empty()) {
    return core::Err(std::string("member `") + name + "` is not base64url");
  }
  return std::move(*bytes);
}

core::Result<Jwk, std::string> parse_key(const json& k) {
  if (!k.is_object()) return core::Err(std::string("not an object"));
  auto kty = k.find("kty");
  if (kty == k.end() || !kty->is_string()) return core::Err(std::string("missing member `kty`"));
  Jwk key;
  key.kty = kty->get<std::string>();
  // Pairs each optional member with its field, so that all three are read and refused alike.
  for (auto [name, slot] :
       {std::pair{"kid", &key.kid}, std::pair{"alg", &key.alg}, std::pair{"use", &key.use}}) {
    auto v = opt_text(k, name);
    if (!v) return core::Err(std::move(v).error());
    *slot = std::move(*v);
  }
  if (key.kty == "RSA") {
    auto n = req_b64(k, "n");
    if (!n) return core::Err(std::move(n).error());
    auto e = req_b64(k, "e");
    if (!e) return core::Err(std::move(e).error());
    key.n = std::move(*n);
    key.e = std::move(*e);
  } else if (key.kty == "EC") {
    auto crv = opt_text(k, "crv");
    if (!crv) return core::Err(std::move(crv).error());
    if (!*crv) return core::Err(std::string("missing member `crv`"));
    key.crv = std::move(*crv);
    auto x = req_b64(k, "x");
    if (!x) return core::Err(std::move(x).error());
    auto y = req_b64(k, "y");
    if (!y) return core::Err(std::move(y).error());
    key.x = std::move(*x);
    key.y = std::move(*y);
  }
  // A key of another type, such as "oct", gets this far with only the common members filled, so
  // one foreign key does not fail the set.
  return key;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The caller owns the result, which is null when OpenSSL cannot allocate it.
BIGNUM* to_bn(const std::string& bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size()), nullptr);
}

core::Result<EvpPkeyPtr, std::string> from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return core::Err(std::string("unusable ") + type + " key");
  }
  // Takes ownership before the check below, so a key that fails it is freed on return.
  EvpPkeyPtr key(raw);
  // Building a key does not prove it sound, so a second context made from the finished key runs
  // the public-key check.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return core::Err(std::string("unusable ") + type + " key");
  }
  return key;
}

}  // namespace

void EvpPkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

core::Result<JwkSet, std::string> parse_jwk_set(const json& doc) {
  if (!doc.is_object()) return core::Err(std::string("key set is not a JSON object"));
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) {
    return core::Err(std::string("key set has no `keys` array"));
  }
  JwkSet set;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    auto k = parse_key((*keys)[i]);
    if (!k) return core::Err("keys[" + std::to_string(i) + "]: " + k.error());
    set.keys.push_back(std::move(*k));
  }
  return set;
}

core::Result<EvpPkeyPtr, std::string> to_public_key(const Jwk& key) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return core::Err(std::string("out of memory"));
  if (key.kty == "RSA") {
    // The builder stores pointers to these numbers and reads them only when from_params converts
    // it, so both must live until that call returns.
    std::unique_ptr<BIGNUM, BnFree> n(to_bn(key.n)), e(to_bn(key.e));
    if (!n || !e || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
      return core::Err(std::string("unusable RSA key"));
    }
    return from_params("RSA", bld.get());
  }
  if (key.kty == "EC") {
    const char* group = nullptr;
    std::size_t size = 0;
    if (key.crv == "P-256") {
      group = "prime256v1";
      size = 32;
    } else if (key.crv == "P-384") {
      group = "secp384r1";
      size = 48;
    } else {
      return core::Err("unsupported curve " + key.crv.value_or(""));
    }
    // Coordinates must have the full width of the curve: a P-256 value of 31 bytes, its leading
    // zero dropped, is refused and not padded. With x and y of fixed width the point below splits
    // in one way only.
    if (key.x.size() != size || key.y.size() != size) {
      return core::Err(std::string("unusable EC key"));
    }
    // For P-256 this is 1 + 32 + 32 = 65 bytes. The builder refers to the buffer without copying
    // it, so the string must outlive from_params.
    std::string point = "\x04" + key.x + key.y;  // uncompressed form
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
      return core::Err(std::string("unusable EC key"));
    }
    return from_params("EC", bld.get());
  }
  return core::Err("unsupported key type " + key.kty);
}

}  // namespace quillbeck::oidc
