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

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "domain/address.hpp"
#include "runtime/context.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "web/crowd.hpp"
#include "web/kept.hpp"
#include "web/refusals.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// After refusing a body that is too large, the rest of it is read and dropped for a while before
// the connection closes: closing with unread bytes resets the connection, and the client would
// lose the answer.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
// Bytes asked of the socket per read while a body arrives. The read buffer grows to this only for
// the body and is given back afterwards, so an idle connection keeps no large buffer; left at its
// small size, a 2 MB chunk would take about four thousand reads.
constexpr std::size_t kBodyReadSize = 64 * 1024;
// A body at least this large (a chunk of audio) is large: see State::large_bodies.
constexpr std::size_t kLargeBody = 256 * 1024;

// The requests of one account (all its sessions together), or of one client without a session,
// whose routes may run at once; the next is answered at once (429), so that one person's tabs, one
// account's sessions, or one address's requests never hold every connection the server keeps.
constexpr std::size_t kUnderwayPerOwner = 16;
// A server that has held this many connections at once, or begun this many requests, since it
// last gave memory back is under load; once no request has begun for kQuietBeforeTrim, the
// allocator's free pages go back to the system.
constexpr std::size_t kLoadConnections = 64;
constexpr std::uint64_t kLoadRequests = 4096;
constexpr auto kQuietBeforeTrim = std::chrono::seconds(1);
// Out of descriptors, accepting waits this long, or until a connection closes, before it tries
// again: the connection that could not be taken stays ready, and trying at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Pauses no further apart than this are one episode, logged once when it begins and once, with
// its count, when accepting has gone this long without running out.
constexpr auto kPauseEpisodeQuiet = std::chrono::seconds(1);
// What a client sends while its request's route runs (the start of its next request, a stray
// line end) is kept for the next request up to this; past it, the rest is dropped and the
// connection closes after the answer.
constexpr std::size_t kEarlyLimit = 64 * 1024;
// The reads of 4 KiB that one wake of that watch makes at most before it lets the I/O thread go.
constexpr int kWatchReadsPerWake = 16;

struct Connection {
  Connection(tcp::socket s, Crowd::Id i, std::string p) : stream(std::move(s)), id(i), peer(std::move(p)) {}
  beast::tcp_stream stream;
  const Crowd::Id id;
  const std::string peer;  // the address it comes from, as text (an IPv4-mapped one as IPv4)
  // Touched only on the connection's I/O thread. Waiting for a request or still reading it (its
  // header or its body): it may be let go for a newcomer, and SIGINT closes it.
  bool reading = true;
  bool let_go = false;  // let go for a newcomer while it waited for a request or read one
  bool served = false;  // a request of its has come whole
};

// The load since memory was last given back. Once the server is under load (kLoadConnections
// held at once, or kLoadRequests begun, since then), it waits for a second in which no request
// begins, and then gives the memory the crowd left free back to the system: a crowd does not leave
// the process large. Its timer and what it counts live on the acceptor's strand (but `begun`);
// shared with the handlers it posts, which may outlive the server's state.
class Load : public std::enable_shared_from_this<Load> {
 public:
  Load(Runtime& runtime, const asio::any_io_executor& strand) : runtime_(runtime), quiet_(strand) {}

  // A request has begun; from any thread.
  void request_begun() {
    if (++begun_ % kLoadRequests == 0)
      asio::post(quiet_.get_executor(), [self = shared_from_this()] { self->note(0); });
  }
  // `held` connections are open now. On the strand.
  void note(std::size_t held) {
    peak_held_ = std::max(peak_held_, held);
    if (watching_ ||
        (peak_held_ < kLoadConnections && begun_.load(std::memory_order_relaxed) - begun_at_trim_ < kLoadRequests))
      return;
    watching_ = true;
    watch();
  }
  // The server stops: no more waiting for quiet. From any thread.
  void stop() {
    asio::post(quiet_.get_executor(), [self = shared_from_this()] { self->quiet_.cancel(); });
  }

