/*
 * Fetches a URL given by the caller while following redirects by hand, so that each hop is checked
 * before a connection is opened for it. The text is first brought to an ASCII form; then every hop
 * runs the same chain: check the address, resolve its host, judge the resolved addresses, and send
 * a request pinned to the one chosen. Credentials are decided anew on each hop, by comparing its
 * site with that of the first address. The hop functions keep no state and pass their results on
 * by value, so their order in safe_fetch is what ties them together. The Public Suffix List,
 * loaded on first use, is the one thing kept between calls.
 */
#include "outbound/guarded_fetch.hpp"

#include <fmt/format.h>
#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/crypto.hpp"
#include "domain/url.hpp"
#include "runtime/lookups.hpp"

namespace outbound {

namespace urls = boost::urls;

namespace {

// Counts requests, not redirects: the first address and up to five redirects are fetched, and a
// sixth redirect answer ends in an error.
constexpr std::size_t kMaxHops = 6;

// Refusals made by these checks are of the Permanent kind; transport failures go through
// normalize_http and interrupted lookups through halted instead.
ProviderError refused(std::string message) {
  return ProviderError{std::move(message), std::nullopt, ProviderErrorKind::Permanent};
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which the
// bytes of UTF-8 text are where char is signed.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when a label of the lower-case name is in the ASCII form of an internationalised label.
bool has_punycode_label(std::string_view name) {
  // The bound includes name.size() so that a trailing dot leaves one empty last label; find then
  // returns npos and the loop ends.
  for (std::size_t at = 0; at <= name.size();) {
    std::size_t dot = name.find('.', at);
    if (name.substr(at, dot == std::string_view::npos ? dot : dot - at).starts_with("xn--")) return true;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return false;
}

// The ASCII form of a host name given decoded (UTF-8), as a browser's URL parser makes it: an
// ASCII name is lower-cased; a name with other characters or a label already in the "xn--" form
// goes through IDNA (UTS #46, non-transitional). Nothing when it does not convert or the result
// holds anything but letters, digits, "-", "." and "_", which the resolver, the pin and the
// request would not all read alike.
std::optional<std::string> ascii_host_name(std::string_view name) {
  // The conversion below takes a C string and would stop at a NUL, turning a longer name into a
  // shorter, different one.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out = ascii_lower(name);
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii || has_punycode_label(out)) {
    char* converted = nullptr;
    // The name goes in as given, not lower-cased by bytes, since IDNA does its own case mapping
    // for characters beyond ASCII.
    int rc = idn2_to_ascii_8z(std::string(name).c_str(), &converted, IDN2_NONTRANSITIONAL);
    if (rc == IDN2_OK && converted) out = ascii_lower(converted);
    // Freed before the return below, so that neither outcome leaks the library's buffer.
    idn2_free(converted);
    if (rc != IDN2_OK) return std::nullopt;
  }
  bool plain = !out.empty() && std::all_of(out.begin(), out.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '.' || c == '_';
  });
  if (!plain) return std::nullopt;
  return out;
}

// The value of an explicit port (above 65535 it stops counting at 65536); nothing when the
// address has none or an empty one.
std::optional<std::uint32_t> port_value(urls::url_view address) {
  if (!address.has_port() || address.port().empty()) return std::nullopt;
  std::uint32_t value = 0;
  // Capping at each digit keeps the sum within 32 bits however long the port is: "700009" goes 7,
  // 70, 700, 7000, 65536 (from 70000), then 65536 again (from 655369). Callers see 65536 as out of
  // range.
  for (char c : address.port())
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  return value;
}

// The address as the hops use it: the host name in its ASCII form and a port within 0..65535;
// false when it cannot be.
bool to_ascii_form(urls::url& address) {
  // Changes the address in place. Port 0 still passes here; hop::check is what refuses it.
  if (auto port = port_value(address); port && *port > 65535) return false;
  if (address.host_type() == urls::host_type::ipvfuture) return false;
  // IP literals need no conversion, and an empty host is left for hop::check to refuse with its
  // own message.
  if (address.host_type() != urls::host_type::name || address.encoded_host().empty()) return true;
  auto host = ascii_host_name(address.host_name());
  if (!host) return false;
  // A name that a browser reads as an IPv4 address becomes that address.
  const domain::url::Ipv4Host read = domain::url::read_ipv4_host(*host);
  switch (read.form) {
    case domain::url::Ipv4Host::Form::Address: address.set_host_ipv4(read.address); break;
    case domain::url::Ipv4Host::Form::Name: address.set_encoded_host(*host); break;
    case domain::url::Ipv4Host::Form::Invalid: return false;
  }
  return true;
}

bool blocked_v4(const std::array<unsigned char, 4>& b) {
  if (b[0] == 0 || b[0] == 127) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] >= 224 && b[0] <= 239) return true;
  return b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
}

