/*
 * Keeps the routes in a tree with one level per path segment and turns it into a single request
 * handler. route() grows the tree; handler() freezes it, moves it with the fallback into a shared
 * table and wraps the layers around the lookup. A request first finds its node by path, then its
 * handler by method: failing the first leads to 400, the fallback or 404, failing the second to
 * 405. Routes and the fallback must be added before the first layer.
 */
#include "http/router.hpp"

#include <stdexcept>

#include "http/url.hpp"

namespace quillbeck::http {

// One place in the tree. A node without methods is only a passage to deeper routes and does not
// count as a match. param_name names the segment that leads to `param`, not this node's own.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::vector<std::pair<bhttp::verb, Handler>> methods;
  std::string allow;  // the Allow header value, filled when frozen

  Node* literal(std::string_view seg) const {
    for (const auto& [name, child] : literals) {
      if (name == seg) return child.get();
    }
    return nullptr;
  }
};

namespace {

using Node = Router::Node;

// Splits "/a/b" into its segments one at a time; the leading slash is required.
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path) {}
  bool valid() const { return !rest_.empty() && rest_.front() == '/'; }
  // "/" gives one empty segment, and "/a/" gives "a" and then an empty one, which is why a
  // trailing slash makes another path. Call valid() first, since the leading slash is dropped
  // unchecked.
  bool next(std::string_view& seg) {
    if (done_) return false;
    rest_.remove_prefix(1);
    auto slash = rest_.find('/');
    seg = rest_.substr(0, slash);
    if (slash == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      // The slash stays in front for the next call to drop.
      rest_ = rest_.substr(slash);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Writes each node's Allow value once, before requests share the tree. GET and POST give
// "GET,HEAD,POST"; a HEAD route of its own keeps HEAD from being listed twice.
void freeze(Node& n) {
  n.allow.clear();
  bool has_head = false;
  for (auto& [m, h] : n.methods) has_head |= m == bhttp::verb::head;
  for (auto& [m, h] : n.methods) {
    if (!n.allow.empty()) n.allow += ',';
    n.allow += bhttp::to_string(m);
    if (m == bhttp::verb::get && !has_head) n.allow += ",HEAD";
  }
  for (auto& [name, child] : n.literals) freeze(*child);
  if (n.param) freeze(*n.param);
}

using Params = std::vector<std::pair<std::string_view, std::string>>;

// Finds the node of the rest of the path below n, filling params. A literal child is tried
// first; when nothing below it matches, the parameter child is tried. Each node sits at one
// depth, so the search visits a node at most once. bad_param records a segment that a
// parameter could not take because it is not valid percent-encoded UTF-8.
const Node* match_below(const Node& n, Segments segs, Params& params, bool& bad_param) {
  std::string_view seg;
  if (!segs.next(seg)) return n.methods.empty() ? nullptr : &n;
  if (const Node* lit = n.literal(seg)) {
    // `segs` is passed by value, so a failed literal branch leaves this position intact for the
    // parameter branch.
    if (const Node* found = match_below(*lit, segs, params, bad_param)) return found;
  }
  if (!n.param || seg.empty()) return nullptr;
  auto decoded = percent_decode(seg, false);
  if (!decoded) {
    // The flag outlives this branch, but another branch may still match, so it counts only when
    // the whole search fails.
    bad_param = true;
    return nullptr;
  }
  // The key is a view into the node's param_name, so the params must not outlive the table.
  params.emplace_back(n.param_name, std::move(*decoded));
  if (const Node* found = match_below(*n.param, segs, params, bad_param)) return found;
  params.pop_back();
  return nullptr;
}

// Finds the node of path, filling params; nullptr when no route has that path.
const Node* match(const Node& root, std::string_view path, Params& params, bool& bad_param) {
  Segments segs(path);
  if (!segs.valid()) return nullptr;
  return match_below(root, segs, params, bad_param);
}

const Handler* find_method(const Node& n, bhttp::verb method) {
  for (const auto& [m, h] : n.methods) {
    if (m == method) return &h;
  }
  // Tried only after the exact search, so a HEAD handler of its own wins over the GET one.
  if (method == bhttp::verb::head) {
    for (const auto& [m, h] : n.methods) {
      if (m == bhttp::verb::get) return &h;
    }
  }
  return nullptr;
}

struct Table {
  std::unique_ptr<Node> root;
  Handler fallback;
};

}  // namespace

// Wraps a finished answer as a task, so that a plain function can return it where a handler's task
// is expected.
Task<Response> ready(Response res) { co_return std::move(res); }

Router::Router() : root_(std::make_unique<Node>()) {}
// The destructor and moves are defined here because unique_ptr<Node> needs the complete Node.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(bhttp::verb method, std::string_view pattern, Handler handler) {
  if (!layers_.empty()) throw std::invalid_argument("routes must be added before layers");
  Segments segs(pattern);
  if (!segs.valid()) throw std::invalid_argument("route pattern must start with '/'");
  Node* n = root_.get();
  std::string_view seg;
  while (segs.next(seg)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name(seg.substr(1, seg.size() - 2));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        // A place in the tree holds one parameter name: "/a/{x}" and "/a/{y}/d" conflict although
        // they differ further down.
        throw std::invalid_argument("conflicting parameter names in route " + std::string(pattern));
      }
      n = n->param.get();
    } else {
      Node* child = n->literal(seg);
      if (child == nullptr) {
        n->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        child = n->literals.back().second.get();
      }
      n = child;
    }
  }
  for (auto& [m, h] : n->methods) {
    if (m == method) throw std::invalid_argument("duplicate route " + std::string(pattern));
  }
  n->methods.emplace_back(method, std::move(handler));
  return *this;
}

