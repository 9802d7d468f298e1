#include "outbound/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/turns.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lookups.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace outbound {

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() = default;
  Shared(const Shared&) = delete;
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

constexpr const char* kUserAgent = "tallyroom/0.1";
constexpr long kConnectTimeoutMs = 5000;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A string list that frees itself; `add` reports allocation failures.
class StringList {
 public:
  bool add(const std::string& s) {
    curl_slist* next = curl_slist_append(list_.get(), s.c_str());
    if (!next) return false;
    list_.release();
    list_.reset(next);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, ListFree> list_;
};

[[noreturn]] void panic_no_client() {
  std::fputs("http client\n", stderr);
  std::abort();
}

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* shared = static_cast<HttpClient::Shared*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shared->locks[data].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
  auto* shared = static_cast<HttpClient::Shared*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shared->locks[data].unlock();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Header values and multipart texts must not be able to end a line.
bool is_safe_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// localhost, *.localhost, 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, with or without brackets.
bool is_loopback_host(std::string_view text) {
  std::string host = lower(text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

// One pinned "host:port:address[,address]" entry, an IPv6 host in brackets.
struct Pin {
  std::string_view host;
  std::string_view addresses;  // "address[,address]", IPv6 ones in brackets
};

std::optional<Pin> read_pin(std::string_view entry) {
  std::size_t host_end = entry.starts_with('[') ? entry.find("]:") : entry.find(':');
  if (host_end == std::string_view::npos) return std::nullopt;
  if (entry.starts_with('[')) ++host_end;
  std::size_t port_end = entry.find(':', host_end + 1);
  if (port_end == std::string_view::npos) return std::nullopt;
  return Pin{entry.substr(0, host_end), entry.substr(port_end + 1)};
}

// True for an IPv4 address or a bracketed IPv6 address: a host that resolves to itself.
bool is_ip_literal(std::string_view host) {
  in_addr v4{};
  in6_addr v6{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &v6) == 1;
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

// Calls `each` with every address of a pin, brackets removed.
template <class Each>
void for_each_address(const Pin& pin, Each each) {
  std::string_view rest = pin.addresses;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view text = rest.substr(0, comma);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    each(text);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// True when a pin sends the connection to loopback.
bool pins_loopback(const Pin& pin) {
  bool loopback = false;
  for_each_address(pin, [&](std::string_view address) { loopback = loopback || is_loopback_host(address); });
  return loopback;
}

// The addresses of the pins, in network byte order.
std::vector<std::string> pinned_addresses(const std::vector<Pin>& pins) {
  std::vector<std::string> out;
  for (const Pin& pin : pins) {
    for_each_address(pin, [&](std::string_view address) {
      std::string text(address);
      in_addr v4{};
      in6_addr v6{};
      if (inet_pton(AF_INET, text.c_str(), &v4) == 1) out.emplace_back(reinterpret_cast<const char*>(&v4), sizeof v4);
      else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        out.emplace_back(reinterpret_cast<const char*>(&v6), sizeof v6);
    });
  }
  return out;
}

// Where a transfer may open its sockets, and whether this machine had a descriptor for one.
struct Sockets {
  bool pinned = false;
  std::vector<std::string> allowed;  // a pinned request's addresses, in network byte order
  bool no_descriptor = false;        // a socket could not be had: nothing was sent
};

// Opens every socket of a transfer. A pinned request opens sockets only to its pinned addresses,
// so that a name the pin did not cover is never resolved and reached behind the caller's back. A
// socket that the system refuses for want of descriptors or memory is noted, so that the failure
// is not taken for the server's refusal.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* sockets = static_cast<Sockets*>(user);
  if (sockets->pinned) {
    std::string_view bytes;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
      bytes = std::string_view(reinterpret_cast<const char*>(&sa->sin_addr), sizeof sa->sin_addr);
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      bytes = std::string_view(reinterpret_cast<const char*>(&sa->sin6_addr), sizeof sa->sin6_addr);
    }
    if (bytes.empty() || std::find(sockets->allowed.begin(), sockets->allowed.end(), bytes) == sockets->allowed.end())
      return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM))
    sockets->no_descriptor = true;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The public roots, read once: every handshake's context is given this one store instead of
// reading the bundle again, which cost each handshake tens of milliseconds of a processor.
X509_STORE* roots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (!s) return s;
    char* bundle = nullptr;
    CURL* probe = curl_easy_init();
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
      (void)X509_STORE_load_file(s, bundle);
    else (void)X509_STORE_set_default_paths(s);
    if (probe) curl_easy_cleanup(probe);
    ERR_clear_error();  // a bundle that did not read leaves an empty store, refusing every peer
    // As curl sets its own stores: an intermediate of the chain may be the trusted one.
    X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return s;
  }();
  return store;
}

CURLcode use_roots(CURL*, void* context, void*) {
  X509_STORE* store = roots();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
  return CURLE_OK;
}

TransportError classify(CURLcode rc, CURL* easy, const char* error_text) {
  TransportError e;
  e.detail = (error_text && *error_text) ? error_text : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: e.kind = TransportErrorKind::Timeout; break;
    case CURLE_HTTP_RETURNED_ERROR: {
      long code = 0;
      if (easy) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      e.kind = TransportErrorKind::Status;
      if (code > 0 && code <= 0xFFFF) e.status = static_cast<std::uint16_t>(code);
      break;
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: e.kind = TransportErrorKind::NotConnected; break;
    default: e.kind = TransportErrorKind::Other; break;
  }
  return e;
}

std::unexpected<TransportError> not_built(std::string detail) {
  return std::unexpected(TransportError{TransportErrorKind::Other, std::nullopt, std::move(detail)});
}

// The bytes of the budget held by a transfer of a fiber, seen from the transfer.
struct Holding {
  virtual ~Holding() = default;
  // Takes `n` more bytes of the budget, or pauses the transfer until it is told to go on (false).
  virtual bool take(std::size_t n) = 0;
};

// What the callbacks collect during one transfer.
struct Transfer {
  HttpResponse response;
  std::size_t limit = 0;
  bool final_status = false;  // the current header block belongs to a non-1xx answer
  bool headers_done = false;
  Holding* holding = nullptr;  // for a transfer of a fiber
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (n > t->limit - std::min(t->limit, t->response.body.size())) {
    t->response.over_limit = true;
    return 0;  // stops the transfer
  }
  if (t->holding && !t->holding->take(n)) return CURL_WRITEFUNC_PAUSE;  // the same bytes come again
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->headers_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim answer is followed by the final one.
    t->response.headers.clear();
    std::size_t sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        code = code * 10 + (line[i] - '0');
    t->final_status = code >= 200 || code < 100;
    return n;
  }
  if (line.empty()) {
    if (t->final_status) t->headers_done = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // An obsolete folded continuation of the previous value.
    auto& value = t->response.headers.back().second;
    std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos) {
      value += ' ';
      value += line.substr(start);
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  std::size_t start = value.find_first_not_of(" \t");
  value = start == std::string_view::npos ? std::string_view() : value.substr(start);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return n;
}

bool has_header(const Headers& headers, std::string_view name) {
  std::string wanted = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == wanted) return v;
  return std::nullopt;
}

