#pragma once
// The application label of a calling process: what the SDK socket reports as the `app` of a
// connection's process, from the path of its executable.
//
// resolve_label reads only its arguments and a constant table: safe from any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/labels.hpp"

namespace quillbeck::sdk_api {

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
                                         const config::LabelOverrides& overrides);

}  // namespace quillbeck::sdk_api
