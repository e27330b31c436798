#pragma once
// Helpers shared by the audit tests: a temporary directory and a migrated pool on a real file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/migrations.hpp"
#include "audit/pool.hpp"

namespace quillbeck::audit::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-audit-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "quillbeck.db"; }

 private:
  std::filesystem::path path_;
};

// Runs one statement and returns its first column of the first row as text (nullopt when there
// is no row or it is NULL); fails the test on a database error.
inline std::optional<std::string> query_text(const Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) return std::nullopt;
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << st.error().message << " in " << sql;
  if (!st) return std::nullopt;
  auto row = st->step();
  EXPECT_TRUE(row) << row.error().message << " in " << sql;
  if (!row || !*row) return std::nullopt;
  return st->opt_text(0);
}

inline std::int64_t query_int(const Pool& pool, const std::string& sql) {
  auto t = query_text(pool, sql);
  return t ? std::stoll(*t) : -1;
}

inline void exec_ok(const Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn) << conn.error().message;
  auto r = (*conn)->exec(sql);
  ASSERT_TRUE(r) << r.error().message << " in " << sql;
}

// A temporary directory with a migrated database.
struct MigratedDb {
  TempDir dir;
  std::optional<Pool> pool;

  explicit MigratedDb(PoolOptions opts = {}) {
    auto p = open_pool(dir.db(), std::move(opts));
    EXPECT_TRUE(p) << p.error().message;
    if (!p) return;
    pool.emplace(std::move(*p));
    auto m = migrations::run_migrations(*pool);
    EXPECT_TRUE(m) << m.error().message;
  }
};

// Polls `cond` until it holds or `limit` passes; returns whether it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A log sink that keeps the messages (level and text) it receives.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(spdlog::level::level_enum level, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.level == level && l.text.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Captures everything logged on `target` from now on (one sink per target per process).
inline std::shared_ptr<CaptureSink> capture_target(const std::string& target) {
  static std::mutex mu;
  static std::vector<std::pair<std::string, std::shared_ptr<CaptureSink>>> sinks;
  std::lock_guard lock(mu);
  for (auto& [t, s] : sinks) {
    if (t == target) {
      s->clear();
      return s;
    }
  }
  auto sink = std::make_shared<CaptureSink>();
  spdlog::drop(target);
  auto lg = std::make_shared<spdlog::logger>(target, sink);
  lg->set_level(spdlog::level::trace);
  spdlog::register_logger(lg);
  sinks.emplace_back(target, sink);
  return sink;
}

}  // namespace quillbeck::audit::testing
