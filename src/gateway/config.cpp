/*
 * Turns gateway TOML or JSON into a GatewayConfig and checks it. Both forms end in read_root,
 * which works down through read_list and the reader of each record, handing every node its path so
 * that an error can name the place. A file goes from load_from_path to parse_toml, which runs
 * validate once the schema read has succeeded. from_json stops after the schema read, so its
 * caller has to run validate before relying on unique pool names, known wires or nonzero weights.
 * No state is kept between calls.
 */
#include "gateway/config.hpp"

#include <sys/stat.h>

#include <set>
#include <string_view>

#include "config/config_error.hpp"
#include "core/text.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::gateway {
namespace {

using core::JsonReadError;
using core::JsonRecordReader;
using core::RecordReader;
using core::TomlError;

// The record readers below are written once over the reader type: the TOML and JSON forms share
// keys, nesting, types and defaults. R is core::RecordReader or core::JsonRecordReader, N the
// node type it reads.

template <class R, class N>
auto read_member(const N& n, std::string_view path) {
  R r(n, std::string(path), {"base_url", "weight", "headers"});
  Member m;
  r.req("base_url", m.base_url);
  // An absent key leaves the default of 1. An explicit 0 fits the type and passes here; validate
  // refuses it later.
  r.opt("weight", m.weight);
  r.opt("headers", m.headers);
  return r.finish(std::move(m));
}

template <class R, class N>
auto read_health(const N& n, std::string_view path) {
  R r(n, std::string(path),
      {"active", "probe_path", "interval_secs", "fail_threshold", "open_secs"});
  // Starts from the defaults, so a table holding only `active = true` still ends up with 30, 3 and
  // 60 for the numbers.
  HealthCfg h;
  r.opt("active", h.active);
  r.opt("probe_path", h.probe_path);
  r.opt("interval_secs", h.interval_secs);
  r.opt("fail_threshold", h.fail_threshold);
  r.opt("open_secs", h.open_secs);
  return r.finish(std::move(h));
}

// F stands last so that callers name R, N and E and let the compiler deduce the callable. The
// element type comes from `*item(n, path)`, which is never evaluated there.
template <class R, class N, class E, class F>
auto read_list(const N& n, std::string_view path, F&& item)
    -> core::Result<std::vector<std::decay_t<decltype(*item(n, path))>>, E> {
  using T = std::decay_t<decltype(*item(n, path))>;
  std::vector<T> out;
  // The two libraries have different array interfaces, so only the branch for the current node
  // type is instantiated.
  if constexpr (std::is_same_v<N, nlohmann::json>) {
    if (!n.is_array()) return core::Err(core::json_type_error(n, path, "a sequence"));
    for (std::size_t i = 0; i < n.size(); ++i) {
      auto v = item(n[i], core::json_index_path(path, i));
      // The first bad element ends the list, and the elements read so far are dropped with it.
      if (!v) return core::Err(std::move(v).error());
      out.push_back(std::move(*v));
    }
  } else {
    const toml::array* a = n.as_array();
    // A plain `[pool]` table lands here, because only `[[pool]]` or an inline array yields an
    // array node.
    if (a == nullptr) return core::Err(core::toml_type_error(n, path, "a sequence"));
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto v = item(*a->get(i), core::toml_index_path(path, i));
      if (!v) return core::Err(std::move(v).error());
      out.push_back(std::move(*v));
    }
  }
  return out;
}

template <class R, class N, class E>
auto read_pool(const N& n, std::string_view path) {
  R r(n, std::string(path), {"name", "wire", "cache", "member", "health"});
  Pool p;
  r.req("name", p.name);
  r.req("wire", p.wire);
  r.opt("cache", p.cache);
  // The lambda fixes the item reader, giving opt the two-argument callable it is used with
  // elsewhere.
  r.opt("member", p.member, [](const N& x, std::string_view px) {
    return read_list<R, N, E>(x, px, read_member<R, N>);
  });
  r.opt("health", p.health, read_health<R, N>);
  return r.finish(std::move(p));
}

template <class R, class N>
auto read_match(const N& n, std::string_view path) {
  R r(n, std::string(path), {"model", "agent", "tag"});
  Match m;
  // Both globs are optional: an absent key, or null in the JSON form, leaves them unset.
  r.opt("model", m.model);
  r.opt("agent", m.agent);
  r.opt("tag", m.tag);
  return r.finish(std::move(m));
}

template <class R, class N>
auto read_rule(const N& n, std::string_view path) {
  R r(n, std::string(path), {"match", "pool"});
  Rule rule;
  // The key is required even when nothing is matched on; `match = {}` is enough.
  r.req("match", rule.match, read_match<R, N>);
  r.req("pool", rule.pool);
  return r.finish(std::move(rule));
}

