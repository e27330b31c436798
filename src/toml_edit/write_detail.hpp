#pragma once
// Internals shared by write.cpp and document.cpp; not for use elsewhere.
#include <string>
#include <string_view>

#include "toml_edit/document.hpp"

namespace quillbeck::toml_edit {

// True for a value written as [section] or [[entries]] where a table can be.
bool toml_written_as_section(const TomlItem& v);
// The `key = value` lines of table's plain values, then its sections (paths under path).
core::Result<std::string, TomlEditError> toml_write_table_body(const TomlPath& path,
                                                               const TomlTable& table);
// "[path]" and the table's body, or one "[[path]]" entry per element of an array of tables.
core::Result<std::string, TomlEditError> toml_write_sections(const TomlPath& path,
                                                             const TomlItem& value);

}  // namespace quillbeck::toml_edit
