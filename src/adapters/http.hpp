// The one outbound HTTP client of the server, its plain request and answer, and the translation
// of its transport failures into provider errors.
//
// A call waits until the answer (or the failure) is in. On a fiber (fiber.hpp), while Transfers
// lives, the fiber waits and its thread goes on with other work; anywhere else the call blocks
// the calling thread: run it on the pool for blocking work, never on an I/O thread.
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

#include "adapters/mod.hpp"

class Runtime;

namespace adapters {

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
};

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
  bool over_limit = false;                    // the body passed the request's read limit
  std::optional<TransportError> body_error;  // the transfer broke while the body arrived

  // The first value of the header with that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Time-out: "O provedor estourou o tempo." (timeout kind); a status: "O provedor recusou a
// chamada." with it; no connection: "O provedor não aceitou a conexão." with 503 (status kind);
// ended by the server: server_stopping(); anything else: "O provedor não respondeu."
// (permanent). Never fails.
ProviderError normalize_http(const TransportError& e);

// The failure of a wait that the server ended as it stops: kServerStopping, unavailable kind
// (retried), no status. The request was not answered by anyone, so no provider is to blame.
inline constexpr std::string_view kServerStopping = "O servidor está parando; tente de novo quando ele voltar.";
ProviderError server_stopping();

// True when a failure's text holds kServerStopping: a wait the stopping server ended.
bool ended_by_stop(std::string_view message);

// The whole body of an answer whose status the caller has looked at. More than `limit` bytes:
// permanent "A resposta do provedor passou do limite." without status; a transfer that broke while
// the body arrived: that failure through `normalize_http`. A body of exactly `limit` bytes passes.
ProviderResult<std::string> read_limited(HttpResponse response, std::size_t limit);

// The shared outbound client: user agent "tallyroom/0.1", redirects never followed, connect
// time-out 5 s, TLS 1.2 or later with the system's trusted roots, proxies from the usual
// environment variables except for loopback hosts, which are always reached directly.
// Copies share one DNS, TLS session and connection cache; any number of threads may send at once.
class HttpClient {
 public:
  // Sends the request and waits for the whole answer. Fails only when no answer arrived; any
  // status, redirects included, is an answer. A failure after the headers is kept in the answer.
  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  friend HttpClient http_client();
  std::shared_ptr<Shared> shared_;
};

// Builds the client. Called once at start-up; a client that cannot be built stops the process
// with "http client".
HttpClient http_client();

struct TransferGroup;

// The bytes of answers that the transfers in flight may hold together, divided equally between
// the owners (fiber::owner()) reading at the time.
inline constexpr std::size_t kHeldBytes = 128 * 1024 * 1024;

// While one lives, a request sent from a fiber does not hold a thread while it waits: its
// transfer, set up exactly as any other, joins a curl multi handle driven by one of the runtime's
// transfer threads, and the fiber goes on on the blocking pool once the transfer has ended. The
// transfers of one owner (fiber::owner()) go to one thread, the one with the fewest transfers when
// the owner came, so that one person's handshakes and bodies delay a few others' at most. Its
// name is looked up first on the bounded lookup threads (lookups.hpp) and handed to curl pinned,
// so that a transfer that ends never waits for a lookup; a transfer through a proxy leaves curl's
// lookup of the proxy's name behind when it ends.
//
// The answers' bytes held by the transfers in flight are bounded: each owner reading has an equal
// share of `held_bytes`, and past it its transfers pause but for its largest, which goes on so
// that the owner's reads finish one after the other. Together they hold at most `held_bytes`
// plus one answer per owner.
//
// A transfer whose fiber's request is cancelled (fiber::Cancel) ends at once with the Stopped
// kind. Requests sent outside a fiber block their thread as before. The server makes one for as
// long as it serves; one lives at a time. It must go before the runtime does.
class Transfers {
 public:
  explicit Transfers(Runtime& runtime, std::size_t held_bytes = kHeldBytes);
  // Ends the transfers in flight as `cancel` does and returns once none is left.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Ends every transfer in flight and every name lookup waited for (lookups.hpp) with the Stopped
  // kind, and every one started from now on at once. Returns at once.
  void cancel();
  // The transfers waiting in the multi handles.
  std::size_t in_flight() const;
  // The answers' bytes they hold.
  std::size_t held_bytes() const;

 private:
  std::shared_ptr<TransferGroup> group_;
};

}  // namespace adapters
