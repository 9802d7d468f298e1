#include "web/server.hpp"

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "domain/address.hpp"
#include "runtime/context.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "web/crowd.hpp"
#include "web/detail/kept.hpp"
#include "web/detail/refusals.hpp"
#include "web/detail/state.hpp"

namespace server {

namespace {

// Each answer's log line is held (http::observe's `held`, the request's Incoming::observed) and
// written once the answer is, or is not, written.
http::Response handle(State& st, http::Request& r) {
  try {
    return st.table.handle(r);
  } catch (const std::exception& e) {
    logging::error("tallyroom::http", "internal error", {{"error", std::string(e.what())}}, &r.spans);
    return http::Response::text(500, "Erro interno. O registro tem o id do pedido.");
  }
}

http::Response run_route(State& st, http::Request& req, http::Observed* held) {
  return http::observe(
      req, [&st](http::Request& r) { return handle(st, r); }, held);
}

// What a route's run brings back besides its answer: what the client sent meanwhile, kept for its
// next request, and whether more came than is kept (the rest was dropped: the connection must
// close after the answer); and whether the client left meanwhile (nothing is written to it).
struct Routed {
  http::Response res;
  std::string early;
  bool dropped_bytes = false;
  bool client_left = false;
};

// The watch of a client while its route runs. Touched only on the connection's I/O thread.
struct Watch {
  bool watching = true;
  std::string early;
  bool dropped_bytes = false;
  bool left = false;  // the connection was reset
};

// What a client did, as the watch of its connection sees it: sent more (or nothing yet), sent all
// it will (the end of its stream: it may still read its answer), or left (a reset).
enum class Sent { More, All, Left };

// What a client sends while its request's route runs (the start of its next request, a stray
// line end) is kept for the next request up to this; past it, the rest is dropped and the
// connection closes after the answer.
constexpr std::size_t kEarlyLimit = 64 * 1024;
// The reads of 4 KiB that one wake of that watch makes at most before it lets the I/O thread go.
constexpr int kWatchReadsPerWake = 16;

// Takes what the client has sent into the watch, without waiting (at most kWatchReadsPerWake
// chunks, so that a client that keeps sending does not hold the I/O thread: the rest is taken at
// the next wake, which comes at once). Whatever it sends, the end of its stream or its reset is
// seen: a byte that is read never hides either behind it.
Sent take_early_bytes(int fd, Watch& w) {
  std::array<char, 4096> chunk;
  for (int reads = 0; reads < kWatchReadsPerWake; ++reads) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (!w.dropped_bytes && w.early.size() + got <= kEarlyLimit) {
        w.early.append(chunk.data(), got);
      } else {
        w.dropped_bytes = true;
      }
      continue;
    }
    if (n == 0) return Sent::All;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::More : Sent::Left;
  }
  return Sent::More;
}

// The client has left: the route's waits end, and nothing is written to it.
void client_left(Watch& w, fiber::Cancel& cancel) {
  if (w.left) return;
  w.left = true;
  cancel.cancel();
}

