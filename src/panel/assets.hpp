#pragma once
// The files of the browser application embedded in the executable (today the entry page alone),
// and the router's fallback that serves them: every path that matches no route gets the named
// file, or the entry page so that the application's own routes load it.
#include <optional>
#include <string_view>

#include "http/handler.hpp"

namespace quillbeck::panel {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

class Assets {
 public:
  // The embedded file of that exact, case-sensitive name (backslashes read as slashes).
  static std::optional<EmbeddedFile> get(std::string_view path);
};

// The content type of a file name: by extension, "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view name);

// The fallback: the embedded file named by the path (leading slashes removed; "" is
// "index.html"), else the entry page, both 200; 404 "ui not built" without an entry page.
http::Task<http::Response> spa_or_asset(http::Request& req);

}  // namespace quillbeck::panel
