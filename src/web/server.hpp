// The HTTP/1.1 server: the only place that touches sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "domain/address.hpp"
#include "web/router.hpp"
#include "web/socket_addr.hpp"

namespace runtime {
class Context;
}  // namespace runtime

namespace server {

// What the server runs at SIGINT, as it stops accepting: the start's way to end the requests to
// remote servers that route bodies wait on (Outbound::cancel), so that this floor knows nothing
// of them. Empty: nothing to end.
using StopHook = std::function<void()>;

// How long a client may take, so that idle or slow clients cannot pile up connections.
struct Limits {
  std::chrono::milliseconds header{30000};  // the whole request header, also between keep-alive requests
  std::chrono::milliseconds body{120000};   // the whole body
  // A body must keep coming: past `body_grace` from its header, at least `body_floor` bytes a
  // second on average since the grace began (a slow phone's upload, not bytes a minute), or it is
  // answered 408 and the connection closes, whoever else is waiting.
  std::chrono::milliseconds body_grace{5000};
  std::size_t body_floor = 2048;
  std::chrono::milliseconds write{60000};  // one answer
  // Called with the bound address once connections are accepted and SIGINT is handled.
  std::function<void(const std::string& addr)> on_listening{};
  // The proxies whose X-Forwarded-For names the client (Config::trusted_proxies): whose a
  // request's work is until its session is known, and where it stands among those who share the
  // server.
  std::vector<domain::address::Network> trusted_proxies{};
};

// A socket bound to the address it serves and not listening yet: a start binds first, so that
// it knows the address (port 0 asks for any free one) before it builds what serves, and
// connections are refused until `serve` listens on it. Closed when it goes unserved.
class Bound {
 public:
  Bound(Bound&& o) noexcept;
  Bound& operator=(Bound&& o) = delete;
  Bound(const Bound&) = delete;
  ~Bound();
  // "127.0.0.1:41234"; IPv6 in brackets.
  std::string address() const { return at_.to_string(); }

 private:
  friend std::expected<Bound, std::string> bind(const SocketAddr& at);
  friend std::expected<void, std::string> serve(runtime::Context& context, const StopHook& on_stop,
                                                const router::Table& table, Bound bound, const Limits& limits);
  explicit Bound(int fd) : fd_(fd) {}
  int fd_;
  SocketAddr at_;  // the address bound, its port the one the system gave
};

// Binds `at` (SO_REUSEADDR, as a server restarted on its port wants). Fails with the operating
// system's error text.
std::expected<Bound, std::string> bind(const SocketAddr& at);

// Crowds: the server keeps no more connections open than the caps that it sets from the
// descriptor limit and logs at start (Crowd, crowd.hpp), shared by where each comes from (its
// address's networks, the widest first; loopback's apart, with the last quarter kept for it).
// Past them, a newcomer takes the place of the newest connection whose request is not whole of the
// heaviest branch beside its own, where that branch holds at least two connections more (an idle
// one closes; one whose request had begun to come gets a 503 "O servidor está ocupado agora. Tente
// de novo em alguns segundos." with Retry-After and Connection: close, or 408 once its body is
// past its time), or else of its own address's oldest idle connection; failing both, it gets the
// 503. A branch's only connection and every request that has come whole keep their places. A body
// must keep coming: past a grace of a few seconds, at a floor rate (Limits), or it is answered 408
// and its connection closes. A connection let go (its session not yet begun included) gets that
// 503 too when a byte of a request came as it was let go, and one that has only just come is given
// a moment to send its first; only one that has sent nothing since its last answer closes without
// a word. Every request that comes whole is answered: a refusal whose request does not come in the
// time it is given, or past those answered at a time, is answered with the 503 as bytes, with no
// request id; those are counted in the log, a line "refused at once" a second for each reason. Out
// of descriptors, accepting pauses (100 ms, or until a connection closes) instead of trying again
// at once, and logs each episode of pauses once.
//
// The routes of one account (all its sessions together: router::Whose) run at most 16 at once:
// the next is answered at once, 429 "Muitas tentativas. Espere um pouco e tente de novo." with
// Retry-After. Nothing that many people may share (an address, a network, a proxy's clients) has
// such a cap: the pages under way are shared by where their clients stand, then whose they are,
// within a room of three quarters of the connections, past which a newcomer's page takes the place
// of the newest read of the heaviest branch beside hers (its waits end, and it answers the busy
// 503), or gets the busy 503 itself. The name lookups and the transfers of a request's work stand
// in the same branches (fiber::holders). Answers that never wait (the assets, a quick route's:
// /health) count against no bound. After a crowd (64 connections more at once, 4096 requests, or
// 64 connections closed), the allocator's free memory goes back to the system (logged "memory
// given back", with the resident memory before and after) after the first second without a new
// request or a closing, or, for a crowd of connections, the first in which fewer than 64 closed,
// whatever the others still ask; at the latest ten seconds after the crowd: once a crowd has left,
// the process is back within a bound of its start that detail/memory.hpp states with the
// mechanism, while others keep working.
//
// Password hashing takes its turn by where a request's client stands (auth::login), and the
// logins waiting for it have a room of a quarter of the connection caps at most (Context::
// hold_hashing_within). The server runs on `context` (context.hpp): its runtime, its hashing
// lane, its lookups. It hands the table requests only: what a route body needs besides was bound
// to it as the table was built.
//
// Listens on the bound socket, writes the "tallyroom listening" log line and "Tallyroom em
// http://{}", and serves the table until SIGINT; then stops accepting (taking first the connections the
// system holds for it), answers the busy 503 to each connection whose request has arrived whole
// but not been served and closes the others whose request has not come whole, ends the requests
// to remote servers that route bodies wait on (each with a failure: `on_stop`), drops the password hashing
// not yet begun (those logins answer the busy 503), lets the requests under way finish, and
// returns once the last connection has closed. Route bodies run on fibers of the runtime's
// blocking pool, and their requests to remote servers wait without a thread (the transfers of the
// App's outbound part, which `on_stop` ends). While a route runs, its client's leaving (a reset
// of the connection; not the end of its stream after its request, which only says it has sent
// all it will) ends the route's waits and the work it would begin (fiber::Cancel), whatever the
// client sent before it left; a read (GET, HEAD) whose client left before its route began is not
// run at all, while a write a person asked for runs to its end. Nothing is written to a client
// that left, and the log line of a request whose answer did not reach its client (it left, or
// the write failed) says 499. Only a request framed by its Content-Length or by `chunked` alone
// is read; any other framing is answered 400 (501 for a transfer coding the server does not know)
// and its connection closed. Fails with the operating system's error text.
// Requires: a context with a runtime.
std::expected<void, std::string> serve(runtime::Context& context, const StopHook& on_stop, const router::Table& table,
                                       Bound bound, const Limits& limits);
// The same on the address `at`, bound first.
std::expected<void, std::string> serve(runtime::Context& context, const StopHook& on_stop, const router::Table& table,
                                       const SocketAddr& at, const Limits& limits = {});

}  // namespace server
