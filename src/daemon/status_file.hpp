#pragma once
// daemon.json: the status file local clients read to find the running daemon. One compact JSON
// object with the keys auth_path, bearer, panel_port, pid, proxy_port, status ("online") and
// uds_path, in that order. It holds a bearer token, so it is owner read and write only; it exists
// only while the daemon serves (a crash leaves it behind).
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace quillbeck::daemon {

inline constexpr const char* kStatusFileName = "daemon.json";

struct DaemonStatus {
  std::filesystem::path auth_path;
  std::string bearer;  // the primary bearer token; empty when there is none
  std::uint16_t panel_port = 0;
  std::uint32_t pid = 0;
  std::uint16_t proxy_port = 0;
  std::filesystem::path uds_path;
};

// The file's text (paths that are not UTF-8 have the bad bytes replaced).
std::string status_json(const DaemonStatus& status);

// Replaces `path` with the status, mode 0600 (also when an older copy had other bits).
[[nodiscard]] core::Result<void, std::string> write_status_file(const std::filesystem::path& path,
                                                                const DaemonStatus& status);

}  // namespace quillbeck::daemon
