#pragma once
// The signal task: turns the first SIGTERM or SIGINT into a cancelled ShutdownToken.
#include <boost/asio/awaitable.hpp>

#include "core/cancel.hpp"

namespace quillbeck::daemon::shutdown {

// Installs handlers for SIGTERM, then SIGINT (the process ends with an error report when either
// cannot be installed), waits for the first of them, logs "SIGTERM received" or "SIGINT
// received" and cancels `token`. The handlers then stay installed for as long as the runtime
// runs, so later signals are absorbed instead of killing the process mid-drain; the task itself
// ends only with the runtime.
boost::asio::awaitable<void> wait_for_signal(core::ShutdownToken token);

}  // namespace quillbeck::daemon::shutdown