 private:
  void watch() {
    const std::uint64_t begun = begun_.load(std::memory_order_relaxed);
    quiet_.expires_after(kQuietBeforeTrim);
    quiet_.async_wait([self = shared_from_this(), begun](const beast::error_code& ec) {
      if (ec) return;
      const std::uint64_t now = self->begun_.load(std::memory_order_relaxed);
      if (now != begun) {
        self->watch();
        return;
      }
      self->runtime_.spawn_blocking([] { ::malloc_trim(0); });
      self->watching_ = false;
      self->peak_held_ = 0;
      self->begun_at_trim_ = now;
    });
  }

  Runtime& runtime_;
  asio::steady_timer quiet_;
  std::atomic<std::uint64_t> begun_ = 0;
  std::size_t peak_held_ = 0;
  std::uint64_t begun_at_trim_ = 0;
  bool watching_ = false;
};

struct State {
  State(Runtime& runtime, const router::Table& table, const Limits& limits, const Crowd::Caps& caps,
        const asio::any_io_executor& acceptor)
      : runtime(runtime),
        table(table),
        limits(limits),
        crowd(caps),
        refusals(table, caps.refusals),
        accept_pause(std::make_shared<asio::steady_timer>(acceptor)),
        load(std::make_shared<Load>(runtime, acceptor)) {}

  Runtime& runtime;
  const router::Table& table;
  const Limits limits;
  std::mutex mutex;
  std::condition_variable changed;
  // Under the mutex: the connections by id, and who holds them (the caps and the idle order).
  std::map<Crowd::Id, std::shared_ptr<Connection>> open;
  Crowd crowd;
  // The answers given when there is no room (refusals.hpp), with their own count.
  Refusals refusals;
  // Set under the mutex; read without it between requests.
  std::atomic<bool> stopping = false;
  bool accepting = true;
  // While accepting waits for descriptors: a connection that closes ends the wait early.
  std::atomic<bool> accept_paused = false;
  std::shared_ptr<asio::steady_timer> accept_pause;
  // Requests with a large body whose route has not finished. Each such request frees a few
  // megabytes (its body, the sealed copy), which the allocator keeps for reuse (main.cpp tunes it
  // so); when the last one in flight is done, the free pages go back to the system, so a burst of
  // uploads does not leave the process large.
  std::atomic<int> large_bodies = 0;
  // Under the mutex: the routes running, by whose they are (a session's, or a client's before
  // its session is known).
  std::unordered_map<std::string, std::size_t> underway{};
  const std::shared_ptr<Load> load;
};

// Hands the allocator's free pages back to the system; on the blocking pool, since it walks the
// whole heap.
void release_memory(State& st) {
  st.runtime.spawn_blocking([] { ::malloc_trim(0); });
}

http::Response run_route(State& st, http::Request& req) {
  return http::observe(req, [&](http::Request& r) -> http::Response {
    try {
      return st.table.handle(r);
    } catch (const std::exception& e) {
      logging::error("tallyroom::http", "internal error", {{"error", std::string(e.what())}}, &r.spans);
      return http::Response::text(500, "Erro interno. O registro tem o id do pedido.");
    }
  });
}

// What a route's run brings back besides its answer: what the client sent meanwhile, kept for its
// next request, and whether more came than is kept (the rest was dropped: the connection must
// close after the answer).
struct Routed {
  http::Response res;
  std::string early;
  bool dropped_bytes = false;
};

// The watch of a client while its route runs. Touched only on the connection's I/O thread.
struct Watch {
  bool watching = true;
  std::string early;
  bool dropped_bytes = false;
};

