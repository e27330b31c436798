/*
 * Finds the user's home directory and puts it in place of a leading tilde. The lookup is separate
 * from the expansion, which works on text alone and never checks that a path exists.
 */
#include "daemon/home_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillbeck::daemon {

std::optional<std::string> home_dir() {
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return env;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, with found left null.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path expand_tilde(std::string_view text, const std::optional<std::string>& home) {
  if (!home || text.empty() || text[0] != '~') return std::filesystem::path(text);
  if (text.size() == 1) return std::filesystem::path(*home);
  if (text[1] != '/') return std::filesystem::path(text);
  // Join as text so "~/" keeps its trailing slash and "~/a" never loses the home part.
  std::string joined = *home;
  // Avoids a double slash: home "/" and "~/a" give "/a".
  if (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined.append(text.substr(1));
  return std::filesystem::path(joined);
}

}  // namespace quillbeck::daemon
