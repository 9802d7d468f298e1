// Meeting links of calendar events: finding the first video-meeting link among an event's texts,
// and naming the service of a link. Links are read the way browsers read them (the WHATWG URL
// Standard), not by RFC 3986: a brace or a backslash in a path does not stop a browser, and a
// backslash ends the authority of an https URL just as a slash does.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>

#include "domain/ical.hpp"
#include "domain/text.hpp"

namespace domain::ical {

namespace {

// One service: its name and a host it answers on, alone or with its subdomains too.
struct ServiceHost {
  std::string_view service;
  std::string_view host;
  bool subdomains;
};

// The public meeting hosts of each service.
constexpr std::array<ServiceHost, 12> kServiceHosts{{
    {"Teams", "teams.live.com", false},
    {"Teams", "teams.microsoft.com", false},
    {"Teams", "teams.cloud.microsoft", false},
    {"Google Meet", "meet.google.com", false},
    {"Zoom", "zoom.us", true},
    {"Zoom", "zoom.com", true},
    {"Webex", "webex.com", true},
    {"Jitsi", "meet.jit.si", false},
    {"Whereby", "whereby.com", true},
    {"Chime", "chime.aws", false},
    {"GoTo", "meet.goto.com", false},
    {"GoTo", "gotomeeting.com", true},
}};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// The code point of the UTF-8 sequence at s[i] and its length; an ill-formed byte reads as
// itself with length 1 (it is never a stop character).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return {b, 1};
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

constexpr bool is_stop(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '<':
    case '>':
    case '[':
    case ']':
    case '|':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The end of the authority that starts at `from`: its first "/", "\\", "?" or "#", or the end.
std::size_t authority_end(std::string_view s, std::size_t from) {
  while (from < s.size() && s[from] != '/' && s[from] != '\\' && s[from] != '?' && s[from] != '#') ++from;
  return from;
}

// The URL Standard's forbidden domain code points, for an ASCII domain.
bool is_forbidden_domain_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// The URL Standard's "ends in a number": the last label (a final empty one left out) is all
// digits or a "0x" hexadecimal number. Such a host is an IPv4 address or no host at all.
bool ends_in_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  auto dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  for (char c : last.substr(2))
    if (!is_ascii_hex(c)) return false;
  return true;
}

// The UTS #46 processor with the URL Standard's flags: CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules and transitional processing off. CheckHyphens and VerifyDnsLength are off
// too; ICU has no switch for them, so `to_ascii` ignores the errors they would raise.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// How a host is read: with the lengths DNS allows or without, and on a budget that pays for its
// IDNA (none: nothing is charged).
struct HostReading {
  bool dns_lengths = false;
  WorkBudget* budget = nullptr;
  bool out_of_work = false;  // set once the budget could not pay for an IDNA call
};

// Longest host name DNS allows, in bytes of its ASCII form: 253, and a final full stop.
constexpr std::size_t kMaxDnsName = 254;

// The URL Standard's "domain to ASCII" with beStrict false, in one ICU call whose output may
// take at most `limit` bytes: a longer ASCII form is none. ICU tells the length of what it made
// even when it does not fit, and the work of the call follows that length (one character may map
// to eighteen): the reading's budget, when it has one, pays for it.
std::optional<std::string> to_ascii(const std::string& domain, std::size_t limit, HostReading& reading) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool ace = false;
  for (std::size_t start = 0; start <= domain.size();) {
    auto end = domain.find('.', start);
    if (end == std::string::npos) end = domain.size();
    ace = ace || iequals(std::string_view(domain).substr(start, std::min<std::size_t>(4, end - start)), "xn--");
    start = end + 1;
  }
  if (ascii && !ace) return lowercase_host(domain);

  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > 0x7FFFFFF || limit > 0x7FFFFFF) return std::nullopt;
  std::string out(limit, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  if (reading.budget && !reading.budget->take(std::max<int32_t>(n, 0) * link_idna_byte_work)) {
    reading.out_of_work = true;
    return std::nullopt;
  }
  if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Whether a domain's ASCII form fits the lengths DNS allows: 253 bytes without a final full stop,
// 63 to a label.
bool fits_dns(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.size() > 253) return false;
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    if (end - start > 63) return false;
    start = end + 1;
  }
  return true;
}

