// A name server of the test's own on 127.0.0.1, UDP and TCP on one free port: the real peer of
// the server's lookups (lookups::Lookups), which a test points at it (Lookups::use_servers, or
// TALLYROOM_NAME_SERVERS for a running server). Each name has a rule: answer its addresses, at
// once or after a delay, or never answer at all; a name without one does not exist (NXDOMAIN).
//
//   testdns::NameServer dns;
//   dns.answer("feed.example.test", {"127.0.0.1"});
//   dns.answer("slow.example.test", {"127.0.0.1"}, 2s);
//   dns.never("*.hang.example.test");             // every name under hang.example.test
//   context.lookups().use_servers(dns.servers());
//
// A query of type A is answered with the rule's IPv4 addresses and one of type AAAA with its IPv6
// ones (an empty answer when it has none of that family). Names are compared without regard to
// case. Everything is served by one thread, whatever the number of queries waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait.hpp"

namespace testdns {

class NameServer {
 public:
  NameServer();
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // "127.0.0.1:PORT", as the lookups take their servers.
  std::string servers() const;
  std::uint16_t port() const { return port_; }

  // How an answer goes: over the transport of its query, or, to a query over UDP, truncated (with
  // nothing in it), so that the client asks again over TCP.
  enum class Transport : bool { Asked, Tcp };

  // The rule of `name`, or of every name under a suffix when it is written "*.suffix": answer
  // these addresses (IPv4 or IPv6 text) once `delay` has passed since the query came.
  void answer(const std::string& name, std::vector<std::string> addresses,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0), Transport transport = Transport::Asked);
  // The rule of `name` (or "*.suffix"): take its queries and never answer them.
  void never(const std::string& name);

  // From its next query on, takes at most `queries` queries a second over UDP, as a name server
  // of modest means does: the others wait in its socket, in the order they came, and past the
  // socket's room the system drops them.
  void take_per_second(std::size_t queries);

  // Queries received so far for `name` (of any type, over either transport; a retry counts
  // again), and for all names.
  std::size_t asked(std::string_view name) const;
  std::size_t asked() const;
  // Waits until at least `n` queries have come for names that `pattern` matches (a name, or
  // "*.suffix"); false when the limit passed first.
  bool wait_asked(std::string_view pattern, std::size_t n,
                  std::chrono::milliseconds limit = testsupport::kWaitLimit) const;

  struct Impl;

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testdns
