#include "daemon/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/log.hpp"

namespace quillbeck::daemon::data_dir {

namespace fs = std::filesystem;

namespace {

// Whether group or others may enter the directory; says so when they may.
void warn_when_open(const fs::path& dir, const struct stat& st) {
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 0011) == 0) return;
  core::logger(kLogTarget)
      ->warn(
          "data directory {} can be entered by its group or others (mode {:04o}); it holds "
          "tokens, keys and the database: chmod 700 {}",
          dir.string(), mode, dir.string());
}

}  // namespace

core::Result<void, std::string> prepare(const fs::path& given) {
  // "a/b/" names the directory b: its parent is "a".
  const fs::path dir = given.has_filename() ? given : given.parent_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return core::Err(std::string(std::strerror(ENOTDIR)));
    warn_when_open(dir, st);
    return core::Ok{};
  }
  if (errno != ENOENT) return core::Err(std::string(std::strerror(errno)));
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return core::Err(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: taken as it stands.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      warn_when_open(dir, st);
      return core::Ok{};
    }
    return core::Err(std::string(std::strerror(err)));
  }
  // The file-creation mask can only narrow 0700; a mask that took the owner's bits would
  // leave a directory the daemon cannot use.
  if (::chmod(dir.c_str(), 0700) != 0) return core::Err(std::string(std::strerror(errno)));
  return core::Ok{};
}

void remove_interrupted_writes(const fs::path& dir) {
  const auto removed = core::remove_interrupted_writes(dir);
  if (removed.empty()) return;
  std::string names;
  for (const auto& n : removed) names += (names.empty() ? "" : ", ") + n;
  core::logger(kLogTarget)
      ->info("removed what interrupted writes left in {}: {}", dir.string(), names);
}

}  // namespace quillbeck::daemon::data_dir
