/*
 * Serves the embedded browser application from a table compiled into the executable. spa_or_asset
 * derives a file name from the request path, looks it up with Assets::get and labels the bytes
 * through content_type_for. A name without a match is answered with the entry page, so client-side
 * routes survive a reload.
 */
#include "panel/assets.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/text.hpp"

namespace quillbeck::panel {

namespace {

// The entry page produced with the browser application; it loads the script and stylesheet from
// /assets/ and mounts into #root.
constexpr std::string_view kIndexHtml = R"qbhtml(
<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <meta name="color-scheme" content="dark" />
    <title>Quillbeck — agent spend dashboard</title>
    <script type="module" crossorigin src="/assets/index-Qb7d2k9.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/index-Qb7d2k9.css" />
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
)qbhtml";

// substr(1) drops the newline that follows the raw string's opening, so the page begins with its
// doctype.
constexpr std::array<EmbeddedFile, 1> kFiles = {EmbeddedFile{"index.html", kIndexHtml.substr(1)}};

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};
// Extensions must be lower case and without the dot, because the lookup lowers the file's
// extension before comparing.
constexpr std::array<MimeRow, 18> kMime = {{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
}};

}  // namespace

std::optional<EmbeddedFile> Assets::get(std::string_view path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  for (const auto& f : kFiles) {
    if (f.name == name) return f;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view name) {
  auto slash = name.rfind('/');
  // Cutting at the last slash keeps directory dots out: "v1.2/readme" has no extension and gets
  // the default type.
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the part after the last dot counts: "app.min.JS" becomes "js" and gives text/javascript.
  const std::string ext = core::ascii_lower(base.substr(dot + 1));
  for (const auto& row : kMime) {
    if (row.ext == ext) return row.type;
  }
  return "application/octet-stream";
}

http::Task<http::Response> spa_or_asset(http::Request& req) {
  std::string_view path = req.path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view name = path.empty() ? std::string_view("index.html") : path;
  auto file = Assets::get(name);
  // Chosen before the fallback below, so a path such as "/settings/logo.png" that is not embedded
  // is labelled text/html, matching the entry page actually sent.
  std::string_view type = file ? content_type_for(file->name) : "text/html";
  if (!file) file = Assets::get("index.html");
  if (!file) co_return http::Response::text(http::bhttp::status::not_found, "ui not built");
  http::Response r(http::bhttp::status::ok);
  (void)r.set(http::bhttp::field::content_type, type);
  r.message.body() = std::string(file->bytes);
  co_return r;
}

}  // namespace quillbeck::panel
