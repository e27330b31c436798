#pragma once
// The operator's application labels, labels.toml in the data directory: one flat TOML table of
// strings (a piece of an executable path -> the label to report). Read once when the SDK socket
// server starts; an edit takes effect at the next start.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace quillbeck::config {

// The operator's labels: piece of an executable path -> label.
using LabelOverrides = std::map<std::string, std::string, std::less<>>;

// Reads <data_dir>/labels.toml. Never fails: a missing file gives an empty map silently; a file
// that cannot be read, or that is not a flat table of strings, gives an empty map and a warning
// (target "quillbeck_daemon::wire"). Safe from any thread.
LabelOverrides load_label_overrides(const std::filesystem::path& data_dir);

}  // namespace quillbeck::config