// True when the connection has been reset (or failed), without waiting; the end of the client's
// stream alone is no reset.
bool connection_reset(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Watches a client that has sent all it will, until it resets the connection (then it has left)
// or the route ends: a client that shut down its side of the connection after its request waits
// for the answer, and one that closed the connection whole is found gone only once something is
// written to it (the answer's write fails).
void watch_for_reset(tcp::socket& socket, std::shared_ptr<Watch> w, std::shared_ptr<fiber::Cancel> cancel) {
  socket.async_wait(tcp::socket::wait_error, [&socket, w, cancel](const beast::error_code& ec) {
    if (ec || !w->watching) return;  // the route ended first; the socket may be gone
    if (connection_reset(socket.native_handle())) {
      client_left(*w, *cancel);
    } else {
      watch_for_reset(socket, w, cancel);
    }
  });
  // A reset that came before the wait began wakes no wait: it is seen here.
  if (connection_reset(socket.native_handle())) client_left(*w, *cancel);
}

// Watches the client until it leaves (then the route's waits end) or the route ends.
void watch_client(tcp::socket& socket, std::shared_ptr<Watch> w, std::shared_ptr<fiber::Cancel> cancel) {
  socket.async_wait(tcp::socket::wait_read, [&socket, w, cancel](const beast::error_code& ec) {
    if (ec || !w->watching) return;  // the route ended first; the socket may be gone
    switch (take_early_bytes(socket.native_handle(), *w)) {
      case Sent::More: watch_client(socket, w, cancel); break;
      case Sent::All: watch_for_reset(socket, w, cancel); break;
      case Sent::Left: client_left(*w, *cancel); break;
    }
  });
}

// The route, counted among the pages under way (Underway): unless its account runs as many as it
// may (then the 429 at once), or the pages under way fill their room and none gives way for it
// (then the busy 503 at once). On the route's fiber, whose request `cancel` ends.
http::Response run_route_bounded(State& st, http::Request& req, const std::shared_ptr<fiber::Cancel>& cancel,
                                 http::Observed* held);

// A request that only reads: nothing of it must be done for a client who has gone.
bool reads_only(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// A read whose client left before its route began: the route does not run (its work would be for
// nobody); nothing is written, and the log line says 499 (kClientLeft).
http::Response left_unserved(http::Request& req, http::Observed* held) {
  return http::observe(
      req, [](http::Request&) { return http::Response::text(kClientLeft, "O cliente saiu."); }, held);
}

// Runs the route on a fiber of the blocking pool, which it leaves while it waits on a remote
// server; the coroutine resumes on its own I/O thread with the answer. A `bounded` route counts
// among its owner's (run_route_bounded). Meanwhile the connection is watched: once its client has
// gone (it reset the connection), the route's waits end (its transfers, its name lookups, its
// waits for another page's read or for a lane), and it answers no one. A client that has only
// shut down its side of the connection after its request is still there to read the answer.
asio::awaitable<Routed> run_route_blocking(State& st, http::Request& req, http::Observed* held, tcp::socket& socket,
                                           bool bounded) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Routed)>(
      [&st, &req, held, &socket, bounded](auto handler) {
        // The lines this thread holds, this connection's earlier requests' among them, are
        // written before the route's own from another thread.
        logging::flush_held();
        auto cancel = std::make_shared<fiber::Cancel>();
        auto watch = std::make_shared<Watch>();
        watch_client(socket, watch, cancel);
        auto executor = asio::get_associated_executor(handler);
        auto answer = [handler = std::move(handler), executor, &socket, watch](http::Response res) mutable {
          asio::post(executor, [handler = std::move(handler), res = std::move(res), &socket, watch]() mutable {
            // The route has ended, and the watch of its client with it: the only wait on the
            // socket meanwhile.
            watch->watching = false;
            beast::error_code ignored;
            socket.cancel(ignored);
            std::move(handler)(Routed{std::move(res), std::move(watch->early), watch->dropped_bytes, watch->left});
          });
        };
        // Shared between the fiber and a refusal to start one; only one of them answers.
        auto reply = std::make_shared<decltype(answer)>(std::move(answer));
        const bool started = st.runtime.spawn_fiber(
            [&st, &req, held, reply, bounded, cancel] {
              // Whose work this is: the client the request comes from (its connection's address,
              // or what a proxy the operator named says), until the route finds who is signed in;
              // and, whoever that is, where that client stands among those who share the server.
              const http::Client client = http::client_of(req.headers, req.peer, st.limits.trusted_proxies);
              fiber::set_owner(client.key);
              fiber::set_holders(client.path);
              http::Response res;
              try {
                if (fiber::cancelled() && reads_only(req)) res = left_unserved(req, held);
                else res = bounded ? run_route_bounded(st, req, cancel, held) : run_route(st, req, held);
              } catch (const std::exception& e) {
                logging::error("tallyroom::http", "internal error", {{"error", std::string(e.what())}}, &req.spans);
                res = http::Response::text(500, "Erro interno. O registro tem o id do pedido.");
              } catch (...) {
                logging::error("tallyroom::http", "internal error", {{"error", "not a std::exception"}}, &req.spans);
                res = http::Response::text(500, "Erro interno. O registro tem o id do pedido.");
              }
              (*reply)(std::move(res));
            },
            cancel);
        if (!started)
          (*reply)(http::observe(
              req, [&st](http::Request& r) { return st.refusals.busy(r); }, held));
      },
      asio::use_awaitable);
}

// The routes of one account (all its sessions together) that may run at once: the next is
// answered at once (429), so that one person's tabs or sessions never hold every page the server
// runs. An account is what one person alone holds; what many share (an address, a network) has no
// such cap, only its share of the pages under way.
constexpr std::size_t kUnderwayPerAccount = 16;

