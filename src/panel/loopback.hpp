#pragma once
// Layer 2 of the panel router, the access guard: refuses (403, empty body) a connection that is
// neither loopback nor a trusted proxy, and a client that is not on the loopback interface while
// the panel is in the open sign-in state, which asks for no password. 500 when no client context
// was attached (the layers assembled in another order).
#include "http/handler.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::loopback {

http::Middleware require_access(AppState state);

}  // namespace quillbeck::panel::loopback