// The IPv4 address an IPv6 address carries, for the forms that carry one.
std::optional<std::array<unsigned char, 4>> embedded_v4(const std::array<unsigned char, 16>& b) {
  // Tests the half-open byte range [from, to): zero(0, 10) covers bytes 0 to 9.
  auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                       [](unsigned char c) { return c == 0; });
  };
  std::array<unsigned char, 4> tail{b[12], b[13], b[14], b[15]};
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible).
  if (zero(0, 10) && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) return tail;
  // 64:ff9b::a.b.c.d (NAT64, well-known prefix).
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return tail;
  // 2002:aabb:ccdd::/48 (6to4): bits 16 to 47.
  if (b[0] == 0x20 && b[1] == 0x02) return std::array<unsigned char, 4>{b[2], b[3], b[4], b[5]};
  return std::nullopt;
}

// The registrable domain under the Public Suffix List; nothing when the list cannot be loaded.
const psl_ctx_t* suffix_list() {
  // Initialised once, even with concurrent first callers, and kept until the process ends. It
  // stays null when neither source yields a list; site_of then compares whole host names.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

// The site of a URL: a registrable domain, a whole host name, or an IP address.
using Site = std::variant<std::monostate, std::string, IpAddress>;

// Reduces a name to its registrable domain: dav.example.co.uk gives example.co.uk. IP addresses
// stand for themselves, and monostate means that the URL has no site, which same_site never
// matches.
Site site_of(urls::url_view u) {
  if (!u.has_authority()) return std::monostate{};
  switch (u.host_type()) {
    case urls::host_type::ipv4: return IpAddress(u.host_ipv4_address());
    case urls::host_type::ipv6: return IpAddress(u.host_ipv6_address());
    case urls::host_type::name: {
      std::string host = ascii_lower(u.host_name());
      // "example.com." and "example.com" name the same host, so the root dot must not make them
      // two sites.
      if (!host.empty() && host.back() == '.') host.pop_back();
      if (host.empty()) return std::monostate{};
      const psl_ctx_t* psl = suffix_list();
      if (!psl) return host;
      const char* domain = psl_registrable_domain(psl, host.c_str());
      // No registrable domain exists for a public suffix itself or a single-label name; the whole
      // host is then the site. A domain found is a pointer into host, hence the copy before host
      // goes.
      return domain ? std::string(domain) : host;
    }
    default: return std::monostate{};
  }
}

// An IP address as written in URLs and pins: an IPv6 one in brackets.
std::string in_brackets(const IpAddress& address) {
  std::string text = to_string(address);
  return std::holds_alternative<urls::ipv6_address>(address) ? "[" + text + "]" : text;
}

bool same_address(const IpAddress& a, const IpAddress& b) {
  if (a.index() != b.index()) return false;
  if (a.index() == 0) return std::get<0>(a).to_bytes() == std::get<0>(b).to_bytes();
  return std::get<1>(a).to_bytes() == std::get<1>(b).to_bytes();
}

}  // namespace

// Takes bare addresses, without brackets or port. Nothing is returned for a host name.
std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = urls::parse_ipv4_address(text)) return IpAddress(*v4);
  if (auto v6 = urls::parse_ipv6_address(text)) return IpAddress(*v6);
  return std::nullopt;
}

std::string to_string(const IpAddress& address) {
  return std::visit([](const auto& a) { return a.to_string(); }, address);
}

