#include "daemon/wire.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/runtime.hpp"

namespace quillbeck::daemon::wire {
namespace {

TEST(WireTest, RunUntilReturnsOnceTheTokenIsCancelled) {
  struct Case {
    const char* name;
    bool cancel_before_start;
  };
  for (const Case& c :
       {Case{"cancelled from another thread", false}, Case{"already cancelled", true}}) {
    SCOPED_TRACE(c.name);
    auto rt = runtime::Runtime::build(2);
    ASSERT_TRUE(rt.has_value());
    core::ShutdownToken token;
    if (c.cancel_before_start) token.cancel();
    std::thread canceller([token] { token.cancel(); });
    auto result = (*rt)->block_on(run_until("/nonexistent", token, std::nullopt, false));
    canceller.join();
    EXPECT_TRUE(result.has_value());
  }
}

}  // namespace
}  // namespace quillbeck::daemon::wire
