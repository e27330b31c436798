#pragma once
// `~` expansion of user-supplied directory paths.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::daemon {

// The current user's home directory: $HOME when set and non-empty, else the password database
// entry of the real user id; nullopt when neither is known.
[[nodiscard]] std::optional<std::string> home_dir();

// A leading `~` alone or followed by `/` becomes `home`; any other text (a `~user` form, a `~`
// later in the path) is returned unchanged, as is everything when `home` is nullopt. No other
// expansion takes place.
[[nodiscard]] std::filesystem::path expand_tilde(std::string_view text,
                                                 const std::optional<std::string>& home);

}  // namespace quillbeck::daemon
