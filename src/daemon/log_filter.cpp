/*
 * Turns filter text into a default level plus a list of directives, and finds the level that
 * applies to a target. Parsing leaves the directives sorted by falling target length, so a lookup
 * can stop at the first one that covers the target. One bad item rejects the whole text, so a
 * half-read filter is never returned.
 */
#include "daemon/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace quillbeck::daemon {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  const std::string lower = core::ascii_lower(s);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// A target is one or more `::`-separated segments of letters, digits, '_' and '-'.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  size_t pos = 0;
  while (true) {
    size_t end = t.find("::", pos);
    // After a trailing "::" `pos` equals the size, so the last segment is empty and refused. In
    // "a:::b" the second segment is ":b", which fails on its colon.
    std::string_view seg = t.substr(pos, end == std::string_view::npos ? t.npos : end - pos);
    if (seg.empty()) return false;
    for (char c : seg) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    if (end == std::string_view::npos) return true;
    pos = end + 2;
  }
}

// The match must end at a segment boundary: "a" covers "a" and "a::b", but not "ab", where the
// rest starts with "b" instead of "::".
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view item = trim(text.substr(pos, comma == text.npos ? text.npos : comma - pos));
    // One past the size ends the loop. A trailing comma leaves `pos` equal to the size, which
    // gives one more round with an empty item.
    pos = comma == text.npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;  // tolerate "info," and ",,"
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      filter.default_ = *level;
    } else {
      // Only the first '=' splits the item; a second one lands in the level text and makes it
      // unknown.
      std::string_view target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      // A later directive for the same target replaces the earlier one.
      auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                               [&](const Directive& d) { return d.target == target; });
      if (same != filter.directives_.end()) {
        same->level = *level;
      } else {
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Directives that cover the same target are all prefixes of it and differ in length, since
  // duplicates were merged above. The longest is therefore the most specific, and level_for relies
  // on meeting it first.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::parse_or_info(std::string_view text) {
  if (auto f = parse(text)) return *std::move(f);
  return *parse("info");
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return d.level;
  }
  return default_;
}

spdlog::level::level_enum LogFilter::most_verbose() const {
  auto lowest = default_;
  // spdlog numbers its levels from trace upwards to off, so the smallest value is the most
  // verbose.
  for (const auto& d : directives_) lowest = std::min(lowest, d.level);
  return lowest;
}

}  // namespace quillbeck::daemon
