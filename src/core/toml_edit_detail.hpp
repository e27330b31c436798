#pragma once
// Internals shared by toml_write.cpp and toml_edit.cpp; not for use elsewhere.
#include <string>
#include <string_view>

#include "core/toml_edit.hpp"

namespace quillbeck::core {

// True for a value written as [section] or [[entries]] where a table can be.
bool toml_written_as_section(const TomlItem& v);
// The `key = value` lines of table's plain values, then its sections (paths under path).
Result<std::string, TomlEditError> toml_write_table_body(const TomlPath& path,
                                                         const TomlTable& table);
// "[path]" and the table's body, or one "[[path]]" entry per element of an array of tables.
Result<std::string, TomlEditError> toml_write_sections(const TomlPath& path, const TomlItem& value);

}  // namespace quillbeck::core
