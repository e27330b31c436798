/*
 * Picks the cheapest executor that still runs handlers one at a time, and recognises its own
 * choices later. There are three outcomes: the bare io_context executor when one thread runs the
 * context, a strand over that concrete type, or a strand over the type-erased executor. The two
 * checks test for these same types, so a change to make_io_strand must be carried into them.
 */
#include "http/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/one_thread.hpp"

namespace quillbeck::http {

namespace {
using IoExecutor = asio::io_context::executor_type;
using IoStrand = asio::strand<IoExecutor>;
using AnyStrand = asio::strand<asio::any_io_executor>;
static_assert(sizeof(IoStrand) <= 3 * sizeof(void*), "must fit inside any_io_executor");

// The executor of a context that one thread runs: a strand of its own already.
const IoExecutor* sole_thread_executor(const asio::any_io_executor& ex) {
  const auto* io = ex.target<IoExecutor>();
  return io && core::one_thread_context(ex) == &io->context() ? io : nullptr;
}
}  // namespace

asio::any_io_executor make_io_strand(const asio::any_io_executor& ex) {
  if (const auto* io = sole_thread_executor(ex)) return *io;
  // Unwrapping first matters: AnyStrand over the same executor would work but not be recognised by
  // is_io_strand.
  if (const auto* io = ex.target<IoExecutor>()) return IoStrand(*io);
  return AnyStrand(ex);
}

bool is_io_strand(const asio::any_io_executor& current) {
  return current.target<IoStrand>() != nullptr || sole_thread_executor(current) != nullptr;
}

bool is_strand_over(const asio::any_io_executor& current, const asio::any_io_executor& base) {
  if (const auto* s = current.target<IoStrand>()) {
    const auto* io = base.target<IoExecutor>();
    return io && s->get_inner_executor() == *io;
  }
  // Without a strand object to look into, the executor itself must equal the base.
  if (const auto* io = sole_thread_executor(current)) {
    const auto* b = base.target<IoExecutor>();
    return b && *b == *io;
  }
  if (const auto* s = current.target<AnyStrand>()) return s->get_inner_executor() == base;
  return false;
}

}  // namespace quillbeck::http
