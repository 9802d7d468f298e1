// The guarded outbound fetch: every request to an address that a person typed, or that a CalDAV
// server named in an answer, goes through `safe_fetch`. It refuses plain http, credentials inside
// the address, this machine's names and the address classes of `blocked`; follows redirects by
// hand, checking every hop again; pins each hop's connection to the address that passed the
// checks; sends the account's password only while the request stays on the site where it started;
// and reads the answer up to a byte limit.
//
// A call waits for its answers as the HTTP client does (http.hpp): on a fiber without holding a
// thread, anywhere else blocking the calling thread.
#pragma once

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "outbound/http.hpp"
#include "outbound/provider_error.hpp"

namespace outbound {

using IpAddress = std::variant<boost::urls::ipv4_address, boost::urls::ipv6_address>;

// An IPv4 dotted quad or an IPv6 address without brackets; nothing for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);
// The address as written in URLs and resolver pins (IPv6 without brackets).
std::string to_string(const IpAddress& address);

// An absolute address read as a browser's URL parser reads one: bytes beyond ASCII
// percent-encoded, the authority up to the first "/", "?" or "#" (a host that begins with an IPv4
// address, "93.184.216.34.evil.example", is the name it is), the host name in its ASCII form
// (IDNA, UTS #46 non-transitional: "exämple.com" and "ex%C3%A4mple.com" give
// "xn--exmple-cua.com"), a name that a browser reads as an IPv4 address becoming that address
// ("127.1", "0x7f.1", "2130706433", "0177.0.0.1.": domain::url::read_ipv4_host), an explicit port
// within 0..65535. Nothing when the text is no URL, the host name does not convert or ends in a
// number that is no address ("1.2.3.4.5"), or the port is out of range.
std::optional<boost::urls::url> parse_address(std::string_view text);

// Name resolution for the guarded fetch.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of a host name (never an IP literal) in the resolver's order; an empty list
  // when the answer holds none. A name that did not resolve fails as the lookups' do
  // (lookups.hpp): no answer in time, no address, the wait ended, or not asked for want of room.
  virtual std::expected<std::vector<IpAddress>, LookupError> resolve(const std::string& host,
                                                                     std::uint16_t port) const = 0;
};

// The name servers through the lookups it is given (lookups.hpp), which outlive it, given up on
// `limit` after the query is sent; the caller waits as a fiber does (fiber.hpp). A query that
// outlives its limit ends alone and its answer is dropped.
class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(Lookups& lookups, std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::expected<std::vector<IpAddress>, LookupError> resolve(const std::string& host,
                                                             std::uint16_t port) const override;

 private:
  Lookups& lookups_;
  std::chrono::milliseconds limit_;
};

// How guarded requests run.
struct FetchSettings {
  // Covers connecting, the answer and reading the body of each hop.
  std::chrono::milliseconds request_timeout{15000};
  // Plain http, localhost names and the blocked address classes are allowed (never in production).
  bool allow_private = false;
  // Name resolution; without one, no host but an IP literal is reached.
  std::shared_ptr<const Resolver> resolver;
  // Every hop goes through it; a pinned request never shares a connection, a cache or a proxy.
  HttpClient client;
};

struct Credentials {
  std::string user;
  std::string password;
};

// A completed fetch: any status but 300..399, judged by the caller.
struct Fetched {
  std::string body;          // at most the limit
  boost::urls::url address;  // the last hop's address; relative references resolve against it
  std::uint16_t status = 0;
  // The budget's hold on the body's bytes (HttpResponse::held): keep the answer while it is read.
  std::shared_ptr<const void> held;
};

// GET, PROPFIND or REPORT of `address` (read by `parse_address`), through at most 6 hops (5
// redirects). A request with a body sends its Content-Type and no Accept header. Errors of its own
// are permanent without status, apart from the name-resolution time-out, a lookup that this
// server had no room for (server_busy) and one that it ended (server_stopping); transport failures
// come through `normalize_http`. Never logs the address nor the credentials.
ProviderResult<Fetched> safe_fetch(const FetchSettings& settings, std::string_view method, std::string_view address,
                                   const std::optional<Credentials>& credentials,
                                   const std::optional<std::string>& depth, const std::optional<std::string>& body,
                                   std::size_t limit);

// True when a calendar request may not reach the address: IPv4 0/8, 127/8, 169.254/16, 224/4 and
// 255.255.255.255; IPv6 ::, ::1, ff00::/8 and fe80::/10; and the IPv6 forms that carry an IPv4
// address (mapped ::ffff:0:0/96, compatible ::/96, NAT64 64:ff9b::/96, 6to4 2002::/16) judged by
// the IPv4 rules on that address.
bool blocked(const IpAddress& address);

// Whether b is on a's site: both hosts are names with the same registrable domain under the
// Public Suffix List (a host that has none, a public suffix itself or a single label, is its own
// site), or both are the identical IP address. False when a has no host.
bool same_site(boost::urls::url_view a, boost::urls::url_view b);

// The candidate when it is on the account's site; otherwise "O servidor CalDAV apontou para outro
// site. Por segurança, a senha não foi enviada.".
ProviderResult<boost::urls::url> caldav_redirect_guard(boost::urls::url_view account, boost::urls::url_view candidate);

// The checks of one hop, pure and without name resolution.
namespace hop {

// Where a hop goes once its address passed the checks that need no resolution.
struct Target {
  std::string host;  // lower case; an IPv6 literal without brackets
  std::uint16_t port = 443;
  std::optional<IpAddress> literal;  // the host is an IP literal, which resolves to itself
};

// True for an HTTP method token.
bool valid_method(std::string_view method);

// Scheme (https; http only with allow private), no user name or password, a host whose name has
// an ASCII form (a name read as an IPv4 address is that address, a literal), not a localhost name
// unless allow private, and a port of 1..65535 ("Endereço inválido." otherwise).
ProviderResult<Target> check(boost::urls::url_view address, bool allow_private);

// The first resolved address, when none of them is blocked (unless allow private).
ProviderResult<IpAddress> choose(const std::vector<IpAddress>& resolved, bool allow_private);

// The next hop's address from a 3xx answer's "Location" (absent: nothing), resolved against the
// current address and read as `parse_address` reads one; a host that does not convert or a port
// above 65535 is "O servidor redirecionou para um endereço inválido.".
ProviderResult<boost::urls::url> redirect(boost::urls::url_view current, const std::optional<std::string>& location);

// The headers of a hop: Basic authorisation only while `current` is on `origin`'s site, "Depth"
// when given, then "Content-Type" for a body or "Accept" without one.
Headers headers(boost::urls::url_view origin, boost::urls::url_view current,
                const std::optional<Credentials>& credentials, const std::optional<std::string>& depth, bool has_body);

// The request of a hop to `current`, whose target passed the checks and resolved to `address`,
// before its headers and body. Its URL is rebuilt from the checked parts (the scheme in lower
// case, the target's host, the port when `current` gives one, then its path and query; never a
// user, a password or a fragment), so the client reads the host that was checked. It is pinned to
// `address` ("host:port:address", IPv6 ones in brackets), an IP literal's hop too, so it connects
// to that address and no other, and goes direct, never through a proxy.
HttpRequest request(std::string_view method, boost::urls::url_view current, const Target& target,
                    const IpAddress& address);

}  // namespace hop

}  // namespace outbound
