/*
 * Turns address and CIDR text into fixed byte arrays and tests membership on those bytes.
 * IpNet::parse splits at the slash and leaves the address part to IpAddr::parse; contains then
 * compares whole bytes and masks the last partial one. Bytes 4 to 15 of an IPv4 value stay zero,
 * which the defaulted equality relies on.
 */
#include "config/ip_net.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quillbeck::config {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string; an embedded NUL must not cut the text short.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string s(text);
  IpAddr out;
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    out.family = Family::kV4;
    std::memcpy(out.bytes.data(), &a, 4);
    return out;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  out.family = Family::kV6;
  std::memcpy(out.bytes.data(), &a, 16);
  return out;
}

IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& b) {
  IpAddr out;
  out.family = Family::kV4;
  std::memcpy(out.bytes.data(), b.data(), 4);
  return out;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddr out;
  out.family = Family::kV6;
  out.bytes = b;
  return out;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::kV4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IpNet> IpNet::parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Three digits are enough for 128 and cap the value at 999, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned len = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  if (len > addr->bit_width()) return std::nullopt;
  return IpNet{*addr, len};
}

bool IpNet::contains(const IpAddr& ip) const {
  if (ip.family != addr.family) return false;
  unsigned full = prefix_len / 8;
  if (std::memcmp(ip.bytes.data(), addr.bytes.data(), full) != 0) return false;
  unsigned rest = prefix_len % 8;
  // Must return here: for a /128 network, bytes[full] would be one past the end.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
  return (ip.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::string IpNet::to_string() const { return addr.to_string() + "/" + std::to_string(prefix_len); }

}  // namespace quillbeck::config
