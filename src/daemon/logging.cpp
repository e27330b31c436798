#include "daemon/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "daemon/log_filter.hpp"
#include "daemon/log_line.hpp"

namespace quillbeck::daemon::runtime {
namespace {

// Writes filtered lines to a stdio stream, flushing each one so that a reader on a pipe sees
// every event as it happens. base_sink's mutex serialises the writes.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(LogFilter filter, bool colour, std::FILE* out)
      : filter_(std::move(filter)), colour_(colour), out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(target, msg.level)) return;
    line_.clear();
    append_log_line(line_, msg.time, msg.level, target,
                    std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    std::fwrite(line_.data(), 1, line_.size(), out_);
    std::fflush(out_);
  }
  void flush_() override { std::fflush(out_); }
  // The line layout is fixed; patterns set through spdlog do not apply to this sink.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  const LogFilter filter_;
  const bool colour_;
  std::FILE* const out_;
  std::string line_;  // reused buffer, guarded by the sink mutex
};

constexpr const char* kDefaultTarget = "quillbeck_daemon";

}  // namespace

void build_subscriber(std::string_view log_level) {
  static std::once_flag once;
  std::call_once(once, [&] {
    LogFilter filter = LogFilter::parse_or_info(log_level);
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = no_color == nullptr || *no_color == '\0';
    const auto most_verbose = filter.most_verbose();
    auto sink = std::make_shared<LineSink>(std::move(filter), colour, stdout);
    auto root = std::make_shared<spdlog::logger>(kDefaultTarget, std::move(sink));
    root->set_level(most_verbose);
    spdlog::set_default_logger(std::move(root));
  });
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) { return core::logger(target); }

}  // namespace quillbeck::daemon::runtime
