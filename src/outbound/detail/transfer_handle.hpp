// One request's transfer handle, for the client (http.cpp) and the transfers of fibers
// (transfers.cpp): the handle and everything its options point to, made from the request in
// steps (prepare), and the answer once the transfer ended (finish). Not for use outside the module.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/http.hpp"

namespace outbound {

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

// Stops the process with "http client": a client that cannot be built.
[[noreturn]] void panic_no_client();

// True for an IPv4 address or a bracketed IPv6 address: a host that resolves to itself.
bool is_ip_literal(std::string_view host);

// `s` in ASCII lower case.
std::string lower(std::string_view s);

// Where a transfer may open its sockets, and whether this machine had a descriptor for one.
struct Sockets {
  bool pinned = false;
  std::vector<std::string> allowed;  // a pinned request's addresses, in network byte order
  bool no_descriptor = false;        // a socket could not be had: nothing was sent
};

// The public roots, read once: every handshake's context is given this one store.
X509_STORE* roots();

std::unexpected<TransportError> not_built(std::string detail);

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

// Every check and option of the request's transfer, into `p`.
std::expected<void, TransportError> prepare(Prepared& p, const HttpRequest& request, CURLSH* share);

// The answer of a transfer that ended with `rc`; `stopped` when the server ended it.
// A transfer that waited for room past its page's end (`busy`) fails with the Busy kind.
std::expected<HttpResponse, TransportError> finish(Prepared& p, CURLcode rc, bool stopped = false, bool busy = false);

// True when a proxy may be set for requests that do not go direct: curl then looks up the
// proxy's name itself.
bool proxy_in_environment();

}  // namespace outbound
