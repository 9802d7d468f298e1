// An address to listen on: an IP address and a port, as the configuration names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct SocketAddr {
  std::string ip;  // textual address without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "127.0.0.1:8788" or "[::1]:8788".
  std::string to_string() const;
  bool is_loopback() const;
  // Parses an IPv4 address with port or a bracketed IPv6 address with port; no name lookup.
  static std::optional<SocketAddr> parse(std::string_view text);
};

}  // namespace server
