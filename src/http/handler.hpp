#pragma once
// The shapes of request handlers and middleware layers.
#include <functional>

#include "http/common.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillbeck::http {

// Answers one request. Runs on the connection's strand.
using Handler = std::function<Task<Response>(Request&)>;

// A layer around a handler: it may answer the request itself or pass it on with next(req),
// attaching per-request state to req.ext() first and looking at the answer afterwards.
using Middleware = std::function<Task<Response>(Request&, const Handler& next)>;

// A task that completes at once with `res`. For a handler or layer that is a plain function
// rather than a coroutine: it answers with ready(...) or hands back next(req)'s own task, so
// that the answer of the handler it passes on is not moved through a frame of its own.
Task<Response> ready(Response res);

}  // namespace quillbeck::http
