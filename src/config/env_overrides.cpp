// Environment overrides of config.toml, applied at start (and re-applied by a reload with the
// values captured at start).
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "config/schema.hpp"
#include "core/text.hpp"

namespace quillbeck::config {

// The name is copied because getenv needs a terminated string, which a string_view does not
// promise. The value is copied because a later setenv may invalidate the pointer.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!core::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Copies of the returned lookup share one map, kept alive by the shared_ptr. A variable unset at
// capture has no entry and stays unset for this lookup even if the environment gains it later.
EnvLookup capture_env_overrides(const EnvLookup& from) {
  auto frozen = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (auto name : kEnvOverrideVars) {
    if (auto v = from(name)) frozen->emplace(std::string(name), std::move(*v));
  }
  return [frozen](std::string_view name) -> std::optional<std::string> {
    auto it = frozen->find(name);
    if (it == frozen->end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> parse_env_text(std::string_view value) {
  auto t = core::trim_space(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Matching is exact and case-sensitive. An empty result means "not a boolean" and must be kept
// apart from false, since callers then leave the setting alone.
std::optional<bool> parse_env_bool(std::string_view value) {
  auto t = core::trim_space(value);
  if (t == "1" || t == "true") return true;
  if (t == "0" || t == "false") return false;
  return std::nullopt;
}

// The grammar is checked by hand before strtod runs, because strtod alone would also take "inf",
// "nan", "0x10" and a valid prefix such as the 1 of "1,5".
std::optional<double> parse_env_float(std::string_view value) {
  auto t = core::trim_space(value);
  // [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = digits();
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  // One digit on either side of the point is enough: "1." counts 1 + 0 and passes, while "." and
  // "e1" count 0.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  std::string s(t);
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  // A number too large for a double would become infinite; that is not a usable setting.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_env_u64(std::string_view value) {
  auto t = core::trim_space(value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked. For 18446744073709551616 the product 18446744073709551610 still
    // fits, but adding 6 passes the maximum, which ends in 615.
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

void Config::apply_env_overrides() { apply_env_overrides_from(process_env); }

// A variable that is unset or does not parse leaves the current value as it is. Ranges are not
// checked here, so the result still needs validate().
void Config::apply_env_overrides_from(const EnvLookup& lookup) {
  auto get = [&](std::string_view name) { return lookup(name); };

  if (auto v = get("QUILLBECK_PANEL_BIND")) {
    if (auto s = parse_env_text(*v)) listeners.panel.bind = std::move(*s);
  }
  if (auto v = get("QUILLBECK_PROXY_BIND")) {
    if (auto s = parse_env_text(*v)) listeners.proxy.bind = std::move(*s);
  }
  // Unlike the other variables, this one takes effect even when blank: the list is replaced, so an
  // empty value clears it. Blank pieces are skipped, so "a,,b" gives two entries.
  if (auto v = get("QUILLBECK_TRUSTED_PROXIES")) {
    std::vector<std::string> list;
    std::string_view rest = core::trim_space(*v);
    for (;;) {
      auto comma = rest.find(',');
      auto piece = core::trim_space(rest.substr(0, comma));
      if (!piece.empty()) list.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    listeners.panel.trusted_proxies = std::move(list);
  }
  if (auto v = get("QUILLBECK_ANOMALY_ENABLED")) {
    if (auto b = parse_env_bool(*v)) anomaly.enabled = *b;
  }
  if (auto v = get("QUILLBECK_ANOMALY_EWMA_ALPHA")) {
    if (auto f = parse_env_float(*v)) anomaly.ewma_alpha = *f;
  }
  if (auto v = get("QUILLBECK_ANOMALY_SENSITIVITY_K")) {
    if (auto f = parse_env_float(*v)) anomaly.sensitivity_k = *f;
  }
  if (auto v = get("QUILLBECK_ANOMALY_MIN_OBSERVATIONS")) {
    if (auto n = parse_env_u64(*v)) anomaly.min_observations = *n;
  }
  if (auto v = get("QUILLBECK_ANOMALY_TICK_INTERVAL_SECS")) {
    if (auto n = parse_env_u64(*v)) anomaly.tick_interval_secs = *n;
  }
  if (auto v = get("QUILLBECK_ANOMALY_ALERT_COOLDOWN_SECS")) {
    if (auto n = parse_env_u64(*v)) anomaly.alert_cooldown_secs = *n;
  }
}

}  // namespace quillbeck::config
