#pragma once
// The calling process of an agent SDK socket connection, as a spend event records it.
//
// A PeerInfo is built once per connection (sdk_api/peer_capture.hpp) and then shared read-only
// by every request on it.
#include <cstdint>
#include <optional>
#include <string>

namespace quillbeck::core {

struct PeerInfo {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::optional<std::string> exe;  // absolute executable path; absent when unreadable/not UTF-8
  std::optional<std::string> app;  // application label; absent without exe or without a match

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

}  // namespace quillbeck::core
