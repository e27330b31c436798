#pragma once
// The TOML form of a scope predicate, as the file editors write it (caps.toml, auth.toml). It is
// read back by core's TomlValue<ScopePredicate>. A plain function: safe from any thread.
#include "core/scope.hpp"
#include "toml_edit/document.hpp"

namespace quillbeck::toml_edit {

// TOML writing for the file editors: the present fields in declared order, tags (when not
// empty) as an inline table with its keys sorted. The table itself is a [section] unless the
// caller marks it inline.
TomlTable scope_to_toml_table(const core::ScopePredicate& p);

}  // namespace quillbeck::toml_edit
