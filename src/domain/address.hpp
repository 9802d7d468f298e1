// IP addresses as clients come from them: read from text, matched against the networks an
// operator names (the proxies whose X-Forwarded-For is believed), named by the key a client is
// counted by (rate limits, turns), and placed among the networks that share what the server has
// (share_path).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace domain::address {

struct Address {
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four
  bool v4 = false;

  bool operator==(const Address&) const = default;
};

// An IPv4 address in dotted decimal or an IPv6 address (no brackets, no zone); an IPv4-mapped
// IPv6 address is its IPv4 address. Nothing for anything else.
std::optional<Address> parse(std::string_view text);

// The address as the server writes it (IPv6 in its shortest form).
std::string text_of(const Address& a);

// 127.0.0.0/8 or ::1.
bool is_loopback(const Address& a);

// The key a client at this address is counted by: an IPv4 address itself; an IPv6 address by its
// /64 ("2001:db8:1:2::/64"), which a provider gives one subscriber whole, so that its 2^64
// addresses count as one client; the IPv6 loopback ::1 itself.
std::string client_key(const Address& a);

// Where a client at this address stands among those who share what the server has
// (runtime/shares.hpp): the networks that hold its address, the widest first, then the address
// itself. An IPv6 address: its /32 (what a registry gives one provider, a tunnel broker's
// customers among them), its /48 (one site's), its /56 (one subscriber's), its /64 (one network's),
// then the address; an IPv4 address: its /16, its /24, then the address. Loopback like any other
// (127.0.0.0/16, 127.0.0.0/24, 127.0.0.1), so that clients of the machine's own addresses stand
// apart as others do.
std::vector<std::string> share_path(const Address& a);

struct Network {
  Address base;  // with the bits past the prefix cleared
  unsigned prefix = 0;

  bool contains(const Address& a) const;
  bool operator==(const Network&) const = default;
};

// "10.0.0.0/8", "fd00::/8", or an address alone (all of its bits). Nothing when the address does
// not parse or the prefix is not a decimal number within the address's bits.
std::optional<Network> parse_network(std::string_view text);

// Networks separated by commas, white space around each ignored. Nothing when one of them does
// not parse, or there is none.
std::optional<std::vector<Network>> parse_networks(std::string_view text);

// True when one of the networks holds the address.
bool within(const std::vector<Network>& networks, const Address& a);

}  // namespace domain::address
