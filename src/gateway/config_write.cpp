/*
 * Renders a GatewayConfig as TOML or JSON and saves the TOML form. For TOML, the pools, the rules
 * and the cache settings pass in that order through one TomlOut, which gathers the text and
 * remembers the first failure, so the writers check nothing themselves and finish gives the
 * verdict. Order matters throughout, because a TOML key belongs to the nearest header above it.
 * The JSON form is built separately and has no failure result.
 */
#include "gateway/config_write.hpp"

#include <cstdint>
#include <limits>
#include <system_error>

#include "toml_edit/document.hpp"

namespace quillbeck::gateway {
namespace {

// Collects the lines of the file; the first failure sticks.
class TomlOut {
 public:
  void header(std::string_view h) {
    if (!text_.empty()) text_ += '\n';
    text_ += h;
    text_ += '\n';
  }
  // `value` must already be valid TOML, since only the key is quoted here where it needs it.
  void line(std::string_view key, const std::string& value) {
    auto k = toml_edit::toml_write_key(key);
    if (!k) return fail(k.error().message);
    text_ += *k + " = " + value + "\n";
  }
  void str(std::string_view key, std::string_view value) {
    auto v = toml_edit::toml_write_string(value);
    // The line is skipped and later calls still append, leaving the text incomplete; finish then
    // returns the error instead.
    if (!v) return fail(v.error().message);
    line(key, *v);
  }
  void boolean(std::string_view key, bool b) { line(key, b ? "true" : "false"); }
  void uint(std::string_view key, std::uint64_t n) {
    // TOML integers are read back as signed 64-bit: 9223372036854775807 is written, and
    // 9223372036854775808 fails.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("value of `" + std::string(key) +
                  "` is out of range for a TOML integer: " + std::to_string(n));
    }
    line(key, std::to_string(n));
  }
  void map(const std::map<std::string, std::string>& m) {
    for (const auto& [k, v] : m) str(k, v);
  }

  // Moves the text out, so it is called once, after the last line.
  core::Result<std::string, core::AtomicWriteError> finish() {
    if (error_) {
      return core::Err(
          core::AtomicWriteError{std::make_error_code(std::errc::invalid_argument), *error_});
    }
    return std::move(text_);
  }

 private:
  void fail(std::string m) {
    if (!error_) error_ = std::move(m);
  }
  std::string text_;
  std::optional<std::string> error_;
};

void write_pool(TomlOut& out, const Pool& p) {
  out.header("[[pool]]");
  out.str("name", p.name);
  out.str("wire", p.wire);
  out.boolean("cache", p.cache);
  // With no members there is no `[[pool.member]]` header to write, so an empty array stands in. It
  // has to come before `[pool.health]`, or the key would land in that table.
  if (p.member.empty()) out.line("member", "[]");
  for (const auto& m : p.member) {
    out.header("[[pool.member]]");
    out.str("base_url", m.base_url);
    out.uint("weight", m.weight);
    out.header("[pool.member.headers]");
    out.map(m.headers);
  }
  // Refers to the latest `[[pool]]` element, so it has to be written before the next pool begins.
  out.header("[pool.health]");
  out.boolean("active", p.health.active);
  out.str("probe_path", p.health.probe_path);
  out.uint("interval_secs", p.health.interval_secs);
  out.uint("fail_threshold", p.health.fail_threshold);
  out.uint("open_secs", p.health.open_secs);
}

void write_rule(TomlOut& out, const Rule& r) {
  out.header("[[rule]]");
  out.str("pool", r.pool);
  // The header can be left out when both globs are absent, because `[rule.match.tag]` below
  // creates `match` implicitly. That table is always written, which keeps the required `match` key
  // present when the file is read.
  if (r.match.model || r.match.agent) {
    out.header("[rule.match]");
    if (r.match.model) out.str("model", *r.match.model);
    if (r.match.agent) out.str("agent", *r.match.agent);
  }
  out.header("[rule.match.tag]");
  out.map(r.match.tag);
}

nlohmann::json opt_json(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace

core::Result<std::string, core::AtomicWriteError> render_gateway_toml(const GatewayConfig& config) {
  TomlOut out;
  // Empty lists are written before any header. After a `[[pool]]`, the line `rule = []` would
  // become a key of that pool.
  if (config.pool.empty()) out.line("pool", "[]");
  if (config.rule.empty()) out.line("rule", "[]");
  for (const auto& p : config.pool) write_pool(out, p);
  for (const auto& r : config.rule) write_rule(out, r);
  out.header("[cache]");
  out.uint("max_entries", config.cache.max_entries);
  out.uint("ttl_secs", config.cache.ttl_secs);
  return out.finish();
}

nlohmann::json gateway_to_json(const GatewayConfig& config) {
  nlohmann::json pools = nlohmann::json::array();
  for (const auto& p : config.pool) {
    nlohmann::json members = nlohmann::json::array();
    for (const auto& m : p.member) {
      // A braced list of pairs that each start with a string becomes a JSON object, and an empty
      // header map becomes `{}`.
      members.push_back({{"base_url", m.base_url}, {"weight", m.weight}, {"headers", m.headers}});
    }
    pools.push_back({{"name", p.name},
                     {"wire", p.wire},
                     {"cache", p.cache},
                     {"member", std::move(members)},
                     {"health",
                      {{"active", p.health.active},
                       {"probe_path", p.health.probe_path},
                       {"interval_secs", p.health.interval_secs},
                       {"fail_threshold", p.health.fail_threshold},
                       {"open_secs", p.health.open_secs}}}});
  }
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& r : config.rule) {
    rules.push_back({{"pool", r.pool},
                     {"match",
                      {{"model", opt_json(r.match.model)},
                       {"agent", opt_json(r.match.agent)},
                       {"tag", r.match.tag}}}});
  }
  return {
      {"pool", std::move(pools)},
      {"rule", std::move(rules)},
      {"cache", {{"max_entries", config.cache.max_entries}, {"ttl_secs", config.cache.ttl_secs}}}};
}

core::Result<void, core::AtomicWriteError> write_gateway_toml(const std::filesystem::path& path,
                                                              const GatewayConfig& config) {
  // Rendering comes before the lock, so a failure returns without touching the file or holding up
  // another writer.
  auto text = render_gateway_toml(config);
  if (!text) return core::Err(std::move(text).error());
  // The named variable keeps the lock until the function returns, after the file has been
  // replaced.
  core::FileEditLock lock(path);
  return core::atomic_write(path, *text);
}

}  // namespace quillbeck::gateway
