#pragma once
// Routes requests by method and path to handlers.
//
// Patterns are made of literal segments and `{name}` segments that match exactly one non-empty
// path segment. A literal is tried before a parameter at the same place, and the parameter when
// no route below the literal matches the rest of the path (with `/a/b/c` and `/a/{x}/d`, the
// path `/a/b/d` takes the second). Paths are compared exactly
// (a trailing slash makes another path). A path with no route goes to the fallback (404 with
// an empty body when none is set); a path whose routes do not list the method is answered 405
// with an `Allow` header. A GET route also answers HEAD (the server leaves the body out).
//
// Layers wrap everything the router answers, the 404 and 405 answers and the fallback included;
// each layer() call wraps the layers added before it, so the last one added runs first.
//
// Build the router completely, then call handler(): the result shares the frozen table and is
// safe to call from any thread.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace quillbeck::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a handler for method and pattern. Registering the same method and pattern twice, or a
  // malformed pattern, is a programming error and throws std::invalid_argument.
  Router& route(bhttp::verb method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route(bhttp::verb::get, pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route(bhttp::verb::post, pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route(bhttp::verb::put, pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route(bhttp::verb::delete_, pattern, std::move(h)); }

  // Receives every request whose path matches no route, whatever its method.
  Router& fallback(Handler handler);

  // Wraps everything added so far (routes, fallback, earlier layers) in a layer.
  Router& layer(Middleware middleware);

  // Freezes the router into one handler.
  Handler handler() &&;

  // The registered routes as (method, pattern), patterns written as they were registered; for
  // tests that check every route against a table of their own.
  std::vector<std::pair<bhttp::verb, std::string>> routes() const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  Handler fallback_;
  std::vector<Middleware> layers_;
};

}  // namespace quillbeck::http
