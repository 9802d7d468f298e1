/*
 * Builds the resolver and the client from the lookups and, given a runtime, routes that client
 * through transfers the object owns.
 */
#include "outbound/outbound.hpp"

#include "runtime/lookups.hpp"

namespace outbound {

Outbound::Outbound(Lookups& lookups) : resolver_(std::make_shared<SystemResolver>(lookups)), client_(http_client()) {}

Outbound::Outbound(runtime::Runtime& runtime, Lookups& lookups, TransferLimits limits) : Outbound(lookups) {
  transfers_ = std::make_unique<Transfers>(runtime, lookups, limits);
  client_ = client_.through(*transfers_);
}

}  // namespace outbound
