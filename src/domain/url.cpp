#include "domain/url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace domain::url {

namespace urls = boost::urls;

namespace {

using Parser = boost::system::result<urls::url_view> (*)(boost::core::string_view);

// A host that any other host text can stand in for while Boost works on the rest.
constexpr std::string_view kStandIn = "x";

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sets the authority read by hand: user information up to the last "@", then the host (an IP
// literal in brackets, or the text up to the first ":") and an optional port of digits. False
// when the text is no such authority.
bool set_authority(urls::url& out, std::string_view authority) {
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // The setter percent-encodes what user information may not hold (a backslash, another
    // "@"): such text is no URL, and a browser may read its host elsewhere.
    const std::string_view userinfo = authority.substr(0, at);
    out.set_encoded_userinfo(userinfo);
    if (out.encoded_userinfo() != userinfo) return false;
    authority.remove_prefix(at + 1);
  }
  std::size_t host_end = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  if (authority.starts_with('[')) {
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  }
  host_end = std::min(host_end, authority.size());
  const std::string_view host = authority.substr(0, host_end);
  const std::string_view rest = authority.substr(host_end);
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
  out.set_encoded_host(host);
  // The setter writes an IP literal in its own form, and characters a name may not hold
  // percent-encoded: such a name is none.
  const bool literal = out.host_type() == urls::host_type::ipv6 || out.host_type() == urls::host_type::ipvfuture;
  if (host.starts_with('[') ? !literal : out.encoded_host() != host) return false;
  if (!rest.empty()) out.set_port(rest.substr(1));
  return true;
}

// Where the authority of a URL or reference begins (after "scheme:" and "//"); nothing when it
// has none.
std::optional<std::size_t> authority_start(std::string_view text) {
  std::size_t at = 0;
  const std::size_t colon = text.find_first_of(":/?#");
  const std::string_view scheme = text.substr(0, colon);
  const bool is_scheme = colon != std::string_view::npos && text[colon] == ':' && !scheme.empty() &&
                         std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                         std::all_of(scheme.begin(), scheme.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                         });
  if (is_scheme) at = colon + 1;
  if (!text.substr(at).starts_with("//")) return std::nullopt;
  return at + 2;
}

// Boost counts two parameters in an empty query that a fragment follows ("?#"), where there is
// one, and walking them reads past the text: the query is set again, which counts it right.
void recount_empty_query(urls::url& out) {
  if (out.has_query() && out.encoded_query().empty()) out.set_encoded_query("");
}

// Boost reads the rest of the text with a stand-in host; the authority is read by hand.
std::optional<urls::url> read(std::string_view text, Parser parse) {
  try {
    const auto start = authority_start(text);
    if (!start) {
      auto parsed = parse(text);
      if (!parsed) return std::nullopt;
      urls::url out(*parsed);
      recount_empty_query(out);
      return out;
    }
    const std::size_t end = std::min(text.find_first_of("/?#", *start), text.size());
    std::string stand_in(text.substr(0, *start));
    stand_in += kStandIn;
    stand_in += text.substr(end);
    auto rest = parse(stand_in);
    if (!rest) return std::nullopt;
    urls::url out(*rest);
    if (!set_authority(out, text.substr(*start, end - *start))) return std::nullopt;
    recount_empty_query(out);
    return out;
  } catch (const std::exception&) {  // a setter refused the text
    return std::nullopt;
  }
}

// A label read as a browser reads a part of an IPv4 address: decimal, octal after "0", or
// hexadecimal after "0x" or "0X" (which alone is 0). Values past 2^32 stop counting there.
std::optional<std::uint64_t> ipv4_number(std::string_view label) {
  if (label.empty()) return std::nullopt;
  unsigned base = 10;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    label.remove_prefix(2);
    base = 16;
  } else if (label.size() >= 2 && label[0] == '0') {
    label.remove_prefix(1);
    base = 8;
  }
  constexpr std::uint64_t kPast = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : label) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = std::min(value * base + digit, kPast);
  }
  return value;
}

}  // namespace

Ipv4Host read_ipv4_host(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t at = 0;;) {
    const std::size_t dot = host.find('.', at);
    labels.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // A final dot is no label of its own.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  if (last.empty() || (!all_digits(last) && !ipv4_number(last))) return {};
  if (labels.size() > 4) return {Ipv4Host::Form::Invalid, {}};
  std::vector<std::uint64_t> numbers;
  for (std::string_view label : labels) {
    auto n = ipv4_number(label);
    if (!n) return {Ipv4Host::Form::Invalid, {}};
    numbers.push_back(*n);
  }
  const std::uint64_t tail = numbers.back();
  numbers.pop_back();
  if (std::any_of(numbers.begin(), numbers.end(), [](std::uint64_t n) { return n > 255; }))
    return {Ipv4Host::Form::Invalid, {}};
  if (tail >= std::uint64_t{1} << (8 * (4 - numbers.size()))) return {Ipv4Host::Form::Invalid, {}};
  std::uint64_t value = tail;
  for (std::size_t i = 0; i < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return {Ipv4Host::Form::Address, urls::ipv4_address(static_cast<std::uint32_t>(value))};
}

std::optional<urls::url> parse_uri(std::string_view text) { return read(text, urls::parse_uri); }

std::optional<urls::url> parse_absolute(std::string_view text) { return read(text, urls::parse_absolute_uri); }

std::optional<urls::url> parse_reference(std::string_view text) { return read(text, urls::parse_uri_reference); }

std::optional<urls::url> resolve(urls::url_view base, urls::url_view reference) {
  try {
    // Boost reads the authority it keeps again as text: both resolve with a stand-in host, and
    // the host of the one whose authority the result has goes back in.
    urls::url b(base);
    urls::url r(reference);
    const std::string host(r.has_authority() ? r.encoded_host() : b.encoded_host());
    if (b.has_authority()) b.set_encoded_host(kStandIn);
    if (r.has_authority()) r.set_encoded_host(kStandIn);
    urls::url out;
    if (!urls::resolve(b, r, out)) return std::nullopt;
    if (out.has_authority()) out.set_encoded_host(host);
    // Boost's result keeps wrong sizes of its decoded path and segments ("https://a/b" with "/"
    // gives the path "/\0\0", and walking the segments of "x:/" with "/.//a" reads past the
    // text): its text is read again, and must give the same authority and path.
    auto again = parse_uri(out.buffer());
    if (!again || again->has_authority() != out.has_authority() ||
        again->encoded_authority() != out.encoded_authority() || again->encoded_path() != out.encoded_path())
      return std::nullopt;
    return again;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace domain::url
