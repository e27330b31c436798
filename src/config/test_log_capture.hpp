#pragma once
// Test helper: collects the log lines of some targets so a test can wait for one.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillbeck::config::testing {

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

// Routes the given targets into one capture sink for the test's lifetime.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets)
      : sink_(std::make_shared<CaptureSink>()), targets_(std::move(targets)) {
    for (const auto& t : targets_) {
      spdlog::drop(t);
      auto lg = std::make_shared<spdlog::logger>(t, sink_);
      lg->set_level(spdlog::level::trace);
      spdlog::register_logger(lg);
    }
  }
  ~LogCapture() {
    for (const auto& t : targets_) spdlog::drop(t);
  }
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<std::string> targets_;
};

}  // namespace quillbeck::config::testing