// Takes what the client has sent into the watch, without waiting (at most kWatchReadsPerWake
// chunks, so that a client that keeps sending does not hold the I/O thread: the rest is taken at
// the next wake, which comes at once); true when the client has closed its side of the connection
// or reset it. Whatever it sends, its leaving is seen: a byte that is read never hides the end of
// the stream behind it.
bool take_early_bytes(int fd, Watch& w) {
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
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

// Watches the client until it leaves (then the route's waits end) or the route ends.
void watch_client(tcp::socket& socket, std::shared_ptr<Watch> w, std::shared_ptr<fiber::Cancel> cancel) {
  socket.async_wait(tcp::socket::wait_read, [&socket, w, cancel](const beast::error_code& ec) {
    if (ec || !w->watching) return;  // the route ended first; the socket may be gone
    if (take_early_bytes(socket.native_handle(), *w)) {
      cancel->cancel();
    } else {
      watch_client(socket, w, cancel);
    }
  });
}

// The route, unless as many of its owner's run already (then the 429 at once). On the route's fiber.
http::Response run_route_bounded(State& st, http::Request& req);

// Runs the route on a fiber of the blocking pool, which it leaves while it waits on a remote
// server; the coroutine resumes on its own I/O thread with the answer. A `bounded` route counts
// among its owner's (run_route_bounded). Meanwhile the connection is watched: once its client has
// gone, the route's waits end (its transfers, its name lookups, its waits for another page's read
// or for a lane), and it answers no one.
asio::awaitable<Routed> run_route_blocking(State& st, http::Request& req, tcp::socket& socket, bool bounded) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Routed)>(
      [&st, &req, &socket, bounded](auto handler) {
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
            std::move(handler)(Routed{std::move(res), std::move(watch->early), watch->dropped_bytes});
          });
        };
        // Shared between the fiber and a refusal to start one; only one of them answers.
        auto reply = std::make_shared<decltype(answer)>(std::move(answer));
        const bool started = st.runtime.spawn_fiber(
            [&st, &req, reply, bounded] {
              // Whose work this is: the client the request comes from (its connection's address,
              // or what a proxy the operator named says), until the route finds who is signed in.
              fiber::set_owner(http::client_key(req.headers, req.peer, st.limits.trusted_proxies));
              http::Response res;
              try {
                res = bounded ? run_route_bounded(st, req) : run_route(st, req);
              } catch (...) {
                res = http::Response::text(500, "Erro interno. O registro tem o id do pedido.");
              }
              (*reply)(std::move(res));
            },
            cancel);
        if (!started) (*reply)(http::observe(req, [&st](http::Request& r) { return st.refusals.busy(r); }));
      },
      asio::use_awaitable);
}

