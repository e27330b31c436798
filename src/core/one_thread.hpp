#pragma once
// Marks an io_context that exactly one thread runs for the whole of its life. State owned by a
// task of such a context (an actor's) may then be touched directly from any handler of the same
// context: nothing else of that context can run meanwhile, on this thread or any other.
//
// Whoever runs the context marks it, before it runs a handler. An unmarked context is taken to
// be run by any number of threads. Marking and looking up take the context's service lock: look
// the mark up once (when a long-lived object is made), not on every call, except on the marked
// context's own thread once it said run_here_alone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace quillbeck::core {

// Idempotent.
void mark_run_by_one_thread(boost::asio::io_context& ctx);

// Called by the one thread of a marked context before it runs it: one_thread_context then
// answers for that context's executor on this thread without the lookup.
void run_here_alone(boost::asio::io_context& ctx);

// The io_context that runs `ex` (a plain or strand executor of it) when it is marked; nullptr
// otherwise. On that context's thread, ctx->get_executor().running_in_this_thread() is true.
boost::asio::io_context* one_thread_context(const boost::asio::any_io_executor& ex);

}  // namespace quillbeck::core
