#pragma once
// The three inner layers of the panel router: the CSRF-store layer, the CSRF guard and the
// session guard, and the signed-in user the session guard attaches.
//
// Refusals are a bare status with an empty body (403 from the CSRF guard; 401 or 500 from the
// session guard). The layers hold no lock of their own.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "auth/users.hpp"
#include "http/handler.hpp"
#include "panel/csrf.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel {

// The signed-in user of a request, read afresh from the stores by the session guard.
struct ResolvedSessionUser {
  std::int64_t user_id = 0;
  auth::Role role = auth::Role::kViewer;
  std::vector<std::int64_t> team_ids;  // ascending; empty when none or the lookup failed
};

// The CSRF store as the CSRF-store layer attaches it to a request.
struct CsrfStoreRef {
  std::shared_ptr<CsrfStore> store;
};

namespace auth_layers {

// The paths the session guard lets through without a user: the health and sign-in routes and
// every path outside "/api/" ("/api" itself included). Exact and case-sensitive.
bool is_exempt(std::string_view path);

// Layer 3: attaches the CSRF store.
http::Middleware csrf_store_layer(std::shared_ptr<CsrfStore> store);
// Layer 4: GET, HEAD and OPTIONS pass; every other method needs a valid `x-csrf-token`.
http::Middleware require_csrf();
// Layer 5: once a user exists, a valid session cookie (exempt paths aside); attaches
// ResolvedSessionUser.
http::Middleware require_session(AppState state);

// The signed-in user of a request, when the session guard attached one.
const ResolvedSessionUser* session_user(const http::Request& req);

}  // namespace auth_layers
}  // namespace quillbeck::panel