// Half-closes the connection and drops what the client still sends, for a bounded time and size.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kDrainTimeout);
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (!ec && total < kDrainLimit) {
    total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The connection waits for a request or reads one (true), or carries one whole (false) from now
// on; false when it no longer counts among the open ones, because a newcomer took its place.
bool counted_as(State& st, const Connection& conn, bool reading) {
  std::lock_guard lock(st.mutex);
  return reading ? st.crowd.idle(conn.id) : st.crowd.busy(conn.id);
}

// A route running, counted among those of whose it is (underway_key) while it lives.
class Underway {
 public:
  Underway(State& st, std::string whose) : st_(st), whose_(std::move(whose)) {}
  Underway(const Underway&) = delete;
  ~Underway() {
    if (!counted_) return;
    std::lock_guard lock(st_.mutex);
    auto it = st_.underway.find(whose_);
    if (--it->second == 0) st_.underway.erase(it);
  }
  // Counts the route; false, counting nothing, when as many of its owner's run already.
  bool begin() {
    std::lock_guard lock(st_.mutex);
    std::size_t& running = st_.underway[whose_];
    if (running >= kUnderwayPerOwner) return false;
    ++running;
    counted_ = true;
    return true;
  }

 private:
  State& st_;
  const std::string whose_;
  bool counted_ = false;
};

// Whose a request's route is, for the bound on those running at once: the account of its
// session, when its cookie holds one that resolves (router::Whose, which may read the database);
// else its client's (http::client_key), whatever cookie it carries.
std::string underway_key(const State& st, const http::Request& req) {
  if (auto account = st.table.owner_of(req)) return "account:" + *account;
  return "client:" + http::client_key(req.headers, req.peer, st.limits.trusted_proxies);
}

http::Response run_route_bounded(State& st, http::Request& req) {
  Underway underway(st, underway_key(st, req));
  if (!underway.begin()) return http::observe(req, [&st](http::Request& r) { return st.refusals.too_many(r); });
  return run_route(st, req);
}

// A request read whole, or with its body left unread as too large, and what its answer needs.
// A connection keeps one for all its requests, so that the texts of one take the room of the last.
struct Incoming {
  // Its method and path; the rest (headers, query, body) only when its route runs (no `kept`).
  http::Request req;
  router::Plan plan{};
  unsigned version = 11;
  bool head = false;
  bool keep_alive = true;
  // Its body passed the route's limit and was left unread: the connection closes after the
  // answer, once what the client still sends has been read and dropped for a while (drain).
  bool unread_body = false;
  // The answer its route keeps whole, when it has one: no route runs, nothing of the request is
  // read beyond its method and path.
  http::Kept kept;
};

// Answers a connection let go for a newcomer (Refusals::let_go).
asio::awaitable<void> let_go(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
  return st.refusals.let_go(conn.stream, buffer, parser, !conn.served, st.stopping.load(std::memory_order_acquire));
}

// A read that ended before its request came whole: for a connection let go for a newcomer, its
// answer (let_go); while the server stops, the busy answer to a request that has arrived whole
// all the same (the stop ended the read, not the client); else nothing.
asio::awaitable<void> stop_reading(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
  if (conn.let_go) co_await let_go(st, conn, buffer, parser);
  else if (st.stopping.load(std::memory_order_acquire))
    co_await st.refusals.answer_arrived(conn.stream, buffer, parser);
}

// Reads the body of `in`, whose header `parser` has read, within its route's limit: a body
// announced or found to be past it is left unread (Request::body_too_large). The body comes while
// the connection still counts as reading: one that sends it slowly is let go for a newcomer like
// an idle one. False when the connection is to close instead: its client left or took too long,
// or it was let go (and then answered).
asio::awaitable<bool> read_body(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser, Incoming& in) {
  auto& stream = conn.stream;
  beast::error_code ec;
  auto length = parser.content_length();
  if (length && *length > in.plan.limit) {
    in.req.body_too_large = true;
    in.keep_alive = false;  // the unread body makes the connection unusable
    in.unread_body = true;
    co_return true;
  }
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, in.version};
    stream.expires_after(st.limits.write);
    co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || conn.let_go) {
      co_await stop_reading(st, conn, buffer, parser);
      co_return false;
    }
  }
  parser.body_limit(in.plan.limit);
  stream.expires_after(st.limits.body);
  buffer.reserve(kBodyReadSize);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  buffer.shrink_to_fit();
  if (ec == bhttp::error::body_limit) {
    in.req.body_too_large = true;
    in.keep_alive = false;
    in.unread_body = true;
  } else if (ec) {
    co_await stop_reading(st, conn, buffer, parser);
    co_return false;
  } else {
    in.req.body = std::move(parser.get().body());
  }
  co_return true;
}

