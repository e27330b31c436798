#pragma once
// FileWatcher: watches one file and calls a reload function after it changes. Every hot-reloaded
// file of the daemon (configuration, prices, caps, rate limits, gateway, credentials) uses it.
//
// It watches the file's directory (not recursively) with inotify for events that name the file
// (creation, removal, rename, attribute change, close after writing), and the file itself for
// writes in place, so writes to other files of the directory never wake it. It debounces
// them: a reload runs once the file has been quiet for the debounce time (300 ms), so a slow
// in-place write (`scp`, `cat >`) is read whole, not half-written; a writer that never pauses
// still gets a reload once the first change not yet covered is `max_delay` (2 s) old. A reload
// reads the file as it is then; a change seen during a reload leads to another one, so the last
// reload always sees the final content. An overflow of the notifier's queue (events were lost)
// counts as a change. When the watch is lost (the directory removed, or moved away), the
// watcher tries every 100 ms to watch the directory again and, once it exists, reloads. The
// directory is compared in its canonical form, so a data directory reached through a symbolic
// link works too.
//
// Each watcher runs its own named thread, on which the callbacks run; nothing else is shared
// with it. stop() (and the destructor) ends the thread promptly and joins it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::config {

inline constexpr std::chrono::milliseconds kWatchDebounce{300};
inline constexpr std::chrono::milliseconds kWatchMaxDelay{2000};
inline constexpr std::chrono::milliseconds kWatchRearmInterval{100};

// Failure to start a watcher: the notifier could not be created, the directory not watched or
// the thread not started. Nothing is left running.
struct WatchError {
  std::string what;  // what failed, e.g. "watch /data"
  std::error_code code;
  std::string to_string() const { return what + ": " + code.message(); }
};

class FileWatcher {
 public:
  // Called on the watcher thread with the path to read (the canonical directory joined with the
  // file's name).
  using OnChange = std::function<void(const std::filesystem::path& path)>;
  // Called on the watcher thread with errors the notifier reported instead of events.
  using OnErrors = std::function<void(const std::vector<std::string>& errors)>;

  struct Options {
    std::filesystem::path file;
    // Linux keeps at most 15 bytes of a thread name; a longer name is cut to fit.
    std::string thread_name;
    OnChange on_change;
    OnErrors on_errors;
    std::chrono::milliseconds debounce = kWatchDebounce;
    std::chrono::milliseconds max_delay = kWatchMaxDelay;
    // For tests: raw inotify_event records read from this descriptor are handled as if the
    // notifier had delivered them (a queue overflow cannot be caused on demand). -1: none.
    int injected_events_fd = -1;
  };

  [[nodiscard]] static core::Result<FileWatcher, WatchError> start(Options options);

  FileWatcher(FileWatcher&&) noexcept;
  FileWatcher& operator=(FileWatcher&&) noexcept;
  ~FileWatcher();  // stop()

  // Ends the thread and waits for it; a reload in progress finishes first. Idempotent.
  void stop();

  // The path handed to on_change.
  const std::filesystem::path& path() const;

 private:
  struct State;
  explicit FileWatcher(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// The first 15 bytes of `name`: what Linux keeps of a thread name.
std::string thread_name_fit(std::string_view name);

}  // namespace quillbeck::config
