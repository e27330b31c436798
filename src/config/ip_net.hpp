#pragma once
// IP addresses and networks in CIDR notation, for the panel's trusted reverse proxies.
//
// Plain values; safe to share between threads once built.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::config {

// An IPv4 or IPv6 address. IPv4 addresses use the first 4 bytes of `bytes`.
struct IpAddr {
  enum class Family : std::uint8_t { kV4, kV6 };
  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};

  // Parses a bare address ("10.0.0.1", "fd00::1"); no brackets, zone or port.
  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4(const std::array<std::uint8_t, 4>& b);
  static IpAddr v6(const std::array<std::uint8_t, 16>& b);

  unsigned bit_width() const { return family == Family::kV4 ? 32 : 128; }
  std::string to_string() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An address with a prefix length. Host bits may be set ("10.1.2.3/8"); the network then stands
// for its whole prefix (`contains` compares only the first `prefix_len` bits).
struct IpNet {
  IpAddr addr;
  unsigned prefix_len = 0;

  // "<address>/<prefix>": an IPv4 or IPv6 address, "/", and a decimal prefix length of at most
  // 32 (IPv4) or 128 (IPv6). A bare address without a prefix length is not a network.
  static std::optional<IpNet> parse(std::string_view text);

  // True when `ip` has the same family and the same first `prefix_len` bits.
  bool contains(const IpAddr& ip) const;
  std::string to_string() const;
  friend bool operator==(const IpNet&, const IpNet&) = default;
};

}  // namespace quillbeck::config
