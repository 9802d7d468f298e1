/*
 * Turns address text into one comparable form and derives networks and client keys from it. parse
 * reduces IPv4-mapped addresses to IPv4, so later comparisons see one form for each address. Keys,
 * share paths and network bases are all made by clearing the bits past a prefix, and matching
 * compares such cleared addresses.
 */
#include "domain/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace domain::address {

namespace {

// The first 96 bits of an IPv4-mapped address, ::ffff:0:0/96.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

unsigned bits_of(const Address& a) { return a.v4 ? 32 : 128; }

// The address with every bit past the first `prefix` cleared.
Address masked(Address a, unsigned prefix) {
  const unsigned total = bits_of(a);
  for (unsigned bit = prefix; bit < total; ++bit) a.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return a;
}

}  // namespace

std::optional<Address> parse(std::string_view text) {
  // inet_pton reads a terminated string of a bounded length; anything longer is no address.
  char buffer[INET6_ADDRSTRLEN];
  // The bound leaves room for the zero byte added below.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address a;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buffer, a.bytes.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, buffer, a.bytes.data()) != 1) return std::nullopt;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin())) {
    Address v4;
    std::copy_n(a.bytes.begin() + 12, 4, v4.bytes.begin());
    v4.v4 = true;
    return v4;
  }
  return a;
}

std::string text_of(const Address& a) {
  char buffer[INET6_ADDRSTRLEN];
  if (!::inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), buffer, sizeof buffer)) return {};
  return buffer;
}

bool is_loopback(const Address& a) {
  if (a.v4) return a.bytes[0] == 127;
  Address one;
  one.bytes[15] = 1;
  return a == one;
}

std::string client_key(const Address& a) {
  if (a.v4 || is_loopback(a)) return text_of(a);
  return text_of(masked(a, 64)) + "/64";
}

std::vector<std::string> share_path(const Address& a) {
  const std::vector<unsigned> prefixes = a.v4 ? std::vector<unsigned>{16, 24} : std::vector<unsigned>{32, 48, 56, 64};
  std::vector<std::string> out;
  out.reserve(prefixes.size() + 1);
  for (unsigned prefix : prefixes) out.push_back(text_of(masked(a, prefix)) + "/" + std::to_string(prefix));
  out.push_back(text_of(a));
  return out;
}

// Relies on base being cleared past the prefix, as parse_network leaves it; an uncleared base
// would match nothing. The two address families never match each other.
bool Network::contains(const Address& a) const { return a.v4 == base.v4 && masked(a, prefix) == base; }

std::optional<Network> parse_network(std::string_view text) {
  text = trimmed(text);
  const std::size_t slash = text.find('/');
  // Without a slash the position is npos, so substr takes the whole text.
  auto address = parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  unsigned prefix = bits_of(*address);
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits suffice for 128 and keep the sum below from overflowing.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    // An IPv4-mapped network names the IPv4 addresses it maps: its prefix counts their bits.
    if (address->v4 && text.substr(0, slash).find(':') != std::string_view::npos) {
      if (prefix < 96) return std::nullopt;
      prefix -= 96;
    }
    if (prefix > bits_of(*address)) return std::nullopt;
  }
  return Network{masked(*address, prefix), prefix};
}

std::optional<std::vector<Network>> parse_networks(std::string_view text) {
  std::vector<Network> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // An empty piece does not parse, so empty text, a doubled comma or a trailing one rejects the
    // whole list.
    auto network = parse_network(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!network) return std::nullopt;
    out.push_back(*network);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool within(const std::vector<Network>& networks, const Address& a) {
  // An empty list holds no address.
  return std::any_of(networks.begin(), networks.end(), [&](const Network& n) { return n.contains(a); });
}

}  // namespace domain::address
