// quillbeck-daemon: reads the command line, installs logging, prepares the data directory, takes
// the single-instance lock, raises the open-file limit and runs the service wiring on the
// runtime until it returns.
//
// Exit statuses: 0 after an orderly shutdown or when another instance holds the lock, 1 after a
// start-up error (reported on standard error), 2 after a command-line error.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <variant>

#include "core/error_chain.hpp"
#include "core/log.hpp"
#include "daemon/cli.hpp"
#include "daemon/data_dir.hpp"
#include "daemon/descriptors.hpp"
#include "daemon/home_path.hpp"
#include "daemon/logging.hpp"
#include "daemon/pid.hpp"
#include "daemon/runtime.hpp"
#include "daemon/wire.hpp"

namespace {

using quillbeck::core::StartupError;
namespace qd = quillbeck::daemon;

int report(const StartupError& error) {
  const std::string text = error.report();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// Keeps SIGTERM and SIGINT pending from here to the end of the process: once the runtime's
// threads are gone, the only thread left blocks them, so a late signal can no longer kill a
// daemon that has already shut down in order.
void hold_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Raises the open-file limit as far as allowed; the listeners' connection budget is taken from
// the limit in force.
void raise_descriptor_limit() {
  const auto change = qd::descriptors::raise_open_file_limit();
  auto log = quillbeck::core::logger(qd::descriptors::kLogTarget);
  if (!change.error.empty()) {
    log->warn("could not raise the open-file limit from {}: {}", change.before, change.error);
  } else if (change.after != change.before) {
    log->info("open-file limit raised from {} to {}", change.before, change.after);
  }
}

int run(const qd::Cli& cli) {
  const std::filesystem::path dir = qd::expand_tilde(cli.config_dir, qd::home_dir());

  if (auto made = qd::data_dir::prepare(dir); !made) {
    return report(quillbeck::core::add_context(made.error(), "create config dir " + dir.string()));
  }

  auto acquired = qd::pid::acquire(dir);
  if (!acquired) {
    return report(quillbeck::core::add_context(acquired.error().message(),
                                               "lock " + (dir / qd::pid::kPidFileName).string()));
  }
  if (auto* other = std::get_if<qd::pid::AlreadyRunning>(&*acquired)) {
    if (other->pid) {
      std::fprintf(stderr, "quillbeck-daemon already running (pid %u)\n", *other->pid);
    } else {
      std::fputs("quillbeck-daemon already running\n", stderr);
    }
    return 0;
  }
  // Held until this function returns, after the runtime is gone.
  qd::pid::SingletonGuard guard = std::move(std::get<qd::pid::LockHeld>(*acquired).guard);
  // Only this instance writes there from now on.
  qd::data_dir::remove_interrupted_writes(dir);
  raise_descriptor_limit();

  auto rt = qd::runtime::Runtime::build();
  if (!rt) return report(StartupError(rt.error()));

  qd::wire::RunResult result;
  try {
    result = (*rt)->block_on(qd::wire::run(dir));
  } catch (const std::exception& e) {
    result = quillbeck::core::Err(StartupError(e.what()));
  }
  hold_termination_signals();
  rt->reset();
  if (!result) return report(result.error());
  return 0;
}

}  // namespace

#ifdef QB_WITH_JEMALLOC
// jemalloc reads its options from this symbol when the process starts (MALLOC_CONF in the
// environment still wins). Two arenas instead of four per processor, as for glibc's malloc below:
// with an arena for nearly every thread (workers, database, watchers) the resident size under
// load was 5 MB (a tenth) higher, for no measurable gain in speed.
extern "C" {
const char* malloc_conf = "narenas:2";  // NOLINT: the allocator's own name
}
#endif

int main(int argc, char** argv) {
  // Small allocations skip glibc's fast bins, whose consolidation otherwise runs on every large
  // allocation of the request path. Two arenas instead of eight per core: with one arena per
  // thread that ever allocated, freed memory scattered over dozens of arenas kept the resident
  // size growing under long mixed load.
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_ARENA_MAX, 2);
  auto parsed = qd::parse_cli(argc, argv, std::cout, std::cerr);
  if (auto* exit = std::get_if<qd::CliExit>(&parsed)) return exit->status;
  const auto& cli = std::get<qd::Cli>(parsed);

  // Writes to a closed pipe (standard output read by a process that went away) must fail as
  // errors, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  qd::runtime::build_subscriber(cli.log_level);
  return run(cli);
}