// A URI holds only ASCII, so other bytes are percent-encoded before parsing: "é" in UTF-8 becomes
// %C3%A9. In a host, to_ascii_form decodes them again and converts the name through IDNA;
// elsewhere they stay escaped.
std::optional<urls::url> parse_address(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) escaped += c;
    else escaped += fmt::format("%{:02X}", u);
  }
  auto address = domain::url::parse_uri(escaped);
  if (!address || !to_ascii_form(*address)) return std::nullopt;
  return address;
}

SystemResolver::SystemResolver(Lookups& lookups, std::chrono::milliseconds limit) : lookups_(lookups), limit_(limit) {}

// Answers that do not parse as addresses are dropped, and a list left empty becomes
// LookupError::Failed, so success means at least one address.
std::expected<std::vector<IpAddress>, LookupError> SystemResolver::resolve(const std::string& host,
                                                                           std::uint16_t port) const {
  auto answer = lookups_.look_up(host, port, limit_);
  if (!answer) return std::unexpected(answer.error());
  std::vector<IpAddress> out;
  for (const std::string& text : *answer)
    if (auto a = parse_ip(text)) out.push_back(*a);
  if (out.empty()) return std::unexpected(LookupError::Failed);
  return out;
}

// Decides by the address alone, never by the name it came from. IPv6 is tested for its own special
// ranges first, then for an IPv4 address carried inside.
bool blocked(const IpAddress& address) {
  if (const auto* v4 = std::get_if<urls::ipv4_address>(&address)) return blocked_v4(v4->to_bytes());
  auto b = std::get<urls::ipv6_address>(address).to_bytes();
  bool unspecified = std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
  bool loopback = std::all_of(b.begin(), b.end() - 1, [](unsigned char c) { return c == 0; }) && b[15] == 1;
  if (unspecified || loopback) return true;
  if (b[0] == 0xff) return true;                           // multicast ff00::/8
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0x9f & 0xc0 is
  // 0x80, but 0xc0 & 0xc0 is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (auto v4 = embedded_v4(b)) return blocked_v4(*v4);
  return false;
}

// Two URLs without a site are not the same site. Testing sa for that is enough, since the index
// comparison then rules out an empty sb.
bool same_site(urls::url_view a, urls::url_view b) {
  Site sa = site_of(a);
  if (std::holds_alternative<std::monostate>(sa)) return false;
  Site sb = site_of(b);
  if (sa.index() != sb.index()) return false;
  if (const auto* name = std::get_if<std::string>(&sa)) return *name == std::get<std::string>(sb);
  return same_address(std::get<IpAddress>(sa), std::get<IpAddress>(sb));
}

// Hands back an owned copy of the candidate when it shares the account's site, as with
// dav.example.com and p1.example.com; a candidate without a site is refused.
ProviderResult<urls::url> caldav_redirect_guard(urls::url_view account, urls::url_view candidate) {
  if (!same_site(account, candidate))
    return std::unexpected(
        refused("O servidor CalDAV apontou para outro site. Por segurança, a senha não foi enviada."));
  return urls::url(candidate);
}

