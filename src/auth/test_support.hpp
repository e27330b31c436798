#pragma once
// Helpers shared by the auth tests: run an awaitable to completion, and a fixed clock start.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/time.hpp"

namespace quillbeck::auth::testing {

// Runs `op` on a fresh io_context and returns its result (rethrowing its exception).
template <class T>
T sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  auto wrap = [](boost::asio::awaitable<T> inner,
                 std::optional<T>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, wrap(std::move(op), out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// 2026-03-01T12:00:00Z.
inline core::UtcTime t0() { return core::from_unix_seconds(1772366400); }

}  // namespace quillbeck::auth::testing