ProviderError normalize_http(const TransportError& e) {
  switch (e.kind) {
    case TransportErrorKind::Timeout: return {"O provedor estourou o tempo.", std::nullopt, ProviderErrorKind::Timeout};
    case TransportErrorKind::Status:
      if (e.status) return {"O provedor recusou a chamada.", e.status, ProviderErrorKind::HttpStatus};
      break;
    case TransportErrorKind::NotConnected:
      return {"O provedor não aceitou a conexão.", 503, ProviderErrorKind::HttpStatus};
    case TransportErrorKind::Stopped: return server_stopping();
    case TransportErrorKind::Busy: return server_busy();
    case TransportErrorKind::Other: break;
  }
  return {"O provedor não respondeu.", std::nullopt, ProviderErrorKind::Permanent};
}

ProviderError server_stopping() {
  return ProviderError{.message = std::string(kServerStopping),
                       .status = std::nullopt,
                       .kind = ProviderErrorKind::Unavailable,
                       .ended_by_stop = true,
                       .no_room = false,
                       .busy_here = false};
}

ProviderError server_busy() {
  return ProviderError{.message = std::string(kServerBusy),
                       .status = std::nullopt,
                       .kind = ProviderErrorKind::Unavailable,
                       .ended_by_stop = false,
                       .no_room = false,
                       .busy_here = true};
}

ProviderResult<std::string> read_limited(HttpResponse response, std::size_t limit) {
  if (response.over_limit || response.body.size() > limit)
    return std::unexpected(
        ProviderError{"A resposta do provedor passou do limite.", std::nullopt, ProviderErrorKind::Permanent});
  if (response.body_error) return std::unexpected(normalize_http(*response.body_error));
  return std::move(response.body);
}

namespace {

struct ShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

// One request's transfer handle and everything its options point to. It stays where it was built
// until the transfer is over, whichever way the transfer then runs.
struct Prepared {
  std::unique_ptr<CURLU, UrlFree> url;
  // The name cache of a request off the shared caches; it goes after the transfer handle that uses it.
  std::unique_ptr<CURLSH, ShareFree> own_names;
  std::unique_ptr<CURL, EasyFree> easy;
  StringList headers;
  StringList names;
  std::unique_ptr<curl_mime, MimeFree> mime;
  Sockets sockets;
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {0};
  // Where it goes: the URL's host (an IPv6 literal in brackets) and port; whether the caller
  // pinned its names; whether it has a name cache and a connection of its own; whether it goes
  // straight there, never through a proxy.
  std::string host;
  std::uint16_t port = 0;
  bool pinned = false;
  bool own_caches = false;
  bool direct = false;

