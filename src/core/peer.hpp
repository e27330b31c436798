#pragma once
// The calling process of an agent SDK socket connection and its application label.
//
// A PeerInfo is built once per connection and then shared read-only by every request on it.
// resolve_label reads only its arguments and a constant table: safe from any thread.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::core {

struct PeerInfo {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::optional<std::string> exe;  // absolute executable path; absent when unreadable/not UTF-8
  std::optional<std::string> app;  // application label; absent without exe or without a match

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// The operator's labels (labels.toml): piece of an executable path -> label.
using LabelOverrides = std::map<std::string, std::string, std::less<>>;

struct CuratedLabel {
  std::string_view piece;
  std::string_view label;
};

// The built-in labels, tried in order; a longer piece comes before the pieces it contains.
extern const std::array<CuratedLabel, 53> kCuratedLabels;

// The label of an executable path: the first operator piece contained in the path (operator
// pieces are tried in key order), else the first built-in row whose piece the path contains,
// else nothing. Containment is an exact byte comparison; an empty operator piece matches every
// path.
std::optional<std::string> resolve_label(std::string_view exe_path,
                                         const LabelOverrides& overrides);

}  // namespace quillbeck::core
