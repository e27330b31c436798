#pragma once
// The daemon's secrets, made on first start: the bearer tokens of the SDK interface and the
// panel's session secret (tables [bearer] and [session] of auth.toml), and the bootstrap token
// that lets the first administrator be created remotely (bootstrap.token).
//
// Each loader takes its value from the environment or its file, and creates and stores a new one
// when neither holds a usable value. Writes keep everything else of auth.toml as it stands
// (format-preserving) and replace the file through core::atomic_write, so a crash mid-write never
// leaves the file that holds every key empty; every file written here is owner read and write
// only. Blocking file access: the wiring calls the loaders once, on the start-up task, before any
// other writer of these files runs.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema.hpp"
#include "core/result.hpp"

namespace quillbeck::daemon::auth_init {

inline constexpr const char* kLogTarget = "quillbeck_daemon::auth_init";

// "qbk_" and 24 random bytes in unpadded URL-safe base64: 36 characters.
[[nodiscard]] core::Result<std::string, std::string> fresh_bearer_token();
// "qbb_" and 32 random bytes in unpadded URL-safe base64: 47 characters.
[[nodiscard]] core::Result<std::string, std::string> fresh_bootstrap_token();

// The string elements of [bearer] tokens, in order; when there are none, one new token is
// generated, stored as the only element of tokens and returned. Never empty.
[[nodiscard]] core::Result<std::vector<std::string>, std::string> load_or_create_bearers(
    const std::filesystem::path& auth_path);

// The 32-byte session secret: QUILLBECK_SESSION_SECRET (64 hex digits) when set, else the
// stored [session] secret, else a new one, stored as 64 lower-case hex digits.
[[nodiscard]] core::Result<std::string, std::string> load_or_create_session_secret(
    const std::filesystem::path& auth_path, const config::EnvLookup& env = config::process_env);

// QUILLBECK_BOOTSTRAP_TOKEN (trimmed) when set, else the trimmed text of the file, else a new
// token written to the file (the log names the file, never the token).
[[nodiscard]] core::Result<std::string, std::string> load_or_create_bootstrap_token(
    const std::filesystem::path& token_path, const config::EnvLookup& env = config::process_env);

// Replaces the file with `text` (core::atomic_write) and gives it the permission bits `mode`.
[[nodiscard]] core::Result<void, std::string> write_with_mode(const std::filesystem::path& path,
                                                              std::string_view text, mode_t mode);

}  // namespace quillbeck::daemon::auth_init