  Prepared() = default;
  Prepared(const Prepared&) = delete;
};

// The suites of TLS 1.2 that the client offers: elliptic-curve Diffie-Hellman only. A finite-field
// one lets the server choose a group of any size, whose arithmetic the client must then do (an
// 8192-bit group costs a third of a second of a processor per handshake). TLS 1.3 has its suites
// of its own; its key exchange is limited to the curves below.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL";
constexpr const char* kKeyGroups = "X25519:P-256:X448:P-521:P-384";

// Every check and option of the request's transfer, into `p`.
std::expected<void, TransportError> prepare(Prepared& p, const HttpRequest& request, CURLSH* share) {
  if (!is_token(request.method)) return not_built("invalid method");
  if (request.body && !request.form.empty()) return not_built("both a body and a form");

  p.url.reset(curl_url());
  if (!p.url || curl_url_set(p.url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return not_built("invalid URL");
  std::string& host = p.host;
  {
    char* part = nullptr;
    if (curl_url_get(p.url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || !part) return not_built("URL without host");
    host = part;
    curl_free(part);
    if (curl_url_get(p.url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK || !part)
      return not_built("URL without scheme");
    std::string scheme = lower(part);
    curl_free(part);
    if (scheme != "http" && scheme != "https") return not_built("not an http URL");
    if (curl_url_get(p.url.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) != CURLUE_OK || !part)
      return not_built("URL without port");
    p.port = static_cast<std::uint16_t>(std::strtoul(part, nullptr, 10));
    curl_free(part);
  }

  p.easy.reset(curl_easy_init());
  CURL* easy = p.easy.get();
  if (!easy) return not_built("no transfer handle");

  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_safe_text(value)) return not_built("invalid header");
    // curl drops a header written "Name:" without a value; "Name;" sends it empty.
    if (!p.headers.add(value.empty() ? name + ";" : name + ": " + value)) return not_built("out of memory");
  }
  for (const std::string& name : request.omit)
    if (!is_token(name) || !p.headers.add(name + ":")) return not_built("invalid header");
  // Never wait for "100 Continue"; and a plain body carries no Content-Type unless given one.
  if (!has_header(request.headers, "expect") && !p.headers.add("Expect:")) return not_built("out of memory");
  if (request.body && !has_header(request.headers, "content-type") && !p.headers.add("Content-Type:"))
    return not_built("out of memory");

  // curl resolves a name through its pins; it cannot read a pin of an IPv6 literal, and a
  // literal resolves to itself: such a pin only limits the sockets below.
  std::vector<Pin> pins;
  bool direct = request.direct || !request.resolve.empty() || is_loopback_host(host);
  for (const auto& entry : request.resolve) {
    auto pin = is_safe_text(entry) ? read_pin(entry) : std::nullopt;
    if (!pin) return not_built("invalid pinned address");
    if (!is_ip_literal(pin->host) && !p.names.add(entry)) return not_built("out of memory");
    pins.push_back(*pin);
    direct = direct || pins_loopback(*pin);
  }

  static const std::string kEmpty;
  const std::string* body = request.body ? &*request.body : nullptr;
  if (!body && request.form.empty() &&
      (request.method == "POST" || request.method == "PUT" || request.method == "PATCH"))
    body = &kEmpty;

  p.transfer.limit = request.read_limit;
  long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));

  bool ok = curl_easy_setopt(easy, CURLOPT_CURLU, p.url.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, kKeyGroups) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_roots) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, p.error_text) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &p.transfer) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, &p.transfer) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, p.headers.get()) == CURLE_OK;
  if (!ok) return not_built("transfer options refused");

  // Credentials must never reach a proxy in clear on their way to this machine, and a pinned
  // request must not let a proxy resolve the name again.
  if (direct && curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") != CURLE_OK) return not_built("proxy option refused");

  p.direct = direct;
  p.pinned = !pins.empty();
  p.own_caches = p.pinned || request.direct;
  if (!p.own_caches) {
    if (share && curl_easy_setopt(easy, CURLOPT_SHARE, share) != CURLE_OK) return not_built("share refused");
  } else {
    // Off the shared caches: a name cache of its own, which holds the pins and goes with the
    // request, and a new connection closed after it. A transfer handle run alone has both by
    // itself; one among others in a multi handle would otherwise meet the pins and the
    // connections of the requests before it.
    p.own_names.reset(curl_share_init());
    if (!p.own_names || curl_share_setopt(p.own_names.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_easy_setopt(easy, CURLOPT_SHARE, p.own_names.get()) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) != CURLE_OK)
      return not_built("share refused");
    if (p.names.get() && curl_easy_setopt(easy, CURLOPT_RESOLVE, p.names.get()) != CURLE_OK)
      return not_built("pinned addresses refused");
  }
  p.sockets.pinned = !pins.empty();
  p.sockets.allowed = pinned_addresses(pins);
  if (curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &p.sockets) != CURLE_OK)
    return not_built("socket options refused");

  bool custom_method = true;
  if (!request.form.empty()) {
    p.mime.reset(curl_mime_init(easy));
    if (!p.mime) return not_built("out of memory");
    for (const auto& part_in : request.form) {
      if (!is_safe_text(part_in.name) || (part_in.file_name && !is_safe_text(*part_in.file_name)) ||
          (part_in.content_type && (part_in.content_type->empty() || !is_safe_text(*part_in.content_type))))
        return not_built("invalid form part");
      curl_mimepart* part = curl_mime_addpart(p.mime.get());
      if (!part || curl_mime_name(part, part_in.name.c_str()) != CURLE_OK ||
          curl_mime_data(part, part_in.data.data(), part_in.data.size()) != CURLE_OK ||
          (part_in.file_name && curl_mime_filename(part, part_in.file_name->c_str()) != CURLE_OK) ||
          (part_in.content_type && curl_mime_type(part, part_in.content_type->c_str()) != CURLE_OK))
        return not_built("form part refused");
    }
    if (curl_easy_setopt(easy, CURLOPT_MIMEPOST, p.mime.get()) != CURLE_OK) return not_built("form refused");
    custom_method = request.method != "POST";
  } else if (body) {
    if (curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data()) != CURLE_OK)
      return not_built("body refused");
    custom_method = request.method != "POST";
  } else if (request.method == "GET") {
    custom_method = false;
    if (curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) != CURLE_OK) return not_built("method refused");
  } else if (request.method == "HEAD") {
    custom_method = false;
    if (curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) != CURLE_OK) return not_built("method refused");
  }
  if (custom_method && curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) != CURLE_OK)
    return not_built("method refused");
  return {};
}

// The answer of a transfer that ended with `rc`; `stopped` when the server ended it.
// A transfer that waited for room past its page's end (`busy`) fails with the Busy kind.
std::expected<HttpResponse, TransportError> finish(Prepared& p, CURLcode rc, bool stopped = false, bool busy = false) {
  CURL* easy = p.easy.get();
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  auto failure = [&] {
    if (stopped) return TransportError{TransportErrorKind::Stopped, std::nullopt, "ended by the server"};
    if (busy) return TransportError{TransportErrorKind::Busy, std::nullopt, "no room for its answer in time"};
    if (p.sockets.no_descriptor && rc == CURLE_COULDNT_CONNECT)
      return TransportError{TransportErrorKind::Busy, std::nullopt, "no descriptor for a socket"};
    return classify(rc, easy, p.error_text);
  };
  if (rc != CURLE_OK && !p.transfer.headers_done) return std::unexpected(failure());
  p.transfer.response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 0xFFFF));
  if (rc != CURLE_OK && !p.transfer.response.over_limit) p.transfer.response.body_error = failure();
  return std::move(p.transfer.response);
}

// True when a proxy may be set for requests that do not go direct: curl then looks up the
// proxy's name itself.
bool proxy_in_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

// ---- the transfers of fibers: multi handles on the runtime's transfer threads ----

struct TransferEngine;

namespace {

// The first bytes of every answer come from a part of the budget kept for them, this many at
// most, so that small answers never wait for room.
constexpr std::size_t kSmallAnswer = 256 * 1024;
// An owner's share of the rest of the budget: this part of it.
constexpr std::size_t kOwnerShares = 4;
// Connections each multi handle keeps open after their transfer, for the next one to the server.
constexpr long kIdleKept = 4;

class Ledger;

// A transfer of a waiting fiber, on that fiber's stack. The fields from `engine` on are its
// engine's, touched on the engine's thread only; those from `small` on are the ledger's, under its
// mutex.
struct Pending final : Holding {
  std::uint64_t id = 0;  // given in the order the requests were made: the lower, the older
  CURL* easy = nullptr;
  bool own_caches = false;  // pinned: its name cache and connection are its own
  std::string owner;
  std::chrono::milliseconds timeout{0};  // the peer's time: from the send, pauses for room left out
  // Past this instant, a transfer paused for room waits no more: the end of its page's waits.
  std::chrono::steady_clock::time_point wait_until;
  std::atomic<bool> ended{false};  // its request was cancelled before it joined its engine
  std::optional<fiber::Wake> wake;

