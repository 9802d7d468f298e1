// The one outbound HTTP client of the server, its plain request and answer, and the translation
// of its transport failures into provider errors.
//
// A call waits until the answer (or the failure) is in. A client given transfers (through), called
// on a fiber (fiber.hpp) of their runtime while they live, waits as the fiber does and its thread
// goes on with other work; anywhere else the call blocks the calling thread: run it on the pool
// for blocking work, never on an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outbound/provider_error.hpp"
#include "runtime/lookups.hpp"

namespace outbound {

// The runtime's name lookups, which the transfers ask first.
using lookups::LookupError;
using lookups::Lookups;

class Transfers;
struct TransferGroup;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;     // sent as the part's filename when present
  std::optional<std::string> content_type;  // the part's own media type when present
};

// The largest answer body kept when a request sets no read limit of its own.
inline constexpr std::size_t kDefaultReadLimit = 16 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;  // sent as given; names must be tokens, values free of CR, LF and NUL
  // Headers the client adds of its own accord (such as "Accept: */*") that are not to be sent.
  std::vector<std::string> omit;
  // The body bytes, sent with a Content-Length (and no Content-Type unless a header gives one).
  std::optional<std::string> body;
  // A multipart/form-data body; when not empty it is sent instead of `body` (set only one).
  std::vector<FormPart> form;
  // The whole exchange, connecting and reading the body included.
  std::chrono::milliseconds timeout{30000};
  // Pinned name resolution, "host:port:address[,address]" entries as curl's --resolve takes them,
  // IPv6 addresses in brackets. A request that pins runs on a connection of its own, outside the
  // shared caches, and connects to no address but the pinned ones. The host of an entry may be an
  // IP literal (an IPv6 one in brackets): a URL with that host then reaches it only when the
  // entry's addresses hold it. An entry that does not read so is not sent.
  std::vector<std::string> resolve;
  // Straight to the server on a connection of its own, never through a proxy, which would
  // resolve the name itself. A request that pins always goes direct.
  bool direct = false;
  // The most body bytes kept; a longer body stops the transfer and makes `read_limited` fail.
  // Set it to the limit the caller will give `read_limited`.
  std::size_t read_limit = kDefaultReadLimit;
};

enum class TransportErrorKind : std::uint8_t {
  Timeout = 0,       // the request did not finish within its time-out
  Status = 1,        // an HTTP status turned into an error
  NotConnected = 2,  // no connection: refused, name not resolved, TLS handshake failed
  Other = 3,         // broken exchange, broken body, request that cannot be built
  Stopped = 4,       // the server ended it: the server stops, or the request lost its client
  Busy = 5,          // never sent: this server had no descriptor, or no room, for it
};
constexpr std::optional<base::Halt> halt_of(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::Timeout: return base::Halt::timed_out;
    case TransportErrorKind::Stopped: return base::Halt::stopped;
    case TransportErrorKind::Busy: return base::Halt::busy_here;
    case TransportErrorKind::Status:
    case TransportErrorKind::NotConnected:
    case TransportErrorKind::Other: break;
  }
  return std::nullopt;
}
// The kind that says `halt`.
constexpr TransportErrorKind transport_kind_of(base::Halt halt) {
  switch (halt) {
    case base::Halt::busy_here: return TransportErrorKind::Busy;
    case base::Halt::stopped: return TransportErrorKind::Stopped;
    case base::Halt::timed_out: break;
  }
  return TransportErrorKind::Timeout;
}

// A failure of the HTTP client while sending a request or reading its body.
struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Other;
  std::optional<std::uint16_t> status;  // with kind Status
  std::string detail;                   // the engine's own text, for logs only
};

// An answer whose status line and headers have arrived. Read the body with `read_limited`.
struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;
  bool over_limit = false;                   // the body passed the request's read limit
  std::optional<TransportError> body_error;  // the transfer broke while the body arrived
  // For an answer of a transfer of a fiber: the bytes it holds of the budget of Transfers, given
  // back when the last copy of this goes. Whoever keeps the body keeps a copy of it as long.
  std::shared_ptr<const void> held;

  // The first value of the header with that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Time-out, ended by the server, never sent for want of room here: halted(); a status: "O
// provedor recusou a chamada." with it; no connection: "O provedor não aceitou a conexão." with
// 503 (status kind); anything else: "O provedor não respondeu." (permanent). Never fails.
ProviderError normalize_http(const TransportError& e);

// The provider error of a call that ended without an answer on this side: timed_out "O provedor
// estourou o tempo." (timeout kind, local TimedOut), stopped server_stopping(), busy_here
// server_busy().
ProviderError halted(base::Halt halt);

// The transport error of a transfer that ended so: the kind of `halt` (transport_kind_of), with
// `detail` for the logs.
TransportError halted(base::Halt halt, std::string detail);

// The failure of a request that this server could not send, or go on with: it had no descriptor
// for it, or no place among its transfers or room for its answer within the time it may wait.
// kServerBusy, unavailable kind (retried), no status, local BusyHere: the provider did not keep
// it waiting, so none is to blame.
inline constexpr std::string_view kServerBusy = "O servidor está ocupado agora. Tente de novo em alguns segundos.";
ProviderError server_busy();

// The failure of a wait that the server ended as it stops: kServerStopping, unavailable kind
// (retried), no status, local Stopped. The request was not answered by anyone, so no
// provider is to blame.
inline constexpr std::string_view kServerStopping = "O servidor está parando; tente de novo quando ele voltar.";
ProviderError server_stopping();

// The whole body of an answer whose status the caller has looked at. More than `limit` bytes:
// permanent "A resposta do provedor passou do limite." without status; a transfer that broke while
// the body arrived: that failure through `normalize_http`. A body of exactly `limit` bytes passes.
ProviderResult<std::string> read_limited(HttpResponse response, std::size_t limit);

// The shared outbound client: user agent "tallyroom/0.1", redirects never followed, connect
// time-out 5 s, TLS 1.2 or later trusting the public roots that the program reads once, as the
// client is first built (trust_store), proxies from the usual environment variables except for
// loopback hosts, which are always reached directly. Copies share one DNS, TLS session and
// connection cache, and the transfers given to them; any number of threads may send at once. A
// request that finds no descriptor for its connection fails with the Busy kind.
class HttpClient {
 public:
  // Sends the request and waits for the whole answer. Fails only when no answer arrived; any
  // status, redirects included, is an answer. A failure after the headers is kept in the answer.
  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const;

  // A copy whose requests sent from fibers of the transfers' runtime wait in them, while they
  // live; its other requests go as this client's do, through its caches.
  HttpClient through(const Transfers& transfers) const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  friend HttpClient http_client();
  std::shared_ptr<Shared> shared_;
  std::weak_ptr<TransferGroup> transfers_;
};

// Builds a client whose requests block their thread (HttpClient::through gives it transfers). The
// process builds one at its start (Outbound); a client that cannot be built stops the process
// with "http client".
HttpClient http_client();

// The certificates of the public roots that every TLS handshake of the process trusts: the
// system's store (the bundle curl was built to read), read on first use and shared by every
// handshake from then on, so that a handshake costs its own work only. Empty when it cannot be
// read: every handshake then fails as one with an unknown root does.
std::size_t trusted_roots();

}  // namespace outbound
