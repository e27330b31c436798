#include "proxy/forward.hpp"

namespace quillbeck::proxy {

http::Task<http::Response> forward_and_complete(const ForwardDeps& deps, ForwardContext ctx) {
  (void)deps;
  (void)ctx;
  co_return http::Response::empty(http::bhttp::status::not_implemented);
}

void emit_unreachable_audit(const AuditSink&, const core::AgentId&, std::string_view,
                            std::string_view, std::int64_t, const core::TagMap&, std::int64_t) {}

}  // namespace quillbeck::proxy