  TransferEngine* engine = nullptr;
  bool paused = false;
  // When the engine ends it: running, once the peer's time is up; paused, at `wait_until`.
  std::chrono::steady_clock::time_point due;
  std::chrono::steady_clock::duration left{};  // paused: what was left of the peer's time
  // How it ended; as it stands, a transfer that never joined its engine (its request was
  // cancelled first) was ended by the server.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  bool stopped = true;                      // the server ended it: it stops, or the request lost its client
  bool busy = false;                        // it waited for room past `wait_until`
  std::shared_ptr<const void> answer_held;  // the bytes its answer keeps, once it has ended

  std::size_t small = 0;    // its answer's bytes from the small room
  std::size_t large = 0;    // and from the large room, with those granted ahead
  std::size_t granted = 0;  // granted while it asked: its bytes when they come again
  std::size_t ask = 0;      // the bytes it asks room for
  bool asking = false;      // waiting for room
  bool in_large = false;    // counted among its owner's transfers in the large room
  bool beyond = false;      // allowed beyond the room (Ledger)

  bool take(std::size_t n) override;
};

// The answers' bytes held by the transfers of fibers and by the answers they gave. Every answer's
// first kSmallAnswer bytes come from a small room kept for them; past them, each byte comes from
// the large room as it arrives, never on the word of a length the answer announces. An owner
// holds at most a share of the large room, beyond which only her oldest transfer goes on, so that
// her own transfers never wait on each other for good. A transfer that finds no room pauses and
// asks; whenever room comes back, every transfer asking whose bytes now fit goes on, the oldest
// first, none held behind one that does not fit. When every byte of the large room is held by
// transfers that are themselves asking (none going on, no answer done: nothing would ever give
// room back), the oldest of them goes on beyond the room, one such transfer at a time until its
// answer is let go: the bytes held pass the budget by one answer at most.
class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  Ledger(std::size_t budget, std::size_t transfers)
      : small_room_(std::min(budget / 4, transfers * kSmallAnswer)),
        large_room_(std::max<std::size_t>(1, budget - small_room_)),
        share_(std::max<std::size_t>(1, large_room_ / kOwnerShares)) {}

  // On the engine's thread: takes `n` more bytes for the transfer, or asks for them (false: the
  // transfer pauses until its engine resumes it, and the same bytes come again).
  bool take(Pending& p, std::size_t n);
  // On the engine's thread, once the transfer is out of its multi handle: it asks for nothing
  // more, and the bytes it holds are held from now on by what this returns, until it goes.
  std::shared_ptr<const void> end(Pending& p);

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t asking() const {
    std::lock_guard lock(mutex_);
    return asking_.size();
  }

 private:
  struct Hold;
  struct Resume {
    std::shared_ptr<TransferEngine> engine;
    std::uint64_t id;
  };
  // An owner's part of the large room: its bytes (of transfers and of answers kept), and her
  // transfers taking from it that have not ended, in the order they came to it: the first is her
  // oldest there, which her share does not hold back.
  struct OwnerRoom {
    std::size_t large = 0;
    std::deque<std::uint64_t> transfers;
  };

  // Whether `n` more bytes of the transfer fit the large room and its owner's share (or it is
  // her oldest). Requires: the mutex is held.
  bool fits_locked(const Pending& p, std::size_t n) const;
  // Requires: the mutex is held.
  void charge_locked(Pending& p, std::size_t n);
  // The transfer asking is granted the bytes it asked for. Requires: the mutex is held.
  void grant_locked(Pending& p);
  // Grants room to the transfers asking whose bytes fit, the oldest first, and beyond the room
  // when nothing else would give room back. Requires: the mutex is held.
  std::vector<Resume> grants_locked();
  void give_back(const Hold& hold);
  static void resume(std::vector<Resume> grants);

  const std::size_t small_room_;
  const std::size_t large_room_;
  const std::size_t share_;
  mutable std::mutex mutex_;
  std::size_t small_used_ = 0;
  std::size_t large_used_ = 0;
  std::size_t bytes_ = 0;
  std::map<std::uint64_t, Pending*> asking_;  // by id: the oldest first
  std::size_t asking_large_ = 0;              // the large bytes of the transfers asking
  std::unordered_map<std::string, OwnerRoom> owners_;
  std::optional<std::uint64_t> beyond_;  // the transfer allowed beyond the room, until its answer goes
};

// The bytes of an answer that a transfer of a fiber gave, held until its last copy goes.
struct Ledger::Hold {
  std::shared_ptr<Ledger> ledger;
  std::string owner;
  std::uint64_t id = 0;  // its transfer's: the one allowed beyond the room lets it go here
  std::size_t small = 0;
  std::size_t large = 0;
  ~Hold() { ledger->give_back(*this); }
};

}  // namespace

// The transfers of fibers: one multi handle per transfer thread of the runtime, each owner's
// transfers on one of them (the one that had the fewest transfers when the owner came), so that
// no owner's handshakes and bodies share a thread with more than a few others'. The transfers in
// flight are bounded, all together and each owner's; a place that frees goes to the waiting owner
// with the fewest in flight. The bytes of their answers are the ledger's.
struct TransferGroup {
  struct Place {
    std::size_t engine = 0;
    std::size_t transfers = 0;
  };
  // A transfer waiting for its place, on its fiber's stack; under the mutex. Taken when it is
  // granted its place; withdrawn when the group stops.
  struct Entrant : fiber::Waiter {
    std::string owner;
    bool granted = false;
    std::size_t engine = 0;
  };

  TransferGroup(fiber::Executor& fibers, Lookups& lookups, const TransferLimits& limits)
      : limits(limits),
        fibers(fibers),
        lookups(lookups),
        ledger(std::make_shared<Ledger>(limits.held_bytes, std::max<std::size_t>(1, limits.connections))) {
    for (std::size_t n = 0; n <= own_bound(); ++n) waiting.emplace_back();
  }

  const TransferLimits limits;
  fiber::Executor& fibers;  // the runtime's: only its fibers' requests come here
  Lookups& lookups;         // outlives the group
  std::vector<std::shared_ptr<TransferEngine>> engines;
  std::shared_ptr<Ledger> ledger;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::uint64_t> ids{0};
  std::atomic<bool> stopped{false};

