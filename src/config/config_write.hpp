#pragma once
// The panel's edits of files: the [alerts] table of config.toml and the whole of labels.toml.
//
// Both build the complete new text in memory, check that the daemon would load it, and replace
// the file through core::atomic_write (owner read and write only: config.toml can hold the SMTP
// password). A refused edit leaves the file untouched. set_alerts keeps every byte of config.toml
// outside the alerts table (comments, layout, other tables); set_labels keeps the leading comment
// block of labels.toml and rewrites the rest.
//
// Each call holds the file's core::FileEditLock from reading to writing, so edits of one file
// never overlap. Blocking: call off the I/O threads.
#include <filesystem>
#include <string>
#include <system_error>

#include "config/labels.hpp"
#include "config/schema.hpp"
#include "core/result.hpp"
#include "toml_edit/document.hpp"

namespace quillbeck::config {

enum class ConfigWriteErrorKind { kIo, kTomlParse, kSerialize, kInvalid };

struct ConfigWriteError {
  ConfigWriteErrorKind kind;
  std::string detail;    // the system's, parser's or serializer's text, or the load error
  std::error_code code;  // kIo
  // "io: {e}", "toml parse: {e}", "serialize: {e}", "invalid config after edit: {e}"
  std::string to_string() const;
};

// Replaces the alerts table of config.toml (in whatever form it was written, with its sub-tables
// and the comments inside it) by alerts, or adds one. Present keys only; e-mail settings and
// webhook headers as [alerts.email] and [alerts.webhook_headers]. The edited text must load as a
// Config and pass Config::validate (no environment overrides), else kInvalid.
[[nodiscard]] core::Result<void, ConfigWriteError> set_alerts(const std::filesystem::path& path,
                                                              const AlertsConfig& alerts);

// Rewrites labels.toml as its leading comment block (the lines up to the first one that is
// neither a comment starting in the first column nor blank) followed by one `key = "value"` line
// per label in key order. The old file is not parsed, so a broken file can still be replaced.
[[nodiscard]] core::Result<void, ConfigWriteError> set_labels(const std::filesystem::path& path,
                                                              const LabelOverrides& labels);

// The alerts table as set_alerts writes it.
[[nodiscard]] core::Result<toml_edit::TomlTable, ConfigWriteError> alerts_table(
    const AlertsConfig& alerts);

}  // namespace quillbeck::config