// Whether a domain as written (valid UTF-8) may still fit DNS once mapped: at most 254 characters,
// and 63 to a label between the full stops that UTS #46 maps to "." (U+002E, U+3002, U+FF0E,
// U+FF61). Mapping makes no fewer characters than it is given but for those that map to nothing,
// so a longer one would need such characters to fit; it is not read, since IDNA costs a label's
// length times its distinct characters.
bool may_fit_dns(std::string_view domain) {
  std::size_t characters = 0;
  std::size_t label = 0;
  for (std::size_t i = 0; i < domain.size();) {
    auto [cp, n] = decode_at(domain, i);
    i += n;
    ++characters;
    if (cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) label = 0;
    else if (++label > 63) return false;
  }
  return characters <= kMaxDnsName;
}

// The URL Standard's host parser for a special scheme, with IP addresses read as no name; with
// the reading's DNS lengths, a domain whose ASCII form is longer than DNS allows (fits_dns) is no
// host either.
std::optional<std::string> parse_host(std::string_view input, HostReading& reading) {
  if (input.starts_with('[')) return std::nullopt;  // an IPv6 address
  std::string decoded;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
      decoded.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      decoded.push_back(input[i]);
    }
  }
  // Ill-formed UTF-8 decodes to U+FFFD, which UTS #46 does not allow in a domain.
  if (!domain::text::is_valid_utf8(decoded)) return std::nullopt;
  if (reading.dns_lengths && !may_fit_dns(decoded)) return std::nullopt;
  // Without DNS lengths, room for what the mapping of any character and its Punycode can make.
  const std::size_t limit = reading.dns_lengths ? kMaxDnsName : 64 * decoded.size() + 64;
  auto ascii = to_ascii(decoded, limit, reading);
  if (!ascii) return std::nullopt;
  if (reading.dns_lengths && !fits_dns(*ascii)) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return std::nullopt;
  return ascii;
}

}  // namespace

std::string_view cut_at_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode_at(text, i);
    if (is_stop(cp)) return text.substr(0, i);
    i += n;
  }
  return text;
}

std::string lowercase_host(std::string_view host) {
  std::string out(host);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool meeting_host_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

namespace {

// web_host, read as `reading` says.
std::optional<std::string> host_of(std::string_view link, HostReading& reading) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!link.empty() && static_cast<unsigned char>(link.front()) <= 0x20) link.remove_prefix(1);
  while (!link.empty() && static_cast<unsigned char>(link.back()) <= 0x20) link.remove_suffix(1);
  std::string input;
  input.reserve(link.size());
  for (char c : link)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  // Scheme: a letter, then letters, digits, "+", "-" and "."; then ":".
  std::size_t pos = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  while (pos < input.size() && (is_ascii_alpha(input[pos]) || is_ascii_digit(input[pos]) || input[pos] == '+' ||
                                input[pos] == '-' || input[pos] == '.'))
    ++pos;
  if (pos == input.size() || input[pos] != ':' || !iequals(std::string_view(input).substr(0, pos), "https"))
    return std::nullopt;
  ++pos;

  // Any run of slashes and backslashes leads to the authority, which ends at the first "/",
  // "\", "?" or "#".
  while (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;
  const std::size_t end = authority_end(input, pos);
  std::string_view authority = std::string_view(input).substr(pos, end - pos);

  // User information stands before the last "@"; an empty one (or a lone ":") is no credential.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  // Host, then an optional port after the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (!port.empty() && value != 443) return std::nullopt;
  }
  return parse_host(host, reading);
}

}  // namespace

std::optional<std::string> web_host(std::string_view link) {
  HostReading reading;
  return host_of(link, reading);
}

