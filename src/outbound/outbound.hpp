// The outbound part: everything a request to another server goes through, made once at the start
// from the context's runtime and lookups (boot::outbound) and held by the App, which hands its
// client to the providers and its resolver to the guarded fetch. Nothing of it lives in a static.
#pragma once

#include <memory>

#include "outbound/guarded_fetch.hpp"
#include "outbound/http.hpp"
#include "outbound/transfers.hpp"

namespace runtime {
class Runtime;
}  // namespace runtime

namespace outbound {

class Outbound {
 public:
  // Without a runtime: every request blocks its thread.
  explicit Outbound(Lookups& lookups);
  // With transfers on `runtime` (Transfers): requests sent from its fibers wait without a thread.
  Outbound(runtime::Runtime& runtime, Lookups& lookups, TransferLimits limits);
  Outbound(Outbound&&) = default;
  // The transfers go first: they end what is in flight, and must go before the runtime and the
  // lookups do.
  ~Outbound() = default;

  // The one client of the process, with the transfers when there are any.
  const HttpClient& client() const { return client_; }
  // Names through the lookups, bounded to 5 s: the guarded fetch's (guarded_fetch.hpp).
  const std::shared_ptr<const Resolver>& resolver() const { return resolver_; }
  // Null without a runtime.
  Transfers* transfers() const { return transfers_.get(); }
  // Ends the requests of the transfers in flight or waiting, and every later one, at once with a
  // failure (Transfers::cancel); nothing without a runtime. The server runs it at SIGINT.
  void cancel() const {
    if (transfers_) transfers_->cancel();
  }

 private:
  std::shared_ptr<const Resolver> resolver_;
  HttpClient client_;
  std::unique_ptr<Transfers> transfers_;
};

}  // namespace outbound
