#pragma once
// io_contexts that one thread runs for their whole life.
//
// The daemon's workers each run an io_context of their own on one thread. On such a context a
// strand adds nothing (its handlers already run one at a time, in order) but costs a lock and
// a queue hand-off at every step, so the code that makes strands asks here first. A context is
// marked by its owner before any work is queued on it; a test's context that several threads
// run is never marked and keeps its strands.
#include <boost/asio/execution_context.hpp>

namespace quillbeck::core {

// Marks `ctx` as run by one thread only, from now until it is destroyed.
void mark_run_by_one_thread(boost::asio::execution_context& ctx);

// Whether `ctx` was marked by mark_run_by_one_thread.
bool run_by_one_thread(boost::asio::execution_context& ctx);

}  // namespace quillbeck::core