  mutable std::mutex mutex;
  std::unordered_map<std::string, Place> owners;  // owners with transfers in flight
  std::vector<std::size_t> load;                  // transfers in flight per engine
  std::size_t placed = 0;                         // transfers in flight, all engines
  // The transfers waiting for their place, by how many their owner has in flight (the last: her
  // bound, or more), each in turn by owner; an owner's go from one to the next as her count changes.
  std::deque<fiber::WaitQueue<Entrant>> waiting;

  std::size_t own_bound() const { return std::max<std::size_t>(1, limits.per_owner); }
  // Requires: the mutex is held.
  std::size_t in_flight_of(const std::string& owner) const {
    auto it = owners.find(owner);
    return it == owners.end() ? 0 : it->second.transfers;
  }
  // Requires: the mutex is held.
  fiber::WaitQueue<Entrant>& waiting_with(std::size_t own) { return waiting[std::min(own, own_bound())]; }
  // The owner's transfers in flight went from `before` to `after`: those she has waiting follow.
  // Requires: the mutex is held.
  void recount_locked(const std::string& owner, std::size_t before, std::size_t after) {
    auto& from = waiting_with(before);
    if (from.count(owner) > 0) from.move(owner, waiting_with(after));
  }
  // Requires: the mutex is held.
  bool has_waiting(const std::string& owner) { return waiting_with(in_flight_of(owner)).count(owner) > 0; }

  // Whether a transfer of `owner` may take a place now: below her own bound, and below the last
  // quarter of the places, which only owners with fewer than a quarter of their bound in flight
  // take, so that an owner who comes while others hold every other place (their peers silent
  // until the time-out) is served at once. Requires: the mutex is held.
  bool room_for(const std::string& owner) const {
    const std::size_t places = std::max<std::size_t>(1, limits.connections);
    const std::size_t own_bound = std::max<std::size_t>(1, limits.per_owner);
    auto it = owners.find(owner);
    const std::size_t own = it == owners.end() ? 0 : it->second.transfers;
    if (own >= own_bound || placed >= places) return false;
    return placed < places - places / 4 || own < std::max<std::size_t>(1, own_bound / 4);
  }

  // Places the entrant's transfer: on its owner's engine, or on the one with the fewest transfers.
  // Requires: the mutex is held.
  void place_locked(Entrant& w) {
    auto [it, fresh] = owners.try_emplace(w.owner);
    if (fresh) it->second.engine = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    ++it->second.transfers;
    ++load[it->second.engine];
    ++placed;
    w.engine = it->second.engine;
    w.granted = true;
    recount_locked(w.owner, it->second.transfers - 1, it->second.transfers);
  }

  // The engine for a transfer of `owner`, once it has its place among those in flight; or why
  // it has none: `wait_until` passed first (Busy: no one kept it waiting but this server), or it
  // was ended (Stopped).
  std::expected<std::shared_ptr<TransferEngine>, TransportError> enter(
      const std::string& owner, std::chrono::steady_clock::time_point wait_until);

  // The transfer of `owner` has left its multi handle: its place goes to the waiting owner with
  // the fewest transfers in flight, the first in turn among equals.
  void leave(const std::string& owner) {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex);
      auto it = owners.find(owner);
      if (it == owners.end()) return;
      --load[it->second.engine];
      --placed;
      const std::size_t own = --it->second.transfers;
      if (own == 0) owners.erase(it);
      recount_locked(owner, own + 1, own);
      // The first in turn of the owners with the fewest in flight: when she has no room, nobody
      // has (fewer in flight never has less).
      for (;;) {
        fiber::WaitQueue<Entrant>* fewest = nullptr;
        for (std::size_t n = 0; n < own_bound() && !fewest; ++n)
          if (!waiting[n].empty()) fewest = &waiting[n];
        if (!fewest || !room_for(fewest->next()->owner)) break;
        auto taken = fewest->take();
        place_locked(taken->item);
        wakes.push_back(std::move(taken->wake));
      }
    }
    for (const auto& w : wakes) w();
  }

  // Ends the transfers waiting for their place.
  void stop() {
    std::vector<fiber::Wake> wakes;
    {
      std::lock_guard lock(mutex);
      for (auto& queue : waiting)
        for (fiber::Wake& wake : queue.withdraw_all()) wakes.push_back(std::move(wake));
    }
    for (const auto& w : wakes) w();
  }

  std::expected<HttpResponse, TransportError> perform(Prepared& p, const HttpRequest& request);
};

namespace {

TransportError stopped_error() {
  return TransportError{TransportErrorKind::Stopped, std::nullopt, "ended by the server"};
}

}  // namespace

// One transfer thread's multi handle and the transfers in it, and their time-outs, which the
// engine keeps itself rather than curl: the peer's time of a transfer leaves out its pauses for
// room, and a pause ends at its page's end. Apart from `watch->post`, everything is touched on that
// thread only, as curl wants of a multi handle.
struct TransferEngine : std::enable_shared_from_this<TransferEngine> {
  using Clock = std::chrono::steady_clock;

  TransferGroup* group = nullptr;  // outlives its engines
  std::unique_ptr<SocketWatch> watch;
  CURLM* multi = nullptr;
  CURLSH* sessions = nullptr;  // the TLS sessions of this thread's transfers, for resuming them
  std::unordered_map<CURL*, Pending*> pending;
  std::unordered_map<std::uint64_t, Pending*> by_id;
  std::set<std::pair<Clock::time_point, std::uint64_t>> dues;  // each transfer in flight's `due`
  std::optional<Clock::time_point> curl_due;                   // when curl asked to be called
  bool stopped = false;

