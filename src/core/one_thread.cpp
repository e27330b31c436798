#include "core/one_thread.hpp"

namespace quillbeck::core {

namespace {
// The mark: a service with no state, found through the context's service registry.
class OneThreadMark : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;  // NOLINT: asio's service identity
  explicit OneThreadMark(boost::asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};
}  // namespace

void mark_run_by_one_thread(boost::asio::execution_context& ctx) {
  if (!boost::asio::has_service<OneThreadMark>(ctx)) boost::asio::make_service<OneThreadMark>(ctx);
}

bool run_by_one_thread(boost::asio::execution_context& ctx) {
  return boost::asio::has_service<OneThreadMark>(ctx);
}

}  // namespace quillbeck::core