// A route running on the blocking pool, at its place among the pages under way while it lives:
// where its client stands (fiber::holders), then whose it is (its account, else its client). A
// read may give way to a newcomer when the pages fill their room: its waits end, and it answers
// the busy 503 whatever its route answers; a write the person asked for never does.
class Underway : public shares::Place {
 public:
  enum class Begun : std::uint8_t { Counted, AccountFull, Busy };

  Underway(State& st, std::shared_ptr<fiber::Cancel> cancel, std::optional<std::string> account, std::string client,
           bool read)
      : st_(st),
        cancel_(std::move(cancel)),
        account_(std::move(account)),
        key_(account_ ? fiber::person_key(*account_) : std::move(client)),
        read_(read) {}
  Underway(const Underway&) = delete;
  ~Underway() {
    std::lock_guard lock(st_.mutex);
    leave_locked();
  }

  // Counts the route, perhaps in the place of a read that gives way for it (whose waits end);
  // counts nothing when its account runs as many as it may, or when the room is full and no page
  // gives way.
  Begun begin() {
    std::shared_ptr<fiber::Cancel> ended;
    {
      std::lock_guard lock(st_.mutex);
      if (account_) {
        auto it = st_.account_pages.find(*account_);
        if (it != st_.account_pages.end() && it->second >= kUnderwayPerAccount) return Begun::AccountFull;
      }
      Underway* way = nullptr;
      if (st_.pages.size() >= st_.pages_room) {
        shares::Place* place = st_.pages.giving_way(fiber::holders(), key_);
        if (!place) return Begun::Busy;
        way = static_cast<Underway*>(place);
      }
      // What it needs is made before anything counts it.
      try {
        st_.pages.reserve(*this, fiber::holders(), key_);
        if (account_) account_count_ = &*st_.account_pages.try_emplace(*account_, 0).first;
      } catch (const std::bad_alloc&) {
        if (reserved()) st_.pages.release(*this);
        return Begun::Busy;
      }
      st_.pages.join(*this, read_);
      if (account_count_) ++account_count_->second;
      if (way) {
        way->gave_way_ = true;
        way->leave_locked();
        ended = way->cancel_;
      }
    }
    if (ended) ended->cancel();
    return Begun::Counted;
  }

  // It gave way to a newcomer: its answer is the busy one.
  bool gave_way() const {
    std::lock_guard lock(st_.mutex);
    return gave_way_;
  }

 private:
  // Requires: st_.mutex is held.
  void leave_locked() noexcept {
    if (!joined()) return;
    st_.pages.leave(*this);
    if (account_count_ && --account_count_->second == 0)
      st_.account_pages.erase(st_.account_pages.find(account_count_->first));
    account_count_ = nullptr;
  }

  State& st_;
  const std::shared_ptr<fiber::Cancel> cancel_;
  const std::optional<std::string> account_;
  const std::string key_;
  const bool read_;
  std::pair<const std::string, std::size_t>* account_count_ = nullptr;
  bool gave_way_ = false;  // under st_.mutex
};

// The shapes of request a kept answer is written for (kept_head): HTTP/1.0 and 1.1.
bool kept_shape(const Incoming& in) { return in.version == 10 || in.version == 11; }

// What `ask` finds in memory, on the connection's own I/O thread; null when it finds nothing, or
// throws: that is logged, and the route runs on the blocking pool as any other's.
http::Kept from_memory(const http::Request& req, const std::function<http::Kept()>& ask) {
  std::string error;
  try {
    return ask();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "not a std::exception";
  }
  logging::error("tallyroom::http", "an answer from memory failed: the route runs on the pool",
                 {{"error", error}, {"method", req.method}, {"path", req.path}});
  return nullptr;
}

// The route on the connection's own I/O thread (router::Runs::IoThread), as run_route runs it on
// the pool.
http::Response run_route_here(State& st, http::Request& req, http::Observed* held) {
  try {
    return run_route(st, req, held);
  } catch (...) {
    logging::error("tallyroom::http", "internal error", {{"error", "not a std::exception"}}, &req.spans);
    return http::Response::text(500, "Erro interno. O registro tem o id do pedido.");
  }
}

http::Response run_route_bounded(State& st, http::Request& req, const std::shared_ptr<fiber::Cancel>& cancel,
                                 http::Observed* held) {
  // Whose a request's route is: the account of its session, when its cookie holds one that
  // resolves (router::Whose, which may read the database), else its client's, whatever cookie it
  // carries.
  Underway underway(st, cancel, st.table.owner_of(req), fiber::owner(), reads_only(req));
  const Underway::Begun begun = underway.begin();
  return http::observe(
      req,
      [&](http::Request& r) -> http::Response {
        switch (begun) {
          case Underway::Begun::AccountFull: return st.refusals.too_many(r);
          case Underway::Begun::Busy: return st.refusals.busy(r);
          case Underway::Begun::Counted: break;
        }
        http::Response res = handle(st, r);
        return underway.gave_way() ? st.refusals.busy(r) : res;
      },
      held);
}

}  // namespace