// Reads the connection's next request into `in`: its header within the header limit, then its body
// (read_body). A route's kept answer is taken here, on the I/O thread, before anything of the
// request is copied: then only its method and path are. False when the connection is to close
// instead: its client left or took too long, or it was let go for a newcomer (and then answered:
// Refusals::let_go).
asio::awaitable<bool> read_request(State& st, Connection& conn, beast::flat_buffer& buffer, Incoming& in) {
  beast::error_code ec;
  conn.reading = true;
  Parser parser;
  parser.header_limit(kHeaderLimit);
  // The route's own limit is set once the header is known; until then Beast's default (1 MB)
  // must not refuse a Content-Length while the header is read.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // The server stops: a request that has arrived whole is answered busy, and the connection closes.
  if (st.stopping.load(std::memory_order_acquire)) {
    co_await st.refusals.answer_arrived(conn.stream, buffer, parser);
    co_return false;
  }
  // Let go for a newcomer before it began to read this request (before its session ran at all,
  // or after its last answer): answered like one let go while it reads.
  if (!counted_as(st, conn, true) || conn.let_go) {
    conn.let_go = true;
    co_await let_go(st, conn, buffer, parser);
    co_return false;
  }
  conn.stream.expires_after(st.limits.header);
  co_await bhttp::async_read_header(conn.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || conn.let_go) {
    co_await stop_reading(st, conn, buffer, parser);
    co_return false;
  }

  st.load->request_begun();
  const auto& header = parser.get();
  const std::string_view target = header.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  in.plan = st.table.plan(header.method_string(), path);
  in.version = header.version();
  in.head = header.method() == bhttp::verb::head;
  in.keep_alive = header.keep_alive();
  in.unread_body = false;
  in.kept = nullptr;
  if (in.plan.keep && parser.is_done() && (in.version == 10 || in.version == 11)) in.kept = (*in.plan.keep)();
  if (in.kept) {
    in.req.method.assign(header.method_string());
    in.req.path.assign(path);
  } else {
    in.req = to_request(parser, conn.peer);
  }
  if (!parser.is_done()) {
    const bool read = co_await read_body(st, conn, buffer, parser, in);
    if (!read) co_return false;
  }
  conn.reading = false;
  conn.served = true;
  // Let go for a newcomer just as its request came whole: it is answered, and then closes.
  if (!counted_as(st, conn, false) || conn.let_go) in.keep_alive = false;
  co_return true;
}

// Runs the request's route and gives its answer. Route bodies block (database, providers): they
// run on the blocking pool, as many of one owner's at once as kUnderwayPerOwner (past that, the
// 429). The few that never block answer here, on the connection's own I/O thread; those, and the
// answer from the pool of a route that keeps its answer, count against no bound. What the client
// sends while a route runs begins its next request (kept in `buffer`); when some of it had to be
// dropped, the connection closes after the answer. (A kept answer runs nothing: observe_kept.)
asio::awaitable<http::Response> dispatch(State& st, Connection& conn, Incoming& in, beast::flat_buffer& buffer) {
  http::Request& req = in.req;
  const bool large = req.body.size() >= kLargeBody;
  if (large) ++st.large_bodies;

  http::Response res;
  if (in.plan.inline_body) {
    res = run_route(st, req);
  } else {
    Routed routed = co_await run_route_blocking(st, req, conn.stream.socket(), !in.plan.keep);
    res = std::move(routed.res);
    if (routed.dropped_bytes) {
      in.keep_alive = false;
    } else if (!routed.early.empty()) {
      buffer.commit(asio::buffer_copy(buffer.prepare(routed.early.size()), asio::buffer(routed.early)));
    }
  }

  if (large) {
    std::string().swap(req.body);
    if (--st.large_bodies == 0) release_memory(st);
  }
  co_return res;
}

// What http::observe gives a request, for one whose answer is kept whole: its id, and its log
// line once the answer is known (at once: nothing runs, so it takes no millisecond).
http::RequestId observe_kept(const Incoming& in) {
  http::RequestId id = http::new_request_id();
  logging::request(id.view(), in.req.method, in.req.path, in.kept->status, 0);
  return id;
}

