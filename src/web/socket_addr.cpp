/*
 * Turns listen addresses into text and back, and tells loopback ones apart. Parsing takes the
 * address and port apart as text, lets inet_pton confirm the address, and yields nothing at the
 * first part that fails. No name is looked up, so "localhost:80" is refused.
 */
#include "web/socket_addr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "domain/text.hpp"

using server::SocketAddr;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view t) {
  auto v = domain::text::parse_unsigned(t);
  // Checked before the narrowing cast, which would wrap 65536 to 0.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace

std::string SocketAddr::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

bool SocketAddr::is_loopback() const {
  if (v6) {
    in6_addr a{};
    return inet_pton(AF_INET6, ip.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
  }
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr out;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // The length is tested before the byte after the bracket is read, so "[::1]" alone is refused
    // without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string ip(text.substr(1, close - 1));
    in6_addr a{};
    if (inet_pton(AF_INET6, ip.c_str(), &a) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    // Stores the address as the library writes it, so "[0:0:0:0:0:0:0:1]:80" is kept as "::1".
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    out.ip = buf;
    out.port = *port;
    out.v6 = true;
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string ip(text.substr(0, colon));
  // Four decimal parts without leading zeros, as the standard textual form.
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = ip.find('.', start);
    std::string_view part =
        std::string_view(ip).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  in_addr a{};
  if (parts != 4 || inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  out.ip = ip;
  out.port = *port;
  return out;
}
