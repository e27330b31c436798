#pragma once
// Test helper: routes the log lines of some targets into a sink the test can read and wait on.
// Header-only; used by the test binaries of several components.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillbeck::core::testing {

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Lines seen so far.
  std::vector<LogLine> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines at `level` contain `part`.
  std::size_t count(spdlog::level::level_enum level, const std::string& part) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.level == level && l.message.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Waits until a line satisfies pred, or the deadline passes; returns whether one did.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (pred(l)) return true;
      }
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(mu_);
      lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string(msg.payload.data(), msg.payload.size())});
    }
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex mu_;  // guards lines_ (base_sink's own mutex guards sink_it_)
  std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

// Routes `target` to `sink` at every level, replacing its logger.
inline void route_target(const std::string& target, const std::shared_ptr<CaptureSink>& sink) {
  spdlog::drop(target);
  auto lg = std::make_shared<spdlog::logger>(target, sink);
  lg->set_level(spdlog::level::trace);
  spdlog::register_logger(lg);
}

// Routes the given targets into one capture sink for the capture's lifetime.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets)
      : sink_(std::make_shared<CaptureSink>()), targets_(std::move(targets)) {
    for (const auto& t : targets_) route_target(t, sink_);
  }
  ~LogCapture() {
    for (const auto& t : targets_) spdlog::drop(t);
  }
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<std::string> targets_;
};

// Captures everything logged on `target` from now on, for the rest of the process (one sink per
// target; a second call clears and returns the same sink).
inline std::shared_ptr<CaptureSink> capture_target(const std::string& target) {
  static std::mutex mu;  // guards sinks
  static std::vector<std::pair<std::string, std::shared_ptr<CaptureSink>>> sinks;
  std::lock_guard lock(mu);
  for (auto& [t, s] : sinks) {
    if (t == target) {
      s->clear();
      return s;
    }
  }
  auto sink = std::make_shared<CaptureSink>();
  route_target(target, sink);
  sinks.emplace_back(target, sink);
  return sink;
}

}  // namespace quillbeck::core::testing