http::Kept whole_answer(Incoming& in, std::string_view method, std::string_view path) {
  const router::Place& place = *in.plan.place;
  if (place.runs != router::Runs::MemoryElsePool || !place.whole || !kept_shape(in)) return nullptr;
  in.req.method.assign(method);
  in.req.path.assign(path);
  return from_memory(in.req, [&] { return place.memory(in.req); });
}

namespace {

// Runs the request's route where it declared (router::Place), and gives its answer; none when it
// came from memory, and is `in.kept`. Route bodies block (database, providers): they run on the
// blocking pool, as many of one account's at once as kUnderwayPerAccount (past that, the 429),
// each a page under way (Underway). A route that never blocks runs here, on the connection's own
// I/O thread; a route that answers from memory is answered here when memory has its answer (after
// the table's checks), else on the pool. Those, and the run on the pool of a route whose answer is
// kept whole (whole_answer, before the request was read), count against no bound. What the client
// sends while a route runs on the pool begins its next request (kept in `buffer`); when some of it
// had to be dropped, the connection closes after the answer; when its client left meanwhile,
// nothing is written (Incoming::client_left). The answer's log line is held in `in`
// (Incoming::observed).
asio::awaitable<std::optional<http::Response>> dispatch(State& st, Connection& conn, Incoming& in,
                                                        beast::flat_buffer& buffer) {
  http::Request& req = in.req;
  const router::Place& place = *in.plan.place;
  if (place.runs == router::Runs::MemoryElsePool && !place.whole && kept_shape(in))
    in.kept = from_memory(req, [&] { return st.table.handle_from_memory(req); });
  if (in.kept) co_return std::nullopt;
  const bool large = st.memory->large_body(req.body.size());
  in.client_left = false;

  http::Response res;
  if (place.runs == router::Runs::IoThread) {
    res = run_route_here(st, req, &in.observed);
  } else {
    Routed routed = co_await run_route_blocking(st, req, &in.observed, conn.stream.socket(), !place.whole);
    res = std::move(routed.res);
    in.client_left = routed.client_left;
    if (routed.dropped_bytes) {
      in.keep_alive = false;
    } else if (!routed.early.empty()) {
      buffer.commit(asio::buffer_copy(buffer.prepare(routed.early.size()), asio::buffer(routed.early)));
    }
  }

  if (large) {
    std::string().swap(req.body);
    st.memory->large_body_done();
  }
  co_return res;
}

}  // namespace

// A connection's requests one after another, each read, run and answered, until one of them
// closes it, its client leaves or the server stops; a body left unread is drained before the
// close.
asio::awaitable<void> session(State& st, std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool unread_body = false;
  Incoming in;
  for (;;) {
    if (!co_await read_request(st, *conn, buffer, in)) break;
    unread_body = in.unread_body;
    std::optional<http::Response> res;
    if (!in.kept) res = co_await dispatch(st, *conn, in, buffer);
    if (!res) {
      // An answer kept whole or found in memory: its id, and its log line once the answer is
      // written (nothing runs, so it takes no millisecond).
      const http::RequestId id = http::new_request_id();
      if (st.stopping.load(std::memory_order_acquire)) in.keep_alive = false;
      ec = co_await write_kept(st, conn->stream, in, id);
    } else {
      if (in.client_left) {
        // Nothing is written to a client that has gone, whatever its route answered.
        http::log_request(in.observed, kClientLeft);
        ec = asio::error::connection_reset;
        break;
      }
      if (st.stopping.load(std::memory_order_acquire)) in.keep_alive = false;
      ec = co_await write_answer(st, conn->stream, in, std::move(*res));
    }
    if (ec || !in.keep_alive) break;
  }
  if (unread_body && !ec) co_await drain(conn->stream);
  // It counts among the connections held no more, before its client can see it close: a newcomer
  // that comes once the client has seen the close finds its place free.
  {
    std::lock_guard lock(st.mutex);
    st.crowd.leave(conn->id);
  }
  if (!unread_body || ec) conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn->stream.close();
}