// Writes the answer within the write limit (to a HEAD request its header alone, with the length
// of the body it leaves out), saying whether the connection stays open after it.
asio::awaitable<beast::error_code> write_answer(State& st, beast::tcp_stream& stream, const Incoming& in,
                                                http::Response res) {
  beast::error_code ec;
  stream.expires_after(st.limits.write);
  if (in.head) {
    auto out = head_message(res, in.version, in.keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto out = full_message(std::move(res), in.version, in.keep_alive);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

// Writes a kept answer with the request's id in one gather write, within the write limit: its
// header as built once for this shape of request (kept_head), then the answer's own body.
asio::awaitable<beast::error_code> write_kept(State& st, beast::tcp_stream& stream, const Incoming& in,
                                              http::RequestId id) {
  beast::error_code ec;
  const std::shared_ptr<const KeptHead> head = kept_head(in.kept, in.version, in.head, in.keep_alive);
  const std::array<asio::const_buffer, 4> wire{asio::buffer(head->before_id), asio::buffer(id.text),
                                               asio::buffer(head->after_id),
                                               in.head ? asio::const_buffer() : asio::buffer(in.kept->body)};
  stream.expires_after(st.limits.write);
  co_await asio::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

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
    if (in.kept) {
      const http::RequestId id = observe_kept(in);
      if (st.stopping.load(std::memory_order_acquire)) in.keep_alive = false;
      ec = co_await write_kept(st, conn->stream, in, id);
    } else {
      http::Response res = co_await dispatch(st, *conn, in, buffer);
      if (st.stopping.load(std::memory_order_acquire)) in.keep_alive = false;
      ec = co_await write_answer(st, conn->stream, in, std::move(res));
    }
    if (ec || !in.keep_alive) break;
  }
  if (unread_body && !ec) {
    co_await drain(conn->stream);
  } else {
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  conn->stream.close();
}

// The address a connection comes from: as text (an IPv4-mapped address as its IPv4 form), and as
// the caps count it (an IPv6 address by its /64, domain::address::client_key).
struct Peer {
  std::string address;
  Crowd::Peer counted;
};

std::optional<Peer> peer_of(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto address = domain::address::parse(endpoint.address().to_string());
  if (!address) return std::nullopt;
  return Peer{domain::address::text_of(*address),
              Crowd::Peer{domain::address::client_key(*address), domain::address::is_loopback(*address)}};
}

// Failures of accept that say the process or the system has no descriptor (or memory) to give.
bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::make_error_code(boost::system::errc::too_many_files_open_in_system);
}

// Accepting paused for want of descriptors: one episode from its first failed accept until
// accepting has gone kPauseEpisodeQuiet without one, however often a connection that closed let
// it take one more meanwhile.
class PauseEpisode {
 public:
  using Clock = std::chrono::steady_clock;

  // A failed accept: the first of an episode is logged, with the connections open.
  void failed(State& st, const beast::error_code& ec) {
    const auto now = Clock::now();
    if (failed_ == 0) {
      began_ = now;
      std::size_t open = 0;
      {
        std::lock_guard lock(st.mutex);
        open = st.open.size();
      }
      logging::warn("tallyroom", "accepting paused", {{"error", ec.message()}, {"connections", open}});
    }
    ++failed_;
    last_ = now;
  }

  // A connection accepted, or accepting has ended (`ending`): an episode whose last failed accept
  // lies far enough back, or any at the end, is over and logged with its count.
  void accepted(bool ending = false) {
    if (failed_ == 0 || (!ending && Clock::now() - last_ < kPauseEpisodeQuiet)) return;
    const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(last_ - began_);
    logging::info("tallyroom", "accepting again",
                  {{"failed_accepts", static_cast<unsigned long long>(failed_)},
                   {"paused_ms", static_cast<long long>(paused.count())}});
    failed_ = 0;
  }

 private:
  std::uint64_t failed_ = 0;  // failed accepts of the episode; 0 outside one
  Clock::time_point began_;
  Clock::time_point last_;
};

asio::awaitable<void> accept_loop(State& st, tcp::acceptor& acceptor) {
  Crowd::Id next_id = 1;
  PauseEpisode pauses;
  while (!st.stopping.load(std::memory_order_acquire)) {
    beast::error_code ec;
    // Each connection lives on one I/O thread's context (whose event loop was set up with the
    // runtime); nothing of it runs elsewhere.
    tcp::socket socket(st.runtime.next_io());
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || st.stopping.load(std::memory_order_acquire)) break;
      if (out_of_descriptors(ec)) {
        pauses.failed(st, ec);
        st.accept_paused = true;
        st.accept_pause->expires_after(kAcceptPause);
        co_await st.accept_pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        st.accept_paused = false;
      }
      continue;  // any other failed accept (a reset) took its connection with it
    }
    pauses.accepted();
    auto peer = peer_of(socket);
    if (!peer) continue;  // gone already

    const Crowd::Id id = next_id++;
    std::shared_ptr<Connection> conn;
    std::vector<std::shared_ptr<Connection>> let_go;
    std::size_t held = 0;
    {
      std::lock_guard lock(st.mutex);
      if (st.stopping) {
        st.refusals.refuse_arrived(std::move(socket));
        break;
      }
      Crowd::Admission admission = st.crowd.admit(id, peer->counted);
      for (Crowd::Id gone : admission.close)
        if (auto it = st.open.find(gone); it != st.open.end()) let_go.push_back(it->second);
      if (admission.admitted) {
        conn = std::make_shared<Connection>(std::move(socket), id, peer->address);
        st.open.emplace(id, conn);
      }
      held = st.open.size();
    }
    st.load->note(held);
    // The connections let go for the newcomer stop reading: one whose request had begun to come
    // gets the busy answer, one that had sent nothing closes; so does one whose session has not
    // begun yet, as it begins. One whose request came whole meanwhile is answered first (it no
    // longer counts, so it closes then, answering the next request that has begun to come).
    for (auto& c : let_go)
      asio::post(c->stream.get_executor(), [c] {
        if (!c->reading) return;
        c->let_go = true;
        c->stream.cancel();
      });
    if (!conn) {
      st.refusals.refuse(std::move(socket));
      continue;
    }
    auto executor = conn->stream.get_executor();
    asio::co_spawn(executor, session(st, conn), [&st, conn](std::exception_ptr) {
      // A connection that closes gives accepting, paused for want of descriptors, one at once.
      if (st.accept_paused) asio::post(st.accept_pause->get_executor(), [pause = st.accept_pause] { pause->cancel(); });
      std::lock_guard lock(st.mutex);
      st.open.erase(conn->id);
      st.crowd.leave(conn->id);
      st.changed.notify_all();
    });
  }
  pauses.accepted(true);
  // The stop: the connections the system has taken and the server not yet accepted are accepted
  // too, so that one whose request has arrived is answered busy rather than reset as the listener
  // closes; then the listener closes.
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  while (!ec) {
    tcp::socket socket(st.runtime.next_io());
    acceptor.accept(socket, ec);
    if (!ec) st.refusals.refuse_arrived(std::move(socket));
  }
  acceptor.close(ec);
  std::lock_guard lock(st.mutex);
  st.accepting = false;
  st.changed.notify_all();
}

}  // namespace

