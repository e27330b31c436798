/*
 * Builds the new text of a configuration file from the old one and the given settings, and puts it
 * in place only after it has been parsed again. Both edits follow the same path: take the file's
 * lock, read, build, check, write. An error at any step returns before the write, and the lock is
 * released on return. They differ in what they keep: set_alerts edits the parsed document, while
 * set_labels carries over only leading lines.
 */
#include "config/config_write.hpp"

#include "core/atomic_write.hpp"
#include "core/text.hpp"
#include "core/toml_record.hpp"
#include "toml_edit/edit_error.hpp"

namespace quillbeck::config {

using core::Err;
using core::Ok;
using core::Result;
using toml_edit::TomlItem;
using toml_edit::TomlTable;

namespace {

ConfigWriteError io_error(const core::AtomicWriteError& e) {
  return toml_edit::edit_error_from_io<ConfigWriteError>(e);
}

ConfigWriteError from_edit(const toml_edit::TomlEditError& e) {
  return toml_edit::edit_error_from_toml<ConfigWriteError>(e);
}

// The file's text, or none when it does not exist.
Result<std::optional<std::string>, ConfigWriteError> read_existing(
    const std::filesystem::path& path) {
  auto text = core::read_file_if_exists(path);
  if (!text) return Err(io_error(text.error()));
  return std::move(*text);
}

}  // namespace

std::string ConfigWriteError::to_string() const {
  return toml_edit::edit_error_text(*this, "invalid config after edit: ");
}

// Unset options add no key at all, while an engaged but empty header map still gives an empty
// table.
Result<TomlTable, ConfigWriteError> alerts_table(const AlertsConfig& alerts) {
  TomlTable t;
  if (alerts.slack_webhook) t.set("slack_webhook", *alerts.slack_webhook);
  if (alerts.email) {
    const EmailAlertConfig& e = *alerts.email;
    toml_edit::TomlArray to;
    for (const auto& r : e.to) to.emplace_back(r);
    TomlTable email;
    email.set("from", e.from).set("to", std::move(to)).set("smtp_host", e.smtp_host);
    email.set("smtp_port", static_cast<std::int64_t>(e.smtp_port));
    if (e.smtp_user) email.set("smtp_user", *e.smtp_user);
    if (e.smtp_pass) email.set("smtp_pass", *e.smtp_pass);
    t.set("email", std::move(email));
  }
  if (alerts.webhook_url) t.set("webhook_url", *alerts.webhook_url);
  if (alerts.webhook_headers) {
    TomlTable headers;
    for (const auto& [k, v] : *alerts.webhook_headers) headers.set(k, v);
    t.set("webhook_headers", std::move(headers));
  }
  // A trial write whose text is thrown away: it makes a value that cannot be written as TOML fail
  // here, before the table goes into a document.
  if (auto w = toml_edit::toml_write_value(TomlItem(t)); !w) return Err(from_edit(w.error()));
  return t;
}

Result<void, ConfigWriteError> set_alerts(const std::filesystem::path& path,
                                          const AlertsConfig& alerts) {
  // Taken before the read. Otherwise another edit could land between reading and writing, and this
  // write would undo it.
  core::FileEditLock lock(path);
  auto old = core::read_text_file_if_exists(path);
  if (!old) return Err(io_error(old.error()));
  toml_edit::TomlDocument doc;
  // A missing file leaves doc empty, so the text checked below then holds the alerts table alone.
  if (old->has_value()) {
    auto parsed = toml_edit::TomlDocument::parse(std::move(**old));
    if (!parsed) return Err(from_edit(parsed.error()));
    doc = std::move(*parsed);
  }
  auto table = alerts_table(alerts);
  if (!table) return Err(std::move(table).error());
  if (auto r = doc.set({"alerts"}, TomlItem(std::move(*table))); !r) {
    return Err(from_edit(r.error()));
  }
  // Config::parse reads and validates, without environment overrides.
  if (auto cfg = Config::parse(doc.text()); !cfg) {
    return Err(ConfigWriteError{ConfigWriteErrorKind::kInvalid, cfg.error().to_string(), {}});
  }
  if (auto w = core::atomic_write(path, doc.text()); !w) return Err(io_error(w.error()));
  return Ok{};
}

Result<void, ConfigWriteError> set_labels(const std::filesystem::path& path,
                                          const LabelOverrides& labels) {
  core::FileEditLock lock(path);
  auto old = read_existing(path);
  if (!old) return Err(std::move(old).error());

  std::string text;
  if (old->has_value()) {
    std::string_view rest = **old;
    // Copies the leading lines one by one, ending each with a plain newline even if it had a
    // carriage return or was the last without one. For example, of "# a", an empty line, " # b"
    // and "k = 1" the first two are kept: the indented comment is neither blank nor has its # in
    // the first column, so copying stops there.
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const bool keep = (!line.empty() && line.front() == '#') ||
                        (core::is_valid_utf8(line) && core::trim_space(line).empty());
      if (!keep) break;
      text.append(line);
      text += '\n';
    }
  }
  // Keys and labels go through the TOML writers, which quote and escape where needed, so a quote
  // or newline in a label cannot break its line.
  for (const auto& [key, label] : labels) {
    auto k = toml_edit::toml_write_key(key);
    if (!k) return Err(from_edit(k.error()));
    auto v = toml_edit::toml_write_string(label);
    if (!v) return Err(from_edit(v.error()));
    text += *k + " = " + *v + "\n";
  }

  // Parses the complete text, the kept lines included, so what is checked is exactly what gets
  // written.
  auto parsed = core::parse_toml(text);
  if (!parsed) {
    return Err(ConfigWriteError{ConfigWriteErrorKind::kInvalid, parsed.error().to_string(), {}});
  }
  for (const auto& [k, v] : *parsed) {
    if (!v.is_string()) {
      return Err(ConfigWriteError{ConfigWriteErrorKind::kInvalid,
                                  "label `" + std::string(k.str()) + "` is not a string",
                                  {}});
    }
  }
  // With no labels this writes just the leading lines, which removes all earlier labels.
  if (auto w = core::atomic_write(path, text); !w) return Err(io_error(w.error()));
  return Ok{};
}

}  // namespace quillbeck::config
