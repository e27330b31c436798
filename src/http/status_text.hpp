#pragma once
// The status line text of an answer as messages show it. Pure function, safe from any thread.
#include <string>

namespace quillbeck::http {

// "401 Unauthorized": the code, a space and the standard reason phrase; "<unknown status code>"
// in place of the phrase for a code without one.
std::string status_line_text(unsigned status);

}  // namespace quillbeck::http
