#pragma once
// Strands for connections and client exchanges.
//
// A strand over the io_context's own executor type fits inside an any_io_executor; a strand over
// an any_io_executor does not, and then every copy or re-wrap of the executor (Asio makes several
// per I/O operation, e.g. to track outstanding work) costs a heap block and a reference count.
// Everything on the request path therefore makes its strands here. On an io_context that one
// thread runs (core/one_thread.hpp) the context's own executor serves as the strand.
#include "http/common.hpp"

namespace quillbeck::http {

// A new strand over `ex` (over the io_context underneath it when there is one), or the
// executor of that io_context itself when one thread runs it.
asio::any_io_executor make_io_strand(const asio::any_io_executor& ex);

// Whether `current` is what make_io_strand makes over an io_context's executor.
bool is_io_strand(const asio::any_io_executor& current);

// Whether `current` is what make_io_strand makes over `base`.
bool is_strand_over(const asio::any_io_executor& current, const asio::any_io_executor& base);

}  // namespace quillbeck::http
