#pragma once
// Replacing a file in one step, reading it, and keeping edits of one file apart.
//
// Every file the daemon edits (config.toml, labels.toml, auth.toml, caps.toml, ...) is replaced
// through atomic_write: the new contents go to a fresh temporary file in the target's own
// directory, owner read and write only (0600; those files can hold tokens and passwords), are
// flushed to disk, and the temporary file is renamed over the target, after which the directory
// is flushed too. A reader sees the old or the new file, never a mix, and a power loss leaves one
// of the two, never an empty file. A symbolic link at the target is replaced by a regular file.
//
// An edit is read-modify-write, so two edits of the same file must not overlap: hold a
// FileEditLock for the path from reading the old text to atomic_write's return.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::core {

struct AtomicWriteError {
  std::error_code code;  // empty for "no parent"
  std::string message;   // the system's text, with the step and path ("rename a to b: ...")
  const std::string& to_string() const { return message; }
};

// Replaces the file at path with contents (see above). A path without a directory part fails
// with "no parent"; a missing directory is created. On failure the target is untouched and the
// temporary file is removed. Blocking; safe to call from any thread.
[[nodiscard]] Result<void, AtomicWriteError> atomic_write(const std::filesystem::path& path,
                                                          std::string_view contents);

// Removes from `dir` (not its subdirectories) the temporary files that atomic_write leaves when
// it is interrupted between creating and renaming one (a crash, a kill, a power loss): those
// whose writer process no longer runs, has this process's id (an earlier run's) or that are
// older than ten minutes (the id was taken by another process since). Other files, those of
// a write still under way in another process included, stay. Call it before this process writes
// in `dir`. Returns the names of the files removed. Blocking.
std::vector<std::string> remove_interrupted_writes(const std::filesystem::path& dir);

// The whole contents of a file, or none when it does not exist. Any other failure (no access, a
// directory) is an error: an editor must not take an unreadable file for an empty one.
[[nodiscard]] Result<std::optional<std::string>, AtomicWriteError> read_file_if_exists(
    const std::filesystem::path& path);

// read_file_if_exists for a text file: contents that are not UTF-8 fail with kNotUtf8Text and
// std::errc::illegal_byte_sequence.
[[nodiscard]] Result<std::optional<std::string>, AtomicWriteError> read_text_file_if_exists(
    const std::filesystem::path& path);

// Exclusive, process-wide edit lock of one file, keyed by its canonical path (so "a/../x.toml"
// and "x.toml" share one lock). Blocks until the lock is free; released on destruction. Never
// hold it on an I/O thread: edits are blocking work.
class FileEditLock {
 public:
  explicit FileEditLock(const std::filesystem::path& path);
  ~FileEditLock();
  FileEditLock(const FileEditLock&) = delete;
  FileEditLock& operator=(const FileEditLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mu_;
};

}  // namespace quillbeck::core
