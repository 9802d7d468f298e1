// Client addresses: reading them, the key a client is counted by (an IPv6 address by its /64),
// and the networks of trusted proxies.
#include "domain/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace address = domain::address;

// A failed parse becomes the marker "(no address)", so one table of plain strings can hold both
// the keys and the refusals. No expected key has that form, so a refusal can't pass for a client.
std::string key_of(const std::string& text) {
  auto a = address::parse(text);
  return a ? address::client_key(*a) : "(no address)";
}

// The key of an IPv6 address keeps its first four groups: 2001:db8:1:2::1 and
// 2001:db8:1:2:aaaa:bbbb:cccc:dddd both give 2001:db8:1:2::/64, while a fourth group of 3 gives
// another key. IPv4 addresses and ::1 carry no prefix length, and a mapped address must give the
// same key as its IPv4 form, or one client would be counted twice.
TEST(ClientAddress, EveryAddressOfOneSlash64IsOneClient) {
  struct Case {
    const char* why;
    std::string text;
    std::string key;
  } cases[] = {
      {"an IPv4 address is itself", "203.0.113.9", "203.0.113.9"},
      {"IPv4 loopback", "127.0.0.2", "127.0.0.2"},
      {"an IPv4-mapped IPv6 address is its IPv4 one", "::ffff:203.0.113.9", "203.0.113.9"},
      {"an IPv6 address is its /64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"another address of the same /64", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"written in capitals and long form", "2001:0DB8:0001:0002:0000:0000:0000:0009", "2001:db8:1:2::/64"},
      {"the next /64 is another client", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"IPv6 loopback is itself", "::1", "::1"},
      {"a unique local address", "fd77::1234", "fd77::/64"},
      {"a host name is no address", "proxy.example", "(no address)"},
      {"brackets are not part of an address", "[2001:db8::1]", "(no address)"},
      {"a port is not part of an address", "203.0.113.9:80", "(no address)"},
      {"an IPv4 address in short form", "10.1", "(no address)"},
      {"a zone", "fe80::1%eth0", "(no address)"},
      {"empty", "", "(no address)"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(c.text), c.key) << c.why;
}

// Where a client stands among those who share what the server has: the networks of its address,
// the widest first, then the address itself.
TEST(ClientAddress, AnAddressStandsInItsNetworksTheWidestFirst) {
  // The /56 ends in the middle of the fourth group: 2ff and 2aa both keep only their high byte,
  // which gives 200, so the first two rows share three networks and part at the /64.
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> path;
  } cases[] = {
      {"an IPv6 address: its /32, /48, /56 and /64, then itself",
       "2001:db8:1:2ff:aaaa::9",
       {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:200::/56", "2001:db8:1:2ff::/64", "2001:db8:1:2ff:aaaa::9"}},
      {"another /64 of the same /56",
       "2001:db8:1:2aa::1",
       {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:200::/56", "2001:db8:1:2aa::/64", "2001:db8:1:2aa::1"}},
      {"an IPv4 address: its /16 and /24, then itself",
       "203.0.113.9",
       {"203.0.0.0/16", "203.0.113.0/24", "203.0.113.9"}},
      {"an IPv4-mapped address is its IPv4 one",
       "::ffff:203.0.113.9",
       {"203.0.0.0/16", "203.0.113.0/24", "203.0.113.9"}},
      {"IPv4 loopback stands like any other", "127.0.5.2", {"127.0.0.0/16", "127.0.5.0/24", "127.0.5.2"}},
      {"IPv6 loopback too", "::1", {"::/32", "::/48", "::/56", "::/64", "::1"}},
  };
  for (const auto& c : cases) {
    auto a = address::parse(c.text);
    // The address is dereferenced on the next line, so a text that does not parse has to end the
    // test here.
    ASSERT_TRUE(a) << c.why;
    // Whole vectors are compared, so a missing level or a wrong order fails. Loopback gets no
    // exception here, though client_key gives ::1 without a network.
    EXPECT_EQ(address::share_path(*a), c.path) << c.why;
  }
}

TEST(ClientAddress, NetworksHoldTheirAddresses) {
  struct Case {
    const char* why;
    std::string network;
    std::string address;
    bool within;
  } cases[] = {
      {"an address alone holds itself", "10.0.0.1", "10.0.0.1", true},
      {"and nothing beside it", "10.0.0.1", "10.0.0.2", false},
      {"an IPv4 network", "10.0.0.0/8", "10.200.3.4", true},
      {"bits past the prefix are ignored", "10.1.2.3/8", "10.200.3.4", true},
      {"outside it", "10.0.0.0/8", "11.0.0.1", false},
      {"an IPv6 network", "fd00::/8", "fd77::1", true},
      {"IPv6 outside it", "fd00::/8", "fe80::1", false},
      {"an IPv4 network holds a mapped address", "10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"a mapped network is an IPv4 one", "::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"an IPv6 network holds no IPv4 address", "::/0", "10.0.0.1", false},
      {"the whole IPv4 space", "0.0.0.0/0", "192.0.2.1", true},
  };
  for (const auto& c : cases) {
    auto network = address::parse_network(c.network);
    auto a = address::parse(c.address);
    // Both sides are dereferenced below, and a row expecting false must fail on containment, not
    // on a text that was never read.
    ASSERT_TRUE(network && a) << c.why;
    EXPECT_EQ(network->contains(*a), c.within) << c.why;
  }
  // The limits are 32 bits for IPv4 and 128 for IPv6. A mapped network needs at least 96, so /95
  // is refused, and 0008 is refused although its value would be 8.
  for (const char* refused : {"", "10.0.0.0/", "10.0.0.0/33", "fd00::/129", "10.0.0.0/8x", "10.0.0.0/-1",
                              "::ffff:10.0.0.0/95", "proxy.example/8", "10.0.0.0/0008"})
    EXPECT_EQ(address::parse_network(refused), std::nullopt) << refused;
  EXPECT_EQ(address::parse_networks(" 10.0.0.1 , fd00::/8 ")->size(), 2u);
  // The trailing comma leaves an empty item, and one bad item refuses the whole list instead of
  // being dropped.
  EXPECT_EQ(address::parse_networks("10.0.0.1,"), std::nullopt);
}

}  // namespace
