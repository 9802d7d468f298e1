/*
 * Sends HTTP requests through libcurl and turns what goes wrong into transport errors, then
 * provider errors. `http_client` sets up curl and one share handle, which copies of the client
 * hold through a shared pointer. `send` picks one of two routes for a request: joining the
 * transfer group when the caller is on a fiber of that group's runtime, or a blocking
 * `curl_easy_perform` with the shared caches. Callers then pass the answer to `read_limited`, or
 * the failure to `normalize_http`.
 */
#include "outbound/http.hpp"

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

#include "outbound/detail/transfer_group.hpp"
#include "outbound/detail/transfer_handle.hpp"

using base::Halt;

namespace outbound {

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl can lock, indexed by `curl_lock_data`, so work on one
  // cache does not hold up another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Declaring the deleted copy constructor suppresses the implicit default one. Copying is barred
  // because two owners would clean up the same share handle.
  Shared() = default;
  Shared(const Shared&) = delete;
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

// The access mode is ignored, so even two readers of the same cache take turns.
void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* shared = static_cast<HttpClient::Shared*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shared->locks[data].lock();
}

// The range test must match the one in `lock_shared`, or a mutex would stay locked or be unlocked
// without a lock.
void unlock_shared(CURL*, curl_lock_data data, void* user) {
  auto* shared = static_cast<HttpClient::Shared*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shared->locks[data].unlock();
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == wanted) return v;
  return std::nullopt;
}

ProviderError normalize_http(const TransportError& e) {
  // Halts go first, since they carry a local cause that the provider must not be blamed for. A
  // Status error without a status number falls through to the permanent error at the end.
  if (const std::optional<Halt> halt = halt_of(e.kind)) return halted(*halt);
  if (e.kind == TransportErrorKind::Status && e.status)
    return {"O provedor recusou a chamada.", e.status, ProviderErrorKind::HttpStatus};
  if (e.kind == TransportErrorKind::NotConnected)
    return {"O provedor não aceitou a conexão.", 503, ProviderErrorKind::HttpStatus};
  return {"O provedor não respondeu.", std::nullopt, ProviderErrorKind::Permanent};
}

ProviderError halted(Halt halt) {
  switch (halt) {
    case Halt::stopped: return server_stopping();
    case Halt::busy_here: return server_busy();
    // Leaves the switch for the time-out error below.
    case Halt::timed_out: break;
  }
  return ProviderError{.message = "O provedor estourou o tempo.",
                       .status = std::nullopt,
                       .kind = ProviderErrorKind::Timeout,
                       .local = local_of(halt)};
}

TransportError halted(Halt halt, std::string detail) {
  return TransportError{transport_kind_of(halt), std::nullopt, std::move(detail)};
}

ProviderError server_stopping() {
  return ProviderError{.message = std::string(kServerStopping),
                       .status = std::nullopt,
                       .kind = ProviderErrorKind::Unavailable,
                       .local = local_of(Halt::stopped)};
}

ProviderError server_busy() {
  return ProviderError{.message = std::string(kServerBusy),
                       .status = std::nullopt,
                       .kind = ProviderErrorKind::Unavailable,
                       .local = local_of(Halt::busy_here)};
}

ProviderResult<std::string> read_limited(HttpResponse response, std::size_t limit) {
  // The size is tested as well as the flag, because the request may have had a higher read limit:
  // with 16 MiB there and 1 MiB here, a 2 MiB body arrives unflagged and is refused now. An answer
  // that is both too long and broken is reported as too long.
  if (response.over_limit || response.body.size() > limit)
    return std::unexpected(
        ProviderError{"A resposta do provedor passou do limite.", std::nullopt, ProviderErrorKind::Permanent});
  if (response.body_error) return std::unexpected(normalize_http(*response.body_error));
  return std::move(response.body);
}

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) const {
  fiber::check_no_lock("a request to a remote server");
  // Declared first, so that it outlives the transfer handle below.
  // On a fiber of the runtime of this client's transfers, while they live, the request joins
  // them; anywhere else it blocks the calling thread.
  std::shared_ptr<TransferGroup> group = transfers_.lock();
  // A fiber of another runtime, or a plain thread, must not wait in this group; dropping the
  // pointer selects the blocking route.
  if (group && fiber::executor() != &group->fibers) group.reset();
  Prepared p;
  // A request that joins the group gets no share handle, so the shared caches serve only the
  // blocking route.
  if (auto built = prepare(p, request, group ? nullptr : shared_->share); !built) return std::unexpected(built.error());
  if (!group) return finish(p, curl_easy_perform(p.easy.get()));
  return group->perform(p, request);
}

HttpClient HttpClient::through(const Transfers& transfers) const {
  HttpClient out = *this;
  // This is a weak pointer, so the client does not keep the transfers alive; once they are gone,
  // `send` blocks instead.
  out.transfers_ = transfers.group_;
  return out;
}

HttpClient http_client() {
  // Global initialisation runs once per process, and its result is kept, so a later call sees an
  // earlier failure too.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) panic_no_client();

  auto shared = std::make_shared<HttpClient::Shared>();
  shared->share = curl_share_init();
  if (!shared->share) panic_no_client();
  CURLSH* sh = shared->share;
  // The lock callbacks and their user data are set before any cache is shared. The raw pointer
  // stays valid because the `Shared` object lives on the heap and owns the share handle. The first
  // option that fails ends the chain.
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
  // A store can also hold revocation lists, which are not counted: three certificates and one list
  // give 3. The object list still belongs to the store and is not freed here.
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  return n;
}

}  // namespace outbound
