/*
 * Tests the router through whole requests. A helper runs the frozen handler to its end and
 * flattens the answer to "status body", while each route's handler echoes a tag and its
 * parameters, so one string shows which route won and what it captured.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>

namespace quillbeck::http {
namespace {

// The status and body the handler answers for method and target.
std::string answer(const Handler& h, bhttp::verb method, std::string_view target) {
  bhttp::request<bhttp::string_body> msg(method, target, 11);
  ConnectionInfo conn;
  // The null source means no connection stands behind the request, so these handlers must work
  // from its head and parameters.
  Request req(msg, conn, nullptr);
  std::string out;
  asio::io_context ctx;
  auto call = [&]() -> Task<void> {
    Response r = co_await h(req);
    out = std::to_string(r.message.result_int()) + " " + std::string(r.body());
  };
  asio::co_spawn(ctx, call, asio::detached);
  // Returns once the coroutine has finished, so `out` is filled and the locals it refers to are
  // still alive.
  ctx.run();
  return out;
}

Handler params_echo(std::string tag) {
  // The coroutine reads `tag` from the lambda itself, so the handler must outlive the task it
  // returns.
  return [tag](Request& req) -> Task<Response> {
    std::string out = tag;
    for (const auto& [k, v] : req.params()) out += " " + std::string(k) + "=" + v;
    co_return Response::text(bhttp::status::ok, out);
  };
}

TEST(Router, ListsEveryRegisteredRoute) {
  Router r;
  r.get("/", params_echo("root"));
  r.get("/a/{x}/d", params_echo("xd"));
  r.post("/a/{x}/d", params_echo("xd"));
  r.del("/a/b", params_echo("ab"));
  using P = std::pair<bhttp::verb, std::string>;
  auto got = r.routes();
  // routes() follows the tree, not the order of registration: "/a/b" is listed before "/a/{x}/d"
  // although it was added later. Sorting both sides leaves only the content to compare.
  std::sort(got.begin(), got.end());
  std::vector<P> want = {{bhttp::verb::delete_, "/a/b"},
                         {bhttp::verb::get, "/"},
                         {bhttp::verb::get, "/a/{x}/d"},
                         {bhttp::verb::post, "/a/{x}/d"}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(Router, LiteralFirstThenParameterWhenTheLiteralLeadsNowhere) {
  Router r;
  r.get("/a/b/c", params_echo("abc"));
  r.get("/a/{x}/d", params_echo("xd"));
  r.get("/a/{x}", params_echo("x"));
  r.get("/k/{x}/only", params_echo("k-only"));
  r.get("/k/lit/{y}/z", params_echo("k-lit"));
  Handler h = std::move(r).handler();
  struct Case {
    bhttp::verb method;
    std::string target;
    std::string want;
  };
  const auto get = bhttp::verb::get;
  // An answer without a body still has the space after its status. "/a/b/c/d" is 404 on both
  // branches: the literal one ends at "c", and the parameter one has no "c" below it.
  std::vector<Case> cases = {
      {get, "/a/b/c", "200 abc"},
      {get, "/a/b/d", "200 xd x=b"},
      {get, "/a/z/d", "200 xd x=z"},
      {get, "/a/b", "200 x x=b"},  // the literal's node has no route of its own
      {get, "/a/b/e", "404 "},
      {get, "/a/b/c/d", "404 "},
      // A parameter taken on the way down a branch that failed is dropped.
      {get, "/k/lit/only", "200 k-only x=lit"},
      {get, "/k/lit/q/z", "200 k-lit y=q"},
      {bhttp::verb::post, "/a/b/d", "405 "},
      {get, "/a/%FF/d", "400 Invalid URL: path parameter is not valid percent-encoded UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(h, c.method, c.target), c.want) << c.target;
  }
}

}  // namespace
}  // namespace quillbeck::http
