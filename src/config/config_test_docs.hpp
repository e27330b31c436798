/*
 * Keeps a full set of valid sections as name and body pairs and joins them into one TOML document,
 * so that a test states only what differs from it.
 */
#pragma once
// Test helper: a complete config.toml assembled from sections, each of which a test may replace
// or drop.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillbeck::config::testing {

// A vector rather than a map, so the sections are written in the order listed here. Built once, on
// the first call, and shared by reference after that.
inline const std::vector<std::pair<std::string, std::string>>& base_sections() {
  static const std::vector<std::pair<std::string, std::string>> kSections = {
      {"daemon", "data_dir = \"/srv/qb\"\nlog_level = \"info\"\n"},
      {"listeners.panel",
       "bind = \"127.0.0.1\"\nport = 4747\nauth_mode = \"auto\"\ncsrf_ttl_secs = 3600\n"},
      {"listeners.proxy", "bind = \"127.0.0.1\"\nport = 4748\n"},
      {"listeners.sdk_uds", "path = \"quillbeck.sock\"\nmode = \"0600\"\n"},
      {"listeners.mcp_stdio", "enabled = true\n"},
      {"listeners.mcp_http", "enabled = false\nbind = \"127.0.0.1\"\nport = 4749\n"},
      {"providers.openai",
       "upstream_base = \"https://api.openai.com\"\nestimated_output_tokens_default = 512\n"},
      {"providers.anthropic",
       "upstream_base = \"https://api.anthropic.com\"\nestimated_output_tokens_default = 1024\n"},
      {"providers.stripe",
       "api_base = \"https://api.stripe.com\"\nwebhook_path = \"/webhooks/stripe\"\n"},
      {"fail_open",
       "proxy_on_policy_unavailable = true\nproxy_on_audit_unavailable = true\n"
       "sdk_on_daemon_unavailable = true\nmcp_on_policy_unavailable = false\n"
       "stripe_webhook_on_policy_unavailable = false\n"},
      {"reconciliation", "interval_secs = 30\nestimate_drift_alert_pct = 15\n"},
      {"retention", "spend_events_keep_days = 365\n"},
  };
  return kSections;
}

// The base document with some section bodies replaced, some sections dropped and text added at
// the end.
inline std::string config_doc(const std::map<std::string, std::string>& replace = {},
                              const std::set<std::string>& drop = {},
                              const std::string& extra = "") {
  std::string out;
  for (const auto& [name, body] : base_sections()) {
    // Dropping wins over replacing when a name is in both. A name that matches no section is
    // ignored in either argument, so a misspelt one leaves the base document as it was.
    if (drop.count(name)) continue;
    auto it = replace.find(name);
    // A replacement stands for the whole body, not for single keys: replacing listeners.proxy with
    // just a port line also loses its bind line.
    out += "[" + name + "]\n" + (it != replace.end() ? it->second : body) + "\n";
  }
  // Keys in extra that come before any header of its own belong to the last section written,
  // normally retention.
  return out + extra;
}

}  // namespace quillbeck::config::testing