std::expected<void, std::string> serve(Context& context, const StopHook& on_stop, const router::Table& table,
                                       const SocketAddr& bind) {
  return serve(context, on_stop, table, bind, Limits{});
}

std::expected<void, std::string> serve(Context& context, const StopHook& on_stop, const router::Table& table,
                                       const SocketAddr& bind, const Limits& limits) {
  Runtime& runtime = context.runtime();
  auto& io = runtime.io();
  beast::error_code ec;
  auto address = asio::ip::make_address(bind.ip, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint endpoint(address, bind.port);
  tcp::acceptor acceptor(asio::make_strand(io));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());

  std::string addr;
  auto local = acceptor.local_endpoint(ec);
  if (!ec) {
    addr = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                   : fmt::format("{}:{}", local.address().to_string(), local.port());
  }
  // The caps follow the descriptor limit the process was given, less what it holds by now: its
  // database connections, its threads' event loops, its log, the listening socket.
  const Crowd::Caps caps = Crowd::caps_of_process(Crowd::descriptors_held());
  // Logins waiting for their turn to hash hold their connections: never more than a share of them.
  context.hold_hashing_within(caps.connections);
  logging::info("tallyroom", "connection caps",
                {{"descriptors", static_cast<unsigned long long>(caps.descriptors)},
                 {"held", caps.held},
                 {"connections", caps.connections},
                 {"per_client", caps.per_client},
                 {"remote", caps.remote}});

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
        if (c->reading) c->stream.cancel();
      });
    context.hashing().drop_waiting();
  });

  // The address is told only now: whoever starts the server and reads it may stop it at once
  // with SIGINT, which the handler above then answers.
  if (limits.on_bound) limits.on_bound(addr);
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
  st.load->stop();
  return {};
}

}  // namespace server
