/*
 * Records on an io_context that one thread runs it, as a service held by the context, and answers
 * lookups from an executor back to that context. A thread-local pointer gives the running thread a
 * shortcut past the service registry.
 */
#include "core/one_thread.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace quillbeck::core {

namespace {

// The mark: a service registered on the context.
class RunByOneThread : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;  // NOLINT: asio's service identity
  explicit RunByOneThread(boost::asio::execution_context& ctx) : service(ctx) {}
  RunByOneThread(boost::asio::execution_context& ctx, boost::asio::io_context& io)
      : service(ctx), io(&io) {}
  boost::asio::io_context* io = nullptr;

 private:
  void shutdown() override {}
};

// The marked context this thread runs, once it said so.
thread_local boost::asio::io_context* run_alone_here = nullptr;

}  // namespace

void run_here_alone(boost::asio::io_context& ctx) { run_alone_here = &ctx; }

void mark_run_by_one_thread(boost::asio::io_context& ctx) {
  // make_service throws when the service already exists, so this check makes a repeated call
  // harmless.
  if (!boost::asio::has_service<RunByOneThread>(ctx)) {
    boost::asio::make_service<RunByOneThread>(ctx, ctx);
  }
}

boost::asio::io_context* one_thread_context(const boost::asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  if (run_alone_here) {
    // Only a plain io_context executor matches here; a strand yields null and takes the lookup
    // below.
    const auto* io = ex.target<boost::asio::io_context::executor_type>();
    if (io && &io->context() == run_alone_here) return run_alone_here;
  }
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  // Checked first because use_service would otherwise create the service, leaving a mark with a
  // null io.
  if (!boost::asio::has_service<RunByOneThread>(ctx)) return nullptr;
  return boost::asio::use_service<RunByOneThread>(ctx).io;
}

}  // namespace quillbeck::core