namespace hop {

// A method goes into the request line as it is, so spaces and line breaks must not get in. The set
// is the one is_token accepts in transfer_handle.cpp.
bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Judges the address as written, before any lookup, and reduces it to host, port and, for an IP
// address, the literal. With allow_private, plain http and localhost names are let through. As
// safe_fetch calls it for each hop, a redirect meets the same rules as the first address.
ProviderResult<Target> check(urls::url_view address, bool allow_private) {
  std::string scheme = ascii_lower(address.scheme());
  if (!(scheme == "https" || (scheme == "http" && allow_private)))
    return std::unexpected(refused("Use um endereço https."));
  // Credentials travel only as the separate parameter, where hop::headers ties them to the site.
  if (!address.encoded_user().empty() || address.has_password())
    return std::unexpected(refused("O endereço não pode levar usuário e senha; use os campos do formulário."));
  if (!address.has_authority() || address.encoded_host().empty())
    return std::unexpected(refused("Endereço sem servidor."));

  Target target;
  switch (address.host_type()) {
    case urls::host_type::ipv4:
      target.literal = IpAddress(address.host_ipv4_address());
      target.host = to_string(*target.literal);
      break;
    case urls::host_type::ipv6:
      target.literal = IpAddress(address.host_ipv6_address());
      target.host = to_string(*target.literal);
      break;
    case urls::host_type::name: {
      // The ASCII form, so that the checks, the resolver, the pin and the connection all see the
      // same name.
      auto host = ascii_host_name(address.host_name());
      if (!host) return std::unexpected(refused("Endereço inválido."));
      const domain::url::Ipv4Host read = domain::url::read_ipv4_host(*host);
      if (read.form == domain::url::Ipv4Host::Form::Invalid) return std::unexpected(refused("Endereço inválido."));
      if (read.form == domain::url::Ipv4Host::Form::Address) {
        // Setting the literal makes safe_fetch skip the resolver and judge this address directly.
        target.literal = IpAddress(read.address);
        target.host = to_string(*target.literal);
      } else {
        target.host = std::move(*host);
      }
      break;
    }
    default: return std::unexpected(refused("Endereço inválido."));
  }
  if (!allow_private) {
    std::string_view name = target.host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name == "localhost" || name.ends_with(".localhost"))
      return std::unexpected(refused("Esse endereço aponta para este próprio Mac."));
  }
  if (auto port = port_value(address)) {
    if (*port == 0 || *port > 65535) return std::unexpected(refused("Endereço inválido."));
    target.port = static_cast<std::uint16_t>(*port);
  } else {
    target.port = scheme == "http" ? 80 : 443;
  }
  return target;
}

ProviderResult<IpAddress> choose(const std::vector<IpAddress>& resolved, bool allow_private) {
  if (resolved.empty()) return std::unexpected(refused("Não encontrei esse servidor. Confira o endereço."));
  if (!allow_private && std::any_of(resolved.begin(), resolved.end(), [](const IpAddress& a) { return blocked(a); }))
    return std::unexpected(refused("Esse endereço aponta para este próprio Mac ou para a rede local reservada."));
  return resolved.front();
}

ProviderResult<urls::url> redirect(urls::url_view current, const std::optional<std::string>& location) {
  // Printable ASCII and tabs only. Unlike parse_address, raw UTF-8 bytes are refused here rather
  // than escaped.
  if (!location || !std::all_of(location->begin(), location->end(), [](char c) {
        return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
      }))
    return std::unexpected(refused("O servidor redirecionou sem destino."));
  auto reference = domain::url::parse_reference(*location);
  // A relative Location is resolved against the hop that sent it, not the first address. The
  // result still has to pass hop::check on the next round.
  auto next = reference ? domain::url::resolve(current, *reference) : std::nullopt;
  if (!next || !to_ascii_form(*next))
    return std::unexpected(refused("O servidor redirecionou para um endereço inválido."));
  return std::move(*next);
}

Headers headers(urls::url_view origin, urls::url_view current, const std::optional<Credentials>& credentials,
                const std::optional<std::string>& depth, bool has_body) {
  Headers out;
  // Compared with the origin, not the previous hop: a redirect from example.com to example.org
  // goes without the password, and one back to example.com carries it again. Another site is no
  // error here; the header is just left out.
  if (credentials && same_site(origin, current)) {
    std::string pair = credentials->user + ":" + credentials->password;
    out.emplace_back("Authorization", "Basic " + crypto::base64_encode(crypto::bytes_of(pair)));
  }
  if (depth) out.emplace_back("Depth", *depth);
  if (has_body) out.emplace_back("Content-Type", "application/xml; charset=utf-8");
  else out.emplace_back("Accept", "text/calendar, application/calendar+xml;q=0.9, */*;q=0.5");
  return out;
}

namespace {

// The host as written in a URL and a pin: an IPv6 literal in brackets.
std::string host_in_url(const Target& target) { return target.literal ? in_brackets(*target.literal) : target.host; }

}  // namespace