Router& Router::fallback(Handler handler) {
  if (!layers_.empty()) throw std::invalid_argument("the fallback must be set before layers");
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

namespace {
// The pattern "/" is a literal child with an empty name, so its prefix comes out as "/" by itself.
void list_routes(const Node& n, const std::string& prefix,
                 std::vector<std::pair<bhttp::verb, std::string>>& out) {
  for (const auto& [m, h] : n.methods) out.emplace_back(m, prefix.empty() ? "/" : prefix);
  for (const auto& [name, child] : n.literals) list_routes(*child, prefix + "/" + name, out);
  if (n.param) list_routes(*n.param, prefix + "/{" + n.param_name + "}", out);
}
}  // namespace

std::vector<std::pair<bhttp::verb, std::string>> Router::routes() const {
  std::vector<std::pair<bhttp::verb, std::string>> out;
  list_routes(*root_, "", out);
  return out;
}

Handler Router::handler() && {
  freeze(*root_);
  auto table = std::make_shared<Table>(Table{std::move(root_), std::move(fallback_)});
  // Leaves the router with a valid empty tree, so routes() afterwards returns an empty list
  // instead of following a null pointer.
  root_ = std::make_unique<Node>();
  // Not a coroutine: the matched handler's task is handed back as it is.
  Handler h = [table](Request& req) -> Task<Response> {
    bool bad_param = false;
    const Node* n = match(*table->root, req.path(), req.params(), bad_param);
    if (n == nullptr && bad_param) {
      return ready(
          Response::text(bhttp::status::bad_request,
                         "Invalid URL: path parameter is not valid percent-encoded UTF-8"));
    }
    if (n == nullptr) {
      req.params().clear();
      if (table->fallback) return table->fallback(req);
      return ready(Response::empty(bhttp::status::not_found));
    }
    const Handler* target = find_method(*n, req.method());
    if (target == nullptr) {
      Response r(bhttp::status::method_not_allowed);
      r.message.set(bhttp::field::allow, n->allow);
      return ready(std::move(r));
    }
    return (*target)(req);
  };
  for (auto& mw : layers_) {
    // Each turn makes the handler so far the inner one: layers A then B give B around A around the
    // routes.
    h = [mw = std::move(mw), inner = std::move(h)](Request& req) { return mw(req, inner); };
  }
  layers_.clear();
  return h;
}

}  // namespace quillbeck::http
