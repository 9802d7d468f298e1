#include "outbound/detail/transfer_handle.hpp"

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void panic_no_client() {
  std::fputs("http client\n", stderr);
  std::abort();
}

namespace {

constexpr const char* kUserAgent = "tallyroom/0.1";
constexpr long kConnectTimeoutMs = 5000;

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

// The suites of TLS 1.2 that the client offers: elliptic-curve Diffie-Hellman only. A finite-field
// one lets the server choose a group of any size, whose arithmetic the client must then do (an
// 8192-bit group costs a third of a second of a processor per handshake). TLS 1.3 has its suites
// of its own; its key exchange is limited to the curves below.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL";
constexpr const char* kKeyGroups = "X25519:P-256:X448:P-521:P-384";

}  // namespace

bool is_ip_literal(std::string_view host) {
  in_addr v4{};
  in6_addr v6{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &v6) == 1;
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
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

std::unexpected<TransportError> not_built(std::string detail) {
  return std::unexpected(TransportError{TransportErrorKind::Other, std::nullopt, std::move(detail)});
}

namespace {

// The request's address: its host (an IPv6 literal in brackets) and port, an http or https URL.
std::expected<void, TransportError> read_address(Prepared& p, const HttpRequest& request) {
  p.url.reset(curl_url());
  if (!p.url || curl_url_set(p.url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return not_built("invalid URL");
  char* part = nullptr;
  if (curl_url_get(p.url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || !part) return not_built("URL without host");
  p.host = part;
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
  return {};
}

// The headers as given, those to omit, and the two the client would add of its own accord.
std::expected<void, TransportError> add_headers(Prepared& p, const HttpRequest& request) {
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
  return {};
}

// The request's pins, their names for curl; whether it goes straight to its server.
std::expected<bool, TransportError> read_pins(Prepared& p, const HttpRequest& request, std::vector<Pin>& pins) {
  // curl resolves a name through its pins; it cannot read a pin of an IPv6 literal, and a
  // literal resolves to itself: such a pin only limits the sockets below.
  bool direct = request.direct || !request.resolve.empty() || is_loopback_host(p.host);
  for (const auto& entry : request.resolve) {
    auto pin = is_safe_text(entry) ? read_pin(entry) : std::nullopt;
    if (!pin) return not_built("invalid pinned address");
    if (!is_ip_literal(pin->host) && !p.names.add(entry)) return not_built("out of memory");
    pins.push_back(*pin);
    direct = direct || pins_loopback(*pin);
  }
  return direct;
}

// The options every request's transfer has: protocols, time-outs, TLS, the callbacks.
std::expected<void, TransportError> set_options(Prepared& p, const HttpRequest& request) {
  CURL* easy = p.easy.get();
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
  return {};
}

// The way to the server: through a proxy or not, on the shared caches or on a name cache and a
// connection of its own, sockets opened only to the pinned addresses.
std::expected<void, TransportError> set_route(Prepared& p, const HttpRequest& request, const std::vector<Pin>& pins,
                                              bool direct, CURLSH* share) {
  CURL* easy = p.easy.get();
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
  return {};
}

// The body (a form, bytes, or the empty body of a POST, PUT or PATCH without one) and the method.
std::expected<void, TransportError> set_body_and_method(Prepared& p, const HttpRequest& request) {
  CURL* easy = p.easy.get();
  static const std::string kEmpty;
  const std::string* body = request.body ? &*request.body : nullptr;
  if (!body && request.form.empty() &&
      (request.method == "POST" || request.method == "PUT" || request.method == "PATCH"))
    body = &kEmpty;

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

}  // namespace

std::expected<void, TransportError> prepare(Prepared& p, const HttpRequest& request, CURLSH* share) {
  if (!is_token(request.method)) return not_built("invalid method");
  if (request.body && !request.form.empty()) return not_built("both a body and a form");
  if (auto read = read_address(p, request); !read) return read;
  p.easy.reset(curl_easy_init());
  if (!p.easy) return not_built("no transfer handle");
  if (auto added = add_headers(p, request); !added) return added;
  std::vector<Pin> pins;
  const auto direct = read_pins(p, request, pins);
  if (!direct) return std::unexpected(direct.error());
  if (auto set = set_options(p, request); !set) return set;
  if (auto routed = set_route(p, request, pins, *direct, share); !routed) return routed;
  return set_body_and_method(p, request);
}

std::expected<HttpResponse, TransportError> finish(Prepared& p, CURLcode rc, bool stopped, bool busy) {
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

bool proxy_in_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace outbound
