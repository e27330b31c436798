#pragma once
// The log level filter: a comma-separated list of directives, each a bare level (the default for
// every target) or `target=level` (that target and every target below it, `a` covering `a::b`).
// Level names: trace, debug, info, warn, error, off (any letter case). When several directives
// match a target the longest target wins; a target that no directive matches uses the bare level
// when one was given and is silent otherwise. Immutable once built; safe to share across threads.
#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbeck::daemon {

class LogFilter {
 public:
  // nullopt when the text is not a valid filter (an unknown level, an empty target, no directive
  // at all).
  [[nodiscard]] static std::optional<LogFilter> parse(std::string_view text);
  // parse(text), or the plain "info" filter when the text does not parse.
  [[nodiscard]] static LogFilter parse_or_info(std::string_view text);

  // The most verbose level at which `target` logs (spdlog::level::off: nothing).
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
  [[nodiscard]] bool enabled(std::string_view target, spdlog::level::level_enum level) const {
    return level != spdlog::level::off && level >= level_for(target);
  }
  // The most verbose level any target can log at; loggers use it to drop messages early.
  [[nodiscard]] spdlog::level::level_enum most_verbose() const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum default_ = spdlog::level::off;
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace quillbeck::daemon