namespace {

// The service of a link read as `reading` says.
std::optional<std::string_view> service_of(std::string_view link, HostReading& reading) {
  auto host = host_of(link, reading);
  if (!host) return std::nullopt;
  std::string lowered = lowercase_host(*host);
  for (const ServiceHost& s : kServiceHosts)
    if (s.subdomains ? meeting_host_matches(lowered, s.host) : lowered == s.host) return s.service;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> meeting_host(std::string_view link) {
  HostReading reading{.dns_lengths = true};
  return service_of(link, reading);
}

namespace {

constexpr std::string_view kScheme = "https://";

// The bytes that end a link's host: those that end a URL's authority, and the ASCII stop
// characters. A table, since the host's scan asks it of every byte.
constexpr std::array<bool, 256> kEndsHost = [] {
  std::array<bool, 256> ends{};
  for (char32_t b = 0; b < 0x80; ++b) ends[b] = is_stop(b);
  for (unsigned char c : {'/', '\\', '?', '#'}) ends[c] = true;
  return ends;
}();

bool ends_host(char c) { return kEndsHost[static_cast<unsigned char>(c)]; }

// The start of a link that web_host reads as it reads the whole link: up to the end of the
// authority and the character that ends it (the rest, a path, a query or a fragment, never
// changes the host, and leaving that character keeps a C0 control before it in the authority).
std::string_view up_to_authority(std::string_view link) {
  std::size_t pos = link.find(':');
  if (pos == std::string_view::npos) return link;
  pos = link.find_first_not_of("/\\", pos + 1);
  if (pos == std::string_view::npos) return link;
  const std::size_t end = authority_end(link, pos);
  return end == link.size() ? link : link.substr(0, end + 1);
}

}  // namespace

namespace {

// meeting_link with its hosts read as `reading` says; stops once the reading is out of work.
std::optional<std::string> find_meeting_link(std::initializer_list<std::string_view> texts, HostReading& reading) {
  for (std::string_view text : texts) {
    // Links that begin inside one run of text without a stop end where that run ends: the run is
    // measured, and its trailing full stops and semicolons counted, once, not once for each
    // "https://" in it (none of which they can reach into: each ends with a slash); each link's
    // host is read from its start only. So a text costs its length, whatever it repeats.
    std::size_t run_end = 0;
    std::size_t link_end = 0;
    for (std::size_t at = text.find(kScheme); at != std::string_view::npos;
         at = text.find(kScheme, at + kScheme.size())) {
      if (at >= run_end) {
        run_end = at + cut_at_space(text.substr(at)).size();
        link_end = run_end;
        while (link_end > at && (text[link_end - 1] == '.' || text[link_end - 1] == ';')) --link_end;
      }
      std::string_view link = text.substr(at, link_end - at);
      if (link.size() > max_meeting_link) continue;
      if (service_of(up_to_authority(link), reading)) return std::string(link);
      if (reading.out_of_work) return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> meeting_link(std::initializer_list<std::string_view> texts) {
  HostReading reading{.dns_lengths = true};
  return find_meeting_link(texts, reading);
}

std::expected<std::optional<std::string>, OutOfWork> meeting_link(std::initializer_list<std::string_view> texts,
                                                                  WorkBudget& budget) {
  if (!budget.take(meeting_link_work(texts))) return std::unexpected(OutOfWork{});
  HostReading reading{.dns_lengths = true, .budget = &budget};
  auto found = find_meeting_link(texts, reading);
  if (reading.out_of_work) return std::unexpected(OutOfWork{});
  return found;
}

std::int64_t meeting_link_work(std::initializer_list<std::string_view> texts) {
  std::int64_t work = 0;
  for (std::string_view text : texts) {
    work += static_cast<std::int64_t>(text.size()) * link_byte_work;
    for (std::size_t at = text.find(kScheme); at != std::string_view::npos;
         at = text.find(kScheme, at + kScheme.size())) {
      // The host's bytes, at most: from past the slashes up to the first byte that ends a URL's
      // authority or a link. The next "https://" holds such a byte, so these scans cost the text's
      // length together.
      std::size_t from = at + kScheme.size();
      while (from < text.size() && (text[from] == '/' || text[from] == '\\')) ++from;
      std::size_t end = from;
      while (end < text.size() && end - from < max_meeting_link && !ends_host(text[end])) ++end;
      work += link_candidate_work + static_cast<std::int64_t>(end - from) * link_host_byte_work;
    }
  }
  return work;
}

}  // namespace domain::ical
