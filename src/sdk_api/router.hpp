#pragma once
// The SDK API's route table. The router adds no layer of its own (no logging, no CORS, no
// timeouts); the Unix-socket listener attaches the calling process to each connection.
#include "http/handler.hpp"
#include "sdk_api/state.hpp"

namespace quillbeck::sdk_api {

// The fifteen routes with the state attached; safe to call from any thread.
http::Handler build_router(SharedState state);

}  // namespace quillbeck::sdk_api