  TransferEngine() = default;
  TransferEngine(const TransferEngine&) = delete;
  ~TransferEngine() {
    watch.reset();  // no handler runs after this
    if (multi) curl_multi_cleanup(multi);
    if (sessions) curl_share_cleanup(sessions);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<TransferEngine*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->watch->forget(fd);
      return 0;
    }
    int events = 0;
    if (what & CURL_POLL_IN) events |= SocketWatch::Readable;
    if (what & CURL_POLL_OUT) events |= SocketWatch::Writable;
    self->watch->watch(fd, events);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<TransferEngine*>(user);
    if (timeout_ms < 0) self->curl_due.reset();
    else self->curl_due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    self->arm();
    return 0;
  }

  // The one timer of the watch goes off at the earlier of curl's wish and the first due.
  void arm() {
    std::optional<Clock::time_point> next = curl_due;
    if (!dues.empty() && (!next || dues.begin()->first < *next)) next = dues.begin()->first;
    if (!next) {
      watch->set_timer(std::nullopt);
      return;
    }
    const auto after = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    watch->set_timer(std::max(after, std::chrono::milliseconds(0)));
  }

  // Puts the transfer's due in the dues. Requires: it is in none.
  void set_due(Pending* p, Clock::time_point due) {
    p->due = due;
    dues.emplace(due, p->id);
  }
  void drop_due(Pending* p) { dues.erase({p->due, p->id}); }

  void ready(int fd, int events) {
    if (!multi) return;
    int mask = 0;
    if (events & SocketWatch::Readable) mask |= CURL_CSELECT_IN;
    if (events & SocketWatch::Writable) mask |= CURL_CSELECT_OUT;
    if (events & SocketWatch::Failed) mask |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    collect();
  }

  void expired() {
    if (!multi) return;
    const auto now = Clock::now();
    if (curl_due && *curl_due <= now) {
      curl_due.reset();
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      collect();
    }
    // The transfers whose time is up: the peer's, or, paused for room, their page's.
    while (!dues.empty() && dues.begin()->first <= now) {
      auto it = by_id.find(dues.begin()->second);
      if (it == by_id.end()) {
        dues.erase(dues.begin());
        continue;
      }
      Pending* p = it->second;
      const bool busy = p->paused;
      take_out(p);
      p->result = CURLE_OPERATION_TIMEDOUT;
      p->stopped = false;
      p->busy = busy;
      done(p);
    }
    arm();
  }

  // Hands every finished transfer back to its fiber.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = pending.find(easy);
      if (it == pending.end()) {
        curl_multi_remove_handle(multi, easy);
        continue;
      }
      Pending* p = it->second;
      p->result = result;
      p->stopped = false;
      take_out(p);
      done(p);
    }
  }

  // The transfer is sent: the peer's time starts now.
  void add(Pending* p) {
    if (stopped || !multi || p->ended.load(std::memory_order_acquire)) {
      end_stopped(p);
      return;
    }
    p->engine = this;
    if ((!p->own_caches && curl_easy_setopt(p->easy, CURLOPT_SHARE, sessions) != CURLE_OK) ||
        curl_multi_add_handle(multi, p->easy) != CURLM_OK) {
      p->result = CURLE_FAILED_INIT;
      p->stopped = false;
      done(p);
      return;
    }
    pending.emplace(p->easy, p);
    by_id.emplace(p->id, p);
    set_due(p, Clock::now() + p->timeout);
    ++group->in_flight;
    arm();
  }

  // Takes the transfer out of the multi handle; what its answer holds of the budget is held from
  // now on by `answer_held`.
  void take_out(Pending* p) {
    curl_multi_remove_handle(multi, p->easy);
    pending.erase(p->easy);
    by_id.erase(p->id);
    drop_due(p);
    --group->in_flight;
    p->answer_held = group->ledger->end(*p);
  }

  // The transfer paused to wait for room (from its write function): its peer's time stops, and
  // the end of its page's waits takes its place.
  void pause(Pending* p) {
    p->paused = true;
    const auto now = Clock::now();
    drop_due(p);
    p->left = p->due - now;
    set_due(p, p->wait_until);
    arm();
  }

  // The transfer was granted room for its bytes: it goes on, when it is still in flight, and its
  // peer's time with it.
  void resume(std::uint64_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end() || !it->second->paused) return;
    Pending* p = it->second;
    p->paused = false;
    drop_due(p);
    set_due(p, Clock::now() + std::chrono::duration_cast<Clock::duration>(p->left));
    curl_easy_pause(p->easy, CURLPAUSE_CONT);  // may call its write function at once
    collect();
    arm();
  }

  // Ends the transfer whose request was cancelled, when it is still in flight.
  void end_one(std::uint64_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    Pending* p = it->second;
    take_out(p);
    end_stopped(p);
    collect();  // what going on meanwhile finished
    arm();
  }

  // Ends every transfer in flight and refuses new ones.
  void stop() {
    stopped = true;
    while (!pending.empty()) {
      Pending* p = pending.begin()->second;
      take_out(p);
      end_stopped(p);
    }
  }

  void end_stopped(Pending* p) {
    p->result = CURLE_ABORTED_BY_CALLBACK;
    p->stopped = true;
    done(p);
  }

  // The fiber goes on; `p`, on its stack, is not touched after this.
  static void done(Pending* p) {
    fiber::Wake wake = *p->wake;
    wake();
  }
};

