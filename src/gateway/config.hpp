#pragma once
// The gateway file (gateway.toml) and its records: upstream pools with their members and health
// settings, routing rules and the response cache's size. The same records are the panel's JSON
// form of the gateway, read by the same schema (defaults key by key, unknown keys ignored).
//
// A loaded configuration is an immutable value; share it freely between threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/json_strict.hpp"
#include "core/result.hpp"

namespace quillbeck::gateway {

inline constexpr std::string_view kDefaultProbePath = "/v1/models";
std::string default_probe_path();

struct Member {
  std::string base_url;
  std::uint32_t weight = 1;
  std::map<std::string, std::string> headers;
  friend bool operator==(const Member&, const Member&) = default;
};

struct HealthCfg {
  bool active = false;
  std::string probe_path = std::string(kDefaultProbePath);
  std::uint64_t interval_secs = 30;
  std::uint32_t fail_threshold = 3;
  std::uint64_t open_secs = 60;
  friend bool operator==(const HealthCfg&, const HealthCfg&) = default;
};

struct Pool {
  std::string name;
  std::string wire;  // "anthropic" or "openai" once validated
  bool cache = false;
  std::vector<Member> member;
  HealthCfg health;
  friend bool operator==(const Pool&, const Pool&) = default;
};

struct Match {
  std::optional<std::string> model;  // glob on the request's model
  std::optional<std::string> agent;  // glob on the request's agent header
  std::map<std::string, std::string> tag;
  friend bool operator==(const Match&, const Match&) = default;
};

struct Rule {
  Match match;
  std::string pool;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct CacheCfg {
  std::uint64_t max_entries = 1000;
  std::uint64_t ttl_secs = 300;
  friend bool operator==(const CacheCfg&, const CacheCfg&) = default;
};

class GatewayConfigError {
 public:
  enum class Kind { kIo, kToml, kValidation };

  static GatewayConfigError io(std::string text, std::error_code ec) {
    return {Kind::kIo, std::move(text), ec};
  }
  static GatewayConfigError toml(std::string text) { return {Kind::kToml, std::move(text), {}}; }
  static GatewayConfigError validation(std::string text) {
    return {Kind::kValidation, std::move(text), {}};
  }

  Kind kind() const { return kind_; }
  // The carried text without the kind's prefix: the system's or TOML reader's error, or the
  // validation message.
  const std::string& message() const { return message_; }
  std::error_code io_code() const { return code_; }
  // "io: ...", "toml: ...", "validation: ...".
  std::string to_string() const;
  // Io("..."), Toml("..."), Validation("...").
  std::string debug() const;

  friend bool operator==(const GatewayConfigError&, const GatewayConfigError&) = default;

 private:
  GatewayConfigError(Kind k, std::string m, std::error_code ec)
      : kind_(k), message_(std::move(m)), code_(ec) {}
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

struct GatewayConfig {
  std::vector<Pool> pool;
  std::vector<Rule> rule;
  CacheCfg cache;

  // Reads and validates the file. A path whose metadata cannot be read (missing file, dangling
  // link, unsearchable directory) gives the empty configuration. Blocking.
  [[nodiscard]] static core::Result<GatewayConfig, GatewayConfigError> load_from_path(
      const std::filesystem::path& path);
  // Parses TOML text by the schema and validates it.
  [[nodiscard]] static core::Result<GatewayConfig, GatewayConfigError> parse_toml(
      std::string_view text);
  // Reads the panel's JSON form by the same schema; no validation (reload validates).
  [[nodiscard]] static core::Result<GatewayConfig, core::JsonReadError> from_json(
      const nlohmann::json& value);

  // The first broken rule, as a kValidation error.
  [[nodiscard]] core::Result<void, GatewayConfigError> validate() const;

  // The pool of that name, or null.
  const Pool* find_pool(std::string_view name) const;

  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

}  // namespace quillbeck::gateway
