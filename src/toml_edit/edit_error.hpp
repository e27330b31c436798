#pragma once
// The one mapping from the file editor's failures to the error of a component that edits a file
// in place (config.toml, auth.toml, caps.toml, ...). Such an error is an aggregate
// `{kind, detail, code}` whose kind enum has kIo, kTomlParse, kSerialize and kInvalid.
#include <string>
#include <string_view>

#include "core/atomic_write.hpp"
#include "toml_edit/document.hpp"

namespace quillbeck::toml_edit {

template <class Error>
Error edit_error_from_io(const core::AtomicWriteError& e) {
  using Kind = decltype(Error::kind);
  return Error{Kind::kIo, e.message, e.code};
}

template <class Error>
Error edit_error_from_toml(const TomlEditError& e) {
  using Kind = decltype(Error::kind);
  switch (e.kind) {
    case TomlEditErrorKind::kParse:
      return Error{Kind::kTomlParse, e.message, {}};
    case TomlEditErrorKind::kSerialize:
      return Error{Kind::kSerialize, e.message, {}};
    case TomlEditErrorKind::kEdit:
      break;
  }
  return Error{Kind::kInvalid, e.message, {}};
}

// The error's display text: "io: {e}", "toml parse: {e}", "serialize: {e}",
// "<invalid_prefix>{e}"; a component's own further kinds show their detail alone.
template <class Error>
std::string edit_error_text(const Error& e, std::string_view invalid_prefix) {
  using Kind = decltype(Error::kind);
  switch (e.kind) {
    case Kind::kIo:
      return "io: " + e.detail;
    case Kind::kTomlParse:
      return "toml parse: " + e.detail;
    case Kind::kSerialize:
      return "serialize: " + e.detail;
    case Kind::kInvalid:
      return std::string(invalid_prefix) + e.detail;
    default:
      return e.detail;
  }
}

}  // namespace quillbeck::toml_edit