namespace {

bool Pending::take(std::size_t n) {
  if (engine->group->ledger->take(*this, n)) return true;
  engine->pause(this);
  return false;
}

bool Ledger::fits_locked(const Pending& p, std::size_t n) const {
  if (large_used_ + n > large_room_) return false;
  auto it = owners_.find(p.owner);
  if (it == owners_.end() || it->second.large + n <= share_) return true;
  return !it->second.transfers.empty() && it->second.transfers.front() == p.id;
}

void Ledger::charge_locked(Pending& p, std::size_t n) {
  large_used_ += n;
  bytes_ += n;
  p.large += n;
  owners_[p.owner].large += n;
}

void Ledger::grant_locked(Pending& p) {
  asking_large_ -= p.large;
  charge_locked(p, p.ask);
  p.granted += p.ask;
  p.ask = 0;
  p.asking = false;
}

bool Ledger::take(Pending& p, std::size_t n) {
  std::vector<Resume> grants;
  bool goes_on = false;
  {
    std::lock_guard lock(mutex_);
    // Bytes granted while it asked come again now: they are charged already.
    const std::size_t ahead = std::min(n, p.granted);
    p.granted -= ahead;
    n -= ahead;
    if (n == 0) return true;
    if (!p.in_large && p.small + n <= kSmallAnswer && small_used_ + n <= small_room_) {
      small_used_ += n;
      bytes_ += n;
      p.small += n;
      return true;
    }
    if (!p.in_large) {
      p.in_large = true;
      owners_[p.owner].transfers.push_back(p.id);
    }
    if (p.beyond || fits_locked(p, n)) {
      charge_locked(p, n);
      return true;
    }
    p.asking = true;
    p.ask = n;
    asking_.emplace(p.id, &p);
    asking_large_ += p.large;
    grants = grants_locked();
    goes_on = !p.asking;
    if (goes_on) {  // granted at once, beyond the room
      std::erase_if(grants, [&](const Resume& r) { return r.id == p.id; });
      p.granted -= n;
    }
  }
  resume(std::move(grants));
  return goes_on;
}

std::vector<Ledger::Resume> Ledger::grants_locked() {
  std::vector<Resume> out;
  auto granted = [&](Pending& p) {
    grant_locked(p);
    if (p.engine) out.push_back(Resume{p.engine->shared_from_this(), p.id});
  };
  for (auto it = asking_.begin(); it != asking_.end();) {
    Pending& p = *it->second;
    if (!p.beyond && !fits_locked(p, p.ask)) {
      ++it;
      continue;
    }
    it = asking_.erase(it);
    granted(p);
  }
  // Every byte of the room held by transfers that wait for more: the oldest goes on beyond it.
  if (!asking_.empty() && !beyond_ && large_used_ == asking_large_) {
    Pending& p = *asking_.begin()->second;
    asking_.erase(asking_.begin());
    beyond_ = p.id;
    p.beyond = true;
    granted(p);
  }
  return out;
}

void Ledger::resume(std::vector<Resume> grants) {
  for (Resume& r : grants) {
    TransferEngine* engine = r.engine.get();
    engine->watch->post([engine = std::move(r.engine), id = r.id] { engine->resume(id); });
  }
}

std::shared_ptr<const void> Ledger::end(Pending& p) {
  std::vector<Resume> grants;
  auto hold = std::make_shared<Hold>();
  {
    std::lock_guard lock(mutex_);
    if (p.asking) {
      asking_.erase(p.id);
      asking_large_ -= p.large;
      p.asking = false;
      p.ask = 0;
    }
    // Room granted for bytes that never came back is given back now; the bytes stay held.
    if (p.granted > 0) {
      large_used_ -= p.granted;
      bytes_ -= p.granted;
      owners_[p.owner].large -= p.granted;
      p.large -= p.granted;
      p.granted = 0;
    }
    if (p.in_large) {
      auto it = owners_.find(p.owner);
      std::erase(it->second.transfers, p.id);
      if (it->second.transfers.empty() && it->second.large == 0) owners_.erase(it);
      p.in_large = false;
    }
    hold->ledger = shared_from_this();
    hold->owner = p.owner;
    hold->id = p.id;
    hold->small = p.small;
    hold->large = p.large;
    p.small = 0;
    p.large = 0;
    grants = grants_locked();
  }
  resume(std::move(grants));
  return hold;
}

void Ledger::give_back(const Hold& hold) {
  std::vector<Resume> grants;
  {
    std::lock_guard lock(mutex_);
    small_used_ -= hold.small;
    large_used_ -= hold.large;
    bytes_ -= hold.small + hold.large;
    if (hold.large > 0) {
      auto it = owners_.find(hold.owner);
      it->second.large -= hold.large;
      if (it->second.transfers.empty() && it->second.large == 0) owners_.erase(it);
    }
    if (beyond_ == hold.id) beyond_.reset();
    grants = grants_locked();
  }
  resume(std::move(grants));
}

// An address as a pin writes it: an IPv6 one in brackets.
std::string pinned_text(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

std::expected<std::shared_ptr<TransferEngine>, TransportError> TransferGroup::enter(
    const std::string& owner, std::chrono::steady_clock::time_point wait_until) {
  Entrant w;
  w.owner = owner;
  // The owner's earlier transfers that wait go first.
  auto may_enter = [&] { return room_for(owner) && !has_waiting(owner); };
  {
    std::lock_guard lock(mutex);
    if (stopped.load(std::memory_order_acquire)) return std::unexpected(stopped_error());
    if (may_enter()) {
      place_locked(w);
      return engines[w.engine];
    }
  }
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(wait_until - std::chrono::steady_clock::now());
  const fiber::Woken how = fiber::wait_queued(
      mutex, w, owner, fiber::WaitEnds{.limit = std::max(limit, std::chrono::milliseconds(0)), .cancellable = true},
      [&]() -> fiber::WaitQueue<Entrant>* {
        if (stopped.load(std::memory_order_acquire)) return nullptr;
        if (may_enter()) {  // a place freed meanwhile
          place_locked(w);
          return nullptr;
        }
        return &waiting_with(in_flight_of(owner));
      });
  std::lock_guard lock(mutex);
  if (w.granted) return engines[w.engine];  // even when its limit passed as it was granted
  // Withdrawn by the group as it stops (a limit that passed withdraws it too, and is told apart).
  if (how == fiber::Woken::Cancelled || stopped.load(std::memory_order_acquire) ||
      (how != fiber::Woken::TimedOut && w.withdrawn()))
    return std::unexpected(stopped_error());
  return std::unexpected(
      TransportError{TransportErrorKind::Busy, std::nullopt, "no place among the transfers in the time it may wait"});
}

std::expected<HttpResponse, TransportError> TransferGroup::perform(Prepared& p, const HttpRequest& request) {
  if (stopped.load(std::memory_order_acquire)) return std::unexpected(stopped_error());
  CURL* easy = p.easy.get();
  // The waits for a place and for room last until the end of the page's waits; a request made
  // outside a page may wait as long as its own time-out from now.
  const auto wait_until = fiber::deadline().value_or(std::chrono::steady_clock::now() + request.timeout);
  // A transfer that ends while curl still looks its name up waits for the lookup to end: the
  // names of requests that do not pin theirs are looked up here instead, by the lookups, and
  // handed to curl pinned. (Through a proxy, curl looks up the proxy's name; a transfer that ends
  // meanwhile then leaves that lookup behind, as it is told below.)
  if (!p.pinned && !is_ip_literal(p.host) && (p.direct || !proxy_in_environment())) {
    auto found = lookups.look_up(p.host, p.port, request.timeout, true);
    if (!found) {
      switch (found.error()) {
        case LookupError::TimedOut:
          return std::unexpected(TransportError{TransportErrorKind::Timeout, std::nullopt, "name lookup timed out"});
        case LookupError::Stopped: return std::unexpected(stopped_error());
        case LookupError::Busy:
          return std::unexpected(TransportError{TransportErrorKind::Busy, std::nullopt, "no room for a name lookup"});
        case LookupError::Failed: break;
      }
      return std::unexpected(TransportError{TransportErrorKind::NotConnected, std::nullopt, "could not resolve host"});
    }
    std::string entry = p.host + ":" + std::to_string(p.port) + ":";
    for (std::size_t i = 0; i < found->size(); ++i) entry += (i ? "," : "") + pinned_text((*found)[i]);
    if (!p.names.add(entry) || curl_easy_setopt(easy, CURLOPT_RESOLVE, p.names.get()) != CURLE_OK)
      return not_built("pinned addresses refused");
  }

  Pending pend;
  pend.id = ++ids;
  pend.easy = easy;
  pend.own_caches = p.own_caches;
  pend.owner = fiber::owner();
  pend.timeout = std::max(request.timeout, std::chrono::milliseconds(1));
  pend.wait_until = wait_until;
  auto entered = enter(pend.owner, wait_until);
  if (!entered) return std::unexpected(entered.error());
  std::shared_ptr<TransferEngine> engine = std::move(*entered);
  struct Leave {
    TransferGroup& group;
    const std::string& owner;
    ~Leave() { group.leave(owner); }
  } leave{*this, pend.owner};
  // Its engine keeps its time-out, from the moment it is sent.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);

  p.transfer.holding = &pend;
  fiber::wait(
      [engine, &pend](fiber::Wake wake) {
        pend.wake.emplace(std::move(wake));
        engine->watch->post([engine, pending = &pend] { engine->add(pending); });
      },
      std::nullopt,
      [engine, &pend] {
        pend.ended.store(true, std::memory_order_release);
        engine->watch->post([engine, id = pend.id] { engine->end_one(id); });
      });
  p.transfer.holding = nullptr;
  auto out = finish(p, pend.result, pend.stopped, pend.busy);
  if (out) out->held = std::move(pend.answer_held);
  return out;
}

Transfers::Transfers(Runtime& runtime, Lookups& lookups, TransferLimits limits)
    : group_(std::make_shared<TransferGroup>(runtime.fibers(), lookups, limits)) {
  TransferGroup* g = group_.get();
  for (std::size_t i = 0; i < runtime.transfer_threads(); ++i) {
    auto e = std::make_shared<TransferEngine>();
    e->group = g;
    TransferEngine* raw = e.get();
    e->watch =
        runtime.watch_sockets(i, {[raw](int fd, int events) { raw->ready(fd, events); }, [raw] { raw->expired(); }});
    e->multi = curl_multi_init();
    e->sessions = curl_share_init();
    if (!e->multi || !e->sessions) panic_no_client();
    // curl's own bounds on the descriptors of the handle: its connections, idle ones included,
    // and the idle ones it keeps for reuse.
    const long connections = static_cast<long>(std::clamp<std::size_t>(limits.connections, 1, 1 << 20));
    bool ok = curl_multi_setopt(e->multi, CURLMOPT_SOCKETFUNCTION, TransferEngine::on_socket) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_SOCKETDATA, raw) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_TIMERFUNCTION, TransferEngine::on_timer) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_TIMERDATA, raw) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections) == CURLM_OK &&
              curl_multi_setopt(e->multi, CURLMOPT_MAXCONNECTS, std::min(kIdleKept, connections)) == CURLM_OK &&
              curl_share_setopt(e->sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) panic_no_client();
    g->engines.push_back(std::move(e));
    g->load.push_back(0);
  }
  lookups.resume();
}

