#pragma once
// Test helper: an alert transport that keeps every alert it is given, for tests of the
// components that raise alerts.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/transport.hpp"

namespace quillbeck::alerts::testing {

class RecordingTransport final : public Transport {
 public:
  std::string_view name() const noexcept override { return "webhook"; }
  boost::asio::awaitable<DeliveryResult> deliver(const Alert& a) const override {
    std::lock_guard lock(mu_);
    alerts_.push_back(a);
    co_return core::Ok{};
  }
  std::vector<Alert> alerts() const {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  // The alerts' messages, in arrival order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& a : alerts()) out.push_back(a.message().value_or(""));
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards alerts_
  mutable std::vector<Alert> alerts_;
};

}  // namespace quillbeck::alerts::testing
