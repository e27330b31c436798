#pragma once
// Layer 2 of the panel router, the access guard: refuses (403, empty body) a connection that is
// neither loopback nor a trusted proxy, and a client that is not on the loopback interface while
// the panel is in the open sign-in state, which asks for no password. 500 when no client context
// was attached (the layers assembled in another order).
//
// The names guard, outside every other layer of a panel on a loopback bind: a `Host` that is
// neither a loopback name nor the bind address is refused 403 (DNS rebinding), and so is a
// state-changing request (any method but GET, HEAD and OPTIONS) whose `Origin` is not the
// panel's own (http::is_own_origin). With the rule's check off it passes everything.
#include "http/browser_guard.hpp"
#include "http/handler.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::loopback {

http::Middleware require_access(AppState state);
http::Middleware require_own_names(http::HostRule rule);

}  // namespace quillbeck::panel::loopback