Transfers::~Transfers() {
  group_->stopped = true;
  group_->lookups.stop();
  group_->stop();
  std::vector<std::future<void>> stopped;
  for (auto& e : group_->engines) {
    auto done = std::make_shared<std::promise<void>>();
    stopped.push_back(done->get_future());
    e->watch->post([e = e.get(), done] {
      e->stop();
      curl_multi_cleanup(e->multi);
      e->multi = nullptr;
      done->set_value();
    });
  }
  for (auto& f : stopped) f.wait();
  group_->lookups.resume();
}

void Transfers::cancel() {
  group_->stopped = true;
  group_->lookups.stop();
  group_->stop();
  for (auto& e : group_->engines) e->watch->post([e] { e->stop(); });
}

std::size_t Transfers::in_flight() const { return group_->in_flight.load(); }

std::size_t Transfers::waiting() const {
  std::lock_guard lock(group_->mutex);
  std::size_t n = 0;
  for (const auto& queue : group_->waiting) n += queue.size();
  return n;
}

std::size_t Transfers::held_bytes() const { return group_->ledger->held(); }

std::size_t Transfers::paused() const { return group_->ledger->asking(); }

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) const {
  fiber::check_no_lock("a request to a remote server");
  // Declared first, so that it outlives the transfer handle below.
  // On a fiber of the runtime of this client's transfers, while they live, the request joins
  // them; anywhere else it blocks the calling thread.
  std::shared_ptr<TransferGroup> group = transfers_.lock();
  if (group && fiber::executor() != &group->fibers) group.reset();
  Prepared p;
  if (auto built = prepare(p, request, group ? nullptr : shared_->share); !built) return std::unexpected(built.error());
  if (!group) return finish(p, curl_easy_perform(p.easy.get()));
  return group->perform(p, request);
}

HttpClient HttpClient::through(const Transfers& transfers) const {
  HttpClient out = *this;
  out.transfers_ = transfers.group_;
  return out;
}

HttpClient http_client() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) panic_no_client();

  auto shared = std::make_shared<HttpClient::Shared>();
  shared->share = curl_share_init();
  if (!shared->share) panic_no_client();
  CURLSH* sh = shared->share;
  bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock_shared) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock_shared) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
  if (!ok) panic_no_client();
  (void)roots();  // read once, here at start-up rather than in the first handshake
  return HttpClient(std::move(shared));
}

std::size_t trusted_roots() {
  X509_STORE* store = roots();
  if (!store) return 0;
  std::size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  return n;
}

}  // namespace outbound