template <class R, class N>
auto read_cache(const N& n, std::string_view path) {
  R r(n, std::string(path), {"max_entries", "ttl_secs"});
  CacheCfg c;
  r.opt("max_entries", c.max_entries);
  r.opt("ttl_secs", c.ttl_secs);
  return r.finish(std::move(c));
}

template <class R, class N, class E>
auto read_root(const N& n) {
  R r(n, std::string(), {"pool", "rule", "cache"});
  GatewayConfig c;
  r.opt("pool", c.pool, [](const N& x, std::string_view px) {
    return read_list<R, N, E>(x, px, read_pool<R, N, E>);
  });
  r.opt("rule", c.rule,
        [](const N& x, std::string_view px) { return read_list<R, N, E>(x, px, read_rule<R, N>); });
  r.opt("cache", c.cache, read_cache<R, N>);
  return r.finish(std::move(c));
}

}  // namespace

std::string default_probe_path() { return std::string(kDefaultProbePath); }

std::string GatewayConfigError::to_string() const {
  switch (kind_) {
    case Kind::kIo:
      return "io: " + message_;
    case Kind::kToml:
      return "toml: " + message_;
    case Kind::kValidation:
      return "validation: " + message_;
  }
  return message_;
}

std::string GatewayConfigError::debug() const {
  switch (kind_) {
    case Kind::kIo:
      return "Io(" + core::debug_quoted(message_) + ")";
    case Kind::kToml:
      return "Toml(" + core::debug_quoted(message_) + ")";
    case Kind::kValidation:
      return "Validation(" + core::debug_quoted(message_) + ")";
  }
  return message_;
}

core::Result<GatewayConfig, GatewayConfigError> GatewayConfig::load_from_path(
    const std::filesystem::path& path) {
  // The `struct` keyword is needed because the function of the same name hides the type. Only the
  // call's success matters, and the fields are not read.
  struct stat st {};
  // stat follows links: a dangling link, like a missing file, means no gateway file.
  if (::stat(path.c_str(), &st) != 0) return GatewayConfig{};
  // A directory passes stat and fails here, as does text that is not UTF-8; both become kIo
  // errors.
  auto text = config::read_utf8_file(path);
  if (!text) {
    return core::Err(GatewayConfigError::io(text.error().message(), text.error().io_code()));
  }
  return parse_toml(*text);
}

core::Result<GatewayConfig, GatewayConfigError> GatewayConfig::parse_toml(std::string_view text) {
  auto doc = core::parse_toml(text);
  if (!doc) return core::Err(GatewayConfigError::toml(doc.error().to_string()));
  auto cfg = read_root<RecordReader, toml::node, TomlError>(*doc);
  // Schema errors share the kToml kind with syntax errors from the parse above.
  if (!cfg) return core::Err(GatewayConfigError::toml(cfg.error().to_string()));
  if (auto v = cfg->validate(); !v) return core::Err(std::move(v).error());
  return std::move(*cfg);
}

core::Result<GatewayConfig, core::JsonReadError> GatewayConfig::from_json(
    const nlohmann::json& value) {
  return read_root<JsonRecordReader, nlohmann::json, JsonReadError>(value);
}

core::Result<void, GatewayConfigError> GatewayConfig::validate() const {
  auto fail = [](std::string m) { return core::Err(GatewayConfigError::validation(std::move(m))); };
  // Holds views of the pools' own names, which stay valid because this const method leaves the
  // pools alone.
  std::set<std::string_view> seen;
  for (const auto& p : pool) {
    // The name is checked before the wire, so a second pool "a" with a bad wire is reported as a
    // duplicate.
    if (!seen.insert(p.name).second) return fail("duplicate pool name: " + p.name);
    if (p.wire != "anthropic" && p.wire != "openai") {
      return fail("pool '" + p.name + "' has invalid wire '" + p.wire +
                  "' (expected anthropic|openai)");
    }
    if (p.member.empty()) return fail("pool '" + p.name + "' has no members");
    // The index in the message counts from zero: a bad second member is "member 1".
    for (std::size_t i = 0; i < p.member.size(); ++i) {
      if (p.member[i].weight == 0) {
        return fail("pool '" + p.name + "' member " + std::to_string(i) +
                    " has weight 0 (must be >= 1)");
      }
    }
  }
  // Rules come after all pools, so a broken pool is reported first even if the rule stands earlier
  // in the file.
  for (const auto& r : rule) {
    if (find_pool(r.pool) == nullptr) return fail("rule references unknown pool: " + r.pool);
  }
  return core::Ok{};
}

// The result points into `pool` and is valid only while that vector is unchanged and alive.
const Pool* GatewayConfig::find_pool(std::string_view name) const {
  for (const auto& p : pool) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace quillbeck::gateway
