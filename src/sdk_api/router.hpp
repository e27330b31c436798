#pragma once
// The SDK API's route table. The router adds no layer of its own (no logging, no CORS, no
// timeouts); the Unix-socket listener attaches the calling process to each connection.
#include "http/handler.hpp"
#include "http/router.hpp"
#include "sdk_api/state.hpp"

namespace quillbeck::sdk_api {

// The fifteen routes with the state attached; safe to call from any thread.
http::Handler build_router(SharedState state);

// Adds the fifteen routes to `router` (build_router's table); tests list the routes from it.
void mount_routes(http::Router& router, const SharedState& state);

}  // namespace quillbeck::sdk_api
