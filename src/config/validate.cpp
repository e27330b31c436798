// The checks of a configuration, in their fixed order; the first failure is the answer.
#include "config/schema.hpp"
#include "core/text.hpp"

namespace quillbeck::config {

core::Result<void, ConfigError> Config::validate() const {
  auto fail = [](std::string msg) { return core::Err(ConfigError::invalid(std::move(msg))); };
  const auto& l = listeners;
  // The panel and proxy ports must be non-zero in every configuration. The mcp_http and metrics
  // ports below are checked only when enabled, so a disabled listener may keep port 0.
  if (l.panel.port == 0) return fail("panel.port == 0");
  if (l.proxy.port == 0) return fail("proxy.port == 0");
  if (l.mcp_http.enabled && l.mcp_http.port == 0) {
    return fail("mcp_http.port == 0 (with enabled = true)");
  }
  if (l.metrics.enabled && l.metrics.port == 0) {
    return fail("metrics.port == 0 (with enabled = true)");
  }
  for (const auto& entry : l.panel.trusted_proxies) {
    // The first bad entry ends the check and is quoted in the message.
    if (!IpNet::parse(entry)) {
      return fail("listeners.panel.trusted_proxies: invalid CIDR " + core::debug_quoted(entry) +
                  " (use e.g. \"172.28.0.0/16\")");
    }
  }
  const auto& level = daemon.log_level;
  // The comparison is exact, so "info" passes and "INFO" fails.
  if (level != "trace" && level != "debug" && level != "info" && level != "warn" &&
      level != "error") {
    return fail("invalid log_level: " + level);
  }
  if (auth.oidc.enabled) {
    const auto& o = auth.oidc;
    // Trimming makes a value of spaces count as empty; the stored string is left unchanged.
    if (core::trim_space(o.issuer_url).empty()) {
      return fail("auth.oidc.issuer_url empty (with enabled = true)");
    }
    if (core::trim_space(o.client_id).empty())
      return fail("auth.oidc.client_id empty (with enabled = true)");
    if (core::trim_space(o.client_secret).empty()) {
      return fail("auth.oidc.client_secret empty (with enabled = true)");
    }
    if (core::trim_space(o.redirect_url).empty()) {
      return fail("auth.oidc.redirect_url empty (with enabled = true)");
    }
  }
  return core::Ok{};
}

// Parses the entries anew on each call and keeps their order.
std::vector<IpNet> PanelCfg::trusted_nets() const {
  std::vector<IpNet> out;
  for (const auto& entry : trusted_proxies) {
    // Entries that do not parse are skipped without an error. After a successful validate there
    // are none, so the result then has one net per entry.
    if (auto net = IpNet::parse(entry)) out.push_back(*net);
  }
  return out;
}

}  // namespace quillbeck::config
