#pragma once
// Test harness of the proxy's gate tests: the proxy's routes served on loopback with a real
// policy actor, a migrated database, a recording alert transport, an in-memory audit sink and a
// loopback stand-in for the provider's token-counting endpoint. Compiled once in
// test_harness.cpp (qb_proxy_testing).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alerts/dispatcher.hpp"
#include "alerts/test_transport.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "policy/actor.hpp"
#include "proxy/gate.hpp"
#include "proxy/intake.hpp"
#include "proxy/server.hpp"
#include "proxy/state.hpp"
#include "store/test_support.hpp"

namespace quillbeck::proxy::testing {

using namespace std::chrono_literals;

// Audit rows queued by the proxy, kept in memory.
class RowSink {
 public:
  AuditSink sink();
  std::vector<core::AuditEvent> rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  // Waits until at least n rows arrived.
  bool wait(std::size_t n, std::chrono::milliseconds limit = 10s);
  void set_full(bool full) {
    std::lock_guard lock(mu_);
    full_ = full;
  }

 private:
  std::mutex mu_;  // guards rows_ and full_
  std::condition_variable cv_;
  std::vector<core::AuditEvent> rows_;
  bool full_ = false;
};

using alerts::testing::RecordingTransport;

// A loopback HTTP peer answering every request with `handler`.
class FakePeer {
 public:
  FakePeer(http::testing::IoThreads& io, http::Handler handler);
  ~FakePeer() { server_.stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }

 private:
  http::Server server_;
  unsigned short port_ = 0;
};

// The provider's token-counting endpoint: answers {"input_tokens": tokens} and keeps the last
// request it saw.
class CountPeer {
 public:
  explicit CountPeer(http::testing::IoThreads& io);
  std::string base() const { return peer_.base(); }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string last_body() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  // "{target} {x-api-key} {anthropic-version} {content-type}" of the last call.
  std::string last_head() {
    std::lock_guard lock(mu_);
    return last_target_ + " " + last_key_ + " " + last_version_ + " " + last_type_;
  }
  std::atomic<std::int64_t> tokens{1000};

 private:
  std::mutex mu_;  // guards calls_ and last_*
  int calls_ = 0;
  std::string last_body_, last_target_, last_key_, last_version_, last_type_;
  FakePeer peer_;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string retry_after;
};

// The proxy with everything it talks to. Build the state with `state()`, then `start()`.
class ProxyHarness {
 public:
  ProxyHarness();
  ~ProxyHarness();

  ProxyState& state() { return *state_; }
  void set_caps(std::vector<policy::Cap> caps);
  void stop_policy() { policy_stop_.cancel(); }

  void start(http::ServerOptions options = {});

  Answer post(const std::string& path, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});
  Answer get(const std::string& path);

  // The gate alone, for requests it lets through (forwarding is tested on its own).
  GateResult gate(std::string_view provider, std::string_view path, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  core::CancellationToken stop = {});

  http::testing::IoThreads& io() { return io_; }
  unsigned short port() const { return port_; }
  const store::Pool& pool() { return *db_.pool; }
  RowSink& rows() { return rows_; }
  RecordingTransport& transport() { return *transport_; }
  CountPeer& count() { return count_; }

 private:
  static http::Task<GateResult> gate_task(std::shared_ptr<ProxyState> st, std::string_view provider,
                                          std::string_view path, std::string body,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          core::CancellationToken stop);
  static http::Task<Answer> exchange(http::Client client, http::ClientRequest req);

  http::testing::IoThreads io_{2};
  store::testing::MigratedDb db_;
  RowSink rows_;
  CountPeer count_;
  std::shared_ptr<RecordingTransport> transport_;
  std::shared_ptr<ProxyState> state_;
  core::CancellationToken policy_stop_;
  std::optional<http::Server> server_;
  unsigned short port_ = 0;
};

}  // namespace quillbeck::proxy::testing
