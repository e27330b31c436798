#pragma once
// Checks of header fields before they are written: a name must be a token and a value must hold
// no CR, LF or NUL, so that nothing taken from outside can end a field early, add a field or end
// the head. Pure functions, safe from any thread.
#include <string_view>

#include "http/common.hpp"

namespace quillbeck::http {

// True when `name` is a non-empty token (RFC 9110 §5.6.2).
bool valid_field_name(std::string_view name);
// True when `value` holds no control character but horizontal tab (so no CR, LF or NUL) and no DEL.
bool valid_field_value(std::string_view value);
// True when every field of `head` and its reason phrase pass the checks above.
bool valid_response_head(const bhttp::response_header<>& head);

}  // namespace quillbeck::http
