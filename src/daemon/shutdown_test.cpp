#include "daemon/shutdown.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace quillbeck::daemon::shutdown {
namespace {

bool handler_installed(int signo) {
  struct sigaction current {};
  sigaction(signo, nullptr, &current);
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

TEST(WaitForSignalTest, EitherSignalCancelsTheTokenAndLaterOnesAreAbsorbed) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    boost::asio::io_context ctx;
    core::ShutdownToken token;
    boost::asio::co_spawn(ctx, wait_for_signal(token), boost::asio::detached);
    std::thread runner([&] { ctx.run(); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(handler_installed(SIGTERM) && handler_installed(SIGINT)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(handler_installed(SIGTERM) && handler_installed(SIGINT));
    EXPECT_FALSE(token.is_cancelled());

    // Sent to the runner thread: the handler then runs on the thread that set it up, which keeps
    // the thread sanitizer from flagging Asio's lock-free handler.
    // The handlers seen above may still be the previous round's, installed before this round's
    // signal set is registered; a signal sent in that gap is not for us, so send until it lands.
    const pthread_t target = runner.native_handle();
    bool cancelled = false;
    for (int i = 0; i < 600 && !cancelled; ++i) {
      ::pthread_kill(target, signo);
      cancelled = token.wait_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(cancelled);
    // A second signal while the handlers are still installed does not end this process.
    ::pthread_kill(target, SIGTERM);
    ::pthread_kill(target, SIGINT);
    EXPECT_TRUE(handler_installed(SIGTERM) && handler_installed(SIGINT));

    ctx.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace quillbeck::daemon::shutdown
