// IP addresses as clients come from them: read from text, matched against the networks an
// operator names (the proxies whose X-Forwarded-For is believed), and named by the key every
// count of a client uses (turns, bounds, connection caps and rate limits).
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

// A network that one holder may have many addresses of, counted as one besides the client key:
// its key ("2001:db8:1:200::/56", "203.0.113.0/24") and its prefix.
struct Group {
  std::string key;
  unsigned prefix = 0;

  bool operator==(const Group&) const = default;
};

// The groups a client at this address counts in besides its own key, narrowest first: an IPv6
// address's /56 (what a provider gives one subscriber) and /48 (one site's); an IPv4 address's
// /24. None for loopback.
std::vector<Group> groups_of(const Address& a);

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