// Builds the URL afresh from the checked target instead of copying current, so user info and
// fragment stay behind and the host is exactly the one that was resolved.
HttpRequest request(std::string_view method, urls::url_view current, const Target& target, const IpAddress& address) {
  urls::url sent;
  sent.set_scheme(ascii_lower(current.scheme()));
  sent.set_encoded_host(host_in_url(target));
  // The port is written only if current had one; otherwise the scheme's default applies, which is
  // also what check put into target.port, so URL and pin agree.
  if (port_value(current)) sent.set_port_number(target.port);
  sent.set_encoded_path(current.encoded_path());
  if (current.has_query()) sent.set_encoded_query(current.encoded_query());

  HttpRequest out;
  out.method = std::string(method);
  out.url = std::string(sent.buffer());
  out.resolve = {fmt::format("{}:{}:{}", host_in_url(target), target.port, in_brackets(address))};
  out.direct = true;
  return out;
}

}  // namespace hop

// Method, depth and body are repeated unchanged on each hop. A status outside 300 to 399, errors
// such as 404 included, ends the loop and reaches the caller in Fetched if the body can be read.
ProviderResult<Fetched> safe_fetch(const FetchSettings& settings, std::string_view method, std::string_view address,
                                   const std::optional<Credentials>& credentials,
                                   const std::optional<std::string>& depth, const std::optional<std::string>& body,
                                   std::size_t limit) {
  auto parsed = parse_address(address);
  if (!parsed) return std::unexpected(refused("Endereço inválido."));
  const urls::url origin(std::move(*parsed));
  urls::url current = origin;
  if (!hop::valid_method(method)) return std::unexpected(refused("Método inválido."));

  for (std::size_t n = 0; n < kMaxHops; ++n) {
    auto target = hop::check(current, settings.allow_private);
    if (!target) return std::unexpected(target.error());

    std::vector<IpAddress> resolved;
    // A literal skips the lookup but not the judgement: it goes through choose like a resolved
    // address.
    if (target->literal) {
      resolved.push_back(*target->literal);
    } else {
      // Without a resolver, names are refused while IP literals still work.
      if (!settings.resolver) return std::unexpected(refused("Não encontrei esse servidor. Confira o endereço."));
      auto answer = settings.resolver->resolve(target->host, target->port);
      if (!answer) {
        // A lookup that was halted says nothing about the host, so it is reported as a halt and
        // not as an unknown server.
        if (const std::optional<base::Halt> halt = halt_of(answer.error())) return std::unexpected(halted(*halt));
        return std::unexpected(refused("Não encontrei esse servidor. Confira o endereço."));
      }
      resolved = std::move(*answer);
    }
    auto chosen = hop::choose(resolved, settings.allow_private);
    if (!chosen) return std::unexpected(chosen.error());

    HttpRequest request = hop::request(method, current, *target, *chosen);
    request.headers = hop::headers(origin, current, credentials, depth, body.has_value());
    // A body goes with its Content-Type and no Accept at all, not even the client's own "*/*".
    if (body) request.omit = {"Accept"};
    request.body = body;
    request.timeout = settings.request_timeout;
    // The limit applies twice: during the transfer, where on_body stops it once the body would
    // exceed the limit, and again in read_limited.
    request.read_limit = limit;

    auto answer = settings.client.send(request);
    if (!answer) return std::unexpected(normalize_http(answer.error()));

    // Redirects arrive here because set_options turns off curl's own following, which would go
    // past these checks. A 3xx without a usable Location ends the fetch.
    if (answer->status >= 300 && answer->status <= 399) {
      auto next = hop::redirect(current, answer->header("location"));
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
      continue;
    }
    // Status and held are copied out first, because read_limited takes the answer by move.
    std::uint16_t status = answer->status;
    std::shared_ptr<const void> held = answer->held;
    auto bytes = read_limited(std::move(*answer), limit);
    if (!bytes) return std::unexpected(bytes.error());
    // The address returned is the one that answered, after redirects. Held goes along, so what it
    // owns lives at least as long as the result.
    return Fetched{std::move(*bytes), std::move(current), status, std::move(held)};
  }
  return std::unexpected(refused("O servidor redirecionou vezes demais."));
}

}  // namespace outbound
