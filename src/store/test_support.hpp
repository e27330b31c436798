#pragma once
// Helpers shared by the audit tests: a temporary directory and a migrated pool on a real file.
// Compiled once in test_support.cpp (qb_store_testing); only the templates are defined here.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/test_log_capture.hpp"
#include "store/migrations.hpp"
#include "store/pool.hpp"

namespace quillbeck::store::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "quillbeck.db"; }

 private:
  std::filesystem::path path_;
};

// Runs one statement and returns its first column of the first row as text (nullopt when there
// is no row or it is NULL); fails the test on a database error.
std::optional<std::string> query_text(const Pool& pool, const std::string& sql);

std::int64_t query_int(const Pool& pool, const std::string& sql);

void exec_ok(const Pool& pool, const std::string& sql);

// A temporary directory with a migrated database.
struct MigratedDb {
  TempDir dir;
  std::optional<Pool> pool;

  explicit MigratedDb(PoolOptions opts = {});
};

// Polls `cond` until it holds or `limit` passes; returns whether it held.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

using core::testing::capture_target;
using core::testing::CaptureSink;

// The io_context that sync() runs on: one for the whole test process, run by one thread and
// never destroyed, because a database thread may still be inside its post() into the context
// after the result it posted has been taken.
boost::asio::io_context& sync_context();

// Runs `op` on a strand of sync_context() and returns its result (rethrowing its exception).
template <class T>
T sync(boost::asio::awaitable<T> op) {
  auto out = std::make_shared<std::promise<T>>();
  auto result = out->get_future();
  auto wrap = [](boost::asio::awaitable<T> inner,
                 std::shared_ptr<std::promise<T>> slot) -> boost::asio::awaitable<void> {
    slot->set_value(co_await std::move(inner));
  };
  boost::asio::co_spawn(boost::asio::make_strand(sync_context()), wrap(std::move(op), out),
                        [out](std::exception_ptr e) {
                          if (e) out->set_exception(e);
                        });
  return result.get();
}

}  // namespace quillbeck::store::testing