Bound::Bound(Bound&& o) noexcept : fd_(std::exchange(o.fd_, -1)), at_(std::move(o.at_)) {}

Bound::~Bound() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Bound, std::string> bind(const SocketAddr& at) {
  beast::error_code ec;
  auto address = asio::ip::make_address(at.ip, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint endpoint(address, at.port);
  const auto system_error = [] { return std::unexpected(std::generic_category().message(errno)); };
  Bound bound(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bound.fd_ < 0) return system_error();
  const int on = 1;
  if (::setsockopt(bound.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return system_error();
  if (::bind(bound.fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return system_error();
  tcp::endpoint local;
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(bound.fd_, local.data(), &size) != 0) return system_error();
  local.resize(size);
  bound.at_ = SocketAddr{local.address().to_string(), local.port(), local.address().is_v6()};
  return bound;
}

std::expected<void, std::string> serve(runtime::Context& context, const StopHook& on_stop, const router::Table& table,
                                       const SocketAddr& at, const Limits& limits) {
  auto bound = bind(at);
  if (!bound) return std::unexpected(std::move(bound).error());
  return serve(context, on_stop, table, std::move(*bound), limits);
}

std::expected<void, std::string> serve(runtime::Context& context, const StopHook& on_stop, const router::Table& table,
                                       Bound bound, const Limits& limits) {
  runtime::Runtime& runtime = context.runtime();
  auto& io = runtime.io();
  beast::error_code ec;
  tcp::acceptor acceptor(asio::make_strand(io));
  acceptor.assign(bound.at_.v6 ? tcp::v6() : tcp::v4(), bound.fd_, ec);
  if (ec) return std::unexpected(ec.message());
  bound.fd_ = -1;  // the acceptor's now
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string addr = bound.address();

  // The caps follow the descriptor limit the process was given, less what it holds by now: its
  // database connections, its threads' event loops, its log, the listening socket.
  const Crowd::Caps caps = Crowd::caps_of_process(Crowd::descriptors_held());
  // Logins waiting for their turn to hash hold their connections: never more than a share of them.
  context.hold_hashing_within(caps.connections);
  logging::info("tallyroom", "connection caps",
                {{"descriptors", static_cast<unsigned long long>(caps.descriptors)},
                 {"held", caps.held},
                 {"connections", caps.connections},
                 {"remote", caps.remote}});

  Memory::reserve_socket_records(runtime, caps.connections + caps.refusals);
  State st(runtime, table, limits, caps, acceptor.get_executor());

  // SIGINT: stop accepting, stop reading: a connection whose request has arrived whole gets the
  // busy 503 (its bytes came before the stop), one whose request has not come whole (idle, or
  // still sending its header or body) closes; end the transfers to remote servers that route
  // bodies wait on (each such body answers with its failure), drop the password hashing that has
  // not begun (those logins answer the busy 503: the server has no room for them now, nothing of
  // theirs is wrong), and let the routes under way finish. The handler stays installed, so a
  // second SIGINT has no effect.
  asio::signal_set signals(io, SIGINT);
  signals.async_wait([&](const beast::error_code&, int) {
    if (on_stop) on_stop();
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(st.mutex);
      st.stopping = true;
      for (const auto& [id, c] : st.open) conns.push_back(c);
    }
    // The accept loop ends, and closes the listener once it has taken what waits to be accepted.
    asio::post(acceptor.get_executor(), [&acceptor] {
      beast::error_code ignored;
      acceptor.cancel(ignored);
    });
    for (auto& c : conns)
      asio::post(c->stream.get_executor(), [c] {
        if (c->reading && !c->leaving) c->stream.cancel();
      });
    context.hashing().drop_waiting();
  });

  logging::info("tallyroom", "fiber limit",
                {{"fibers", static_cast<std::uint64_t>(runtime.fiber_limit())},
                 {"max_map_count", static_cast<std::uint64_t>(runtime.max_map_count())}});
  logging::info("tallyroom", "tallyroom listening", {{"addr", addr}});
  logging::print_line(fmt::format("Tallyroom em http://{}", addr));

  asio::co_spawn(acceptor.get_executor(), accept_loop(st, acceptor), asio::detached);
  if (limits.on_listening) limits.on_listening(addr);

  {
    std::unique_lock lock(st.mutex);
    st.changed.wait(lock, [&] { return !st.accepting && st.open.empty(); });
  }
  // No refusal begins once accepting has ended and every connection has closed.
  st.refusals.wait_none();
  st.memory->stop();
  return {};
}

}  // namespace server
