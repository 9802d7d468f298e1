// What the server's files share (server.cpp: the session and serve; wire.cpp: reading a request
// and writing its answer; acceptor.cpp: accepting connections): a connection, the server's state,
// a request read. Part of the server unit, like refusals.hpp. Not for use outside the module.
#pragma once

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
#include "web/detail/kept.hpp"
#include "web/detail/refusals.hpp"
#include "web/detail/request_conversion.hpp"

#include "web/server.hpp"

namespace server {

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
// The networks one holder may have many addresses of, counted besides each client (holders_of):
// an IPv4 /24 and an IPv6 /48, one site's.
constexpr unsigned kNetworkPrefixV4 = 24;
constexpr unsigned kNetworkPrefixV6 = 48;
// A server that has held this many connections at once, begun this many requests, or seen this
// many connections close, since it last gave memory back is under load, and owes a trim of the
// allocator's free pages (Load). It looks each kTrimTick at what the last one saw: it trims after
// one in which nothing began and nothing closed; or, when connections are what it owes for, after
// one in which fewer than kLoadConnections closed (a crowd that has done leaving, whatever the
// others ask meanwhile); and at the latest kLongestBeforeTrim after the trim became owed.
constexpr std::size_t kLoadConnections = 64;
constexpr std::uint64_t kLoadRequests = 4096;
constexpr auto kTrimTick = std::chrono::seconds(1);
constexpr auto kLongestBeforeTrim = std::chrono::seconds(10);
// Asio keeps a record for each socket its event loops watch (about 180 bytes), and never frees
// one: a socket that closes leaves its record for the next socket. Made as a crowd's connections
// came, those records would lie one every few kilobytes among what the connections freed as they
// left (their state, their coroutines), and the trim could give back few pages of that span: after
// 20,000 idle connections, 38 MB stayed resident in the accepting thread's heap for 3 MB of
// records. So the records of as many sockets as the caps let the server hold are made side by
// side at start (reserve_socket_records) and the connections reuse them; at most this many
// (about 3 MB), beyond which a larger crowd's records are made as it comes, as before.
constexpr std::size_t kSocketRecords = 16384;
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
  // header or its body): SIGINT closes it. (It may be let go for a newcomer only while nothing of
  // its request has come: the crowd counts it idle until then.)
  bool reading = true;
  bool let_go = false;   // let go for a newcomer while nothing of its request had come
  bool leaving = false;  // answering its refusal on its way out: nothing ends that answer early
  bool served = false;   // a request of its has come whole
};

// Hands the allocator's free pages back to the system once a crowd has gone, and logs the
// resident memory before and after (server.cpp). On the blocking pool, since it walks the whole
// heap.
void give_back_after_crowd();

// The load since memory was last given back, and when to give it back. Once the server is under
// load (kLoadConnections more held at once than then, or kLoadRequests begun, or kLoadConnections
// closed, since then), it looks at each second that passes, and gives the memory left free back
// to the system once a second has passed
//   - in which no request began and no connection closed; or
//   - when it is a crowd of connections that came or left that it owes for, in which fewer than
//     kLoadConnections closed: the crowd has done leaving, or waits, whatever the others ask; or
//   - kLongestBeforeTrim after it became owed, whatever comes and goes.
// Closings count because a crowd frees most of what it holds as it leaves: a crowd that waited
// (idle connections, pages waiting on a silent feed) has had its trim while it was still there,
// and the trim after it leaves is the one that gives its memory back. Requests alone wait for a
// quiet second, or the longest: a steady load reuses what it frees. At most one trim a second.
// Its timer and what it counts live on the acceptor's strand (but `begun` and `closed`); shared
// with the handlers it posts, which may outlive the server's state.
//
// The bound, with the fibers' kept stacks trimmed too (fiber::trim_stacks) and the sockets'
// records made at start (kSocketRecords), measured with bench/crowds.sh at 20,000 descriptors: a
// process that started at 25 MB resident is back within 15 MB of it once 20,000 idle connections
// and 2,000 waiting pages have left, and within 40 MB once 11,200 waiting pages of 700 new
// accounts have. Of those 40 MB, 11 MB are still in use (what the new accounts added: their
// sessions, the database's page caches, the kept answers) and the rest lies free in the blocking
// pool's heaps among blocks still in use, with no whole page of it free for a trim to give back.
// While others keep working (bench/soak.sh: crowds of 2,000 idle connections coming and going for
// minutes beside a steady load of pages), what each crowd freed goes back within about two seconds
// of its leaving (kLongestBeforeTrim at the latest), and the process stays within the bound that
// script prints beside its figures.
class Load : public std::enable_shared_from_this<Load> {
 public:
  Load(Runtime& runtime, const asio::any_io_executor& strand) : runtime_(runtime), tick_(strand) {}

  // A request has begun; from any thread.
  void request_begun() {
    if (++begun_ % kLoadRequests == 0) asio::post(tick_.get_executor(), [self = shared_from_this()] { self->look(); });
  }
  // A connection has closed; from any thread.
  void connection_closed() {
    held_.fetch_sub(1, std::memory_order_relaxed);
    if (++closed_ % kLoadConnections == 0)
      asio::post(tick_.get_executor(), [self = shared_from_this()] { self->look(); });
  }
  // `held` connections are open now, one just accepted among them. On the strand.
  void note(std::size_t held) {
    held_.store(static_cast<std::int64_t>(held), std::memory_order_relaxed);
    peak_held_ = std::max(peak_held_, held);
    look();
  }
  // The server stops: no more waiting for quiet. From any thread.
  void stop() {
    asio::post(tick_.get_executor(), [self = shared_from_this()] { self->tick_.cancel(); });
  }

 private:
  // Begins to watch the seconds when a trim is owed. On the strand.
  void look() {
    if (watching_) return;
    const bool crowd = crowd_owed();
    if (!crowd && begun_.load(std::memory_order_relaxed) - begun_at_trim_ < kLoadRequests) return;
    watching_ = true;
    owed_since_ = std::chrono::steady_clock::now();
    watch();
  }

  // A crowd of connections came (kLoadConnections more held at once than at the last trim) or
  // left (kLoadConnections closed) since the last trim.
  bool crowd_owed() const {
    return peak_held_ >= held_at_trim_ + kLoadConnections ||
           closed_.load(std::memory_order_relaxed) - closed_at_trim_ >= kLoadConnections;
  }

  void watch() {
    const std::uint64_t begun = begun_.load(std::memory_order_relaxed);
    const std::uint64_t closed = closed_.load(std::memory_order_relaxed);
    tick_.expires_after(kTrimTick);
    tick_.async_wait([self = shared_from_this(), begun, closed](const beast::error_code& ec) {
      if (ec) return;
      const std::uint64_t begun_now = self->begun_.load(std::memory_order_relaxed);
      const std::uint64_t closed_now = self->closed_.load(std::memory_order_relaxed);
      const bool quiet = begun_now == begun && closed_now == closed;
      const bool crowd_done = self->crowd_owed() && closed_now - closed < kLoadConnections;
      const bool longest = std::chrono::steady_clock::now() - self->owed_since_ >= kLongestBeforeTrim;
      if (!quiet && !crowd_done && !longest) {
        self->watch();
        return;
      }
      self->runtime_.spawn_blocking(give_back_after_crowd);
      self->watching_ = false;
      self->held_at_trim_ = static_cast<std::size_t>(std::max<std::int64_t>(0, self->held_.load()));
      self->peak_held_ = self->held_at_trim_;
      self->begun_at_trim_ = begun_now;
      self->closed_at_trim_ = closed_now;
    });
  }

  Runtime& runtime_;
  asio::steady_timer tick_;
  std::atomic<std::uint64_t> begun_ = 0;
  std::atomic<std::uint64_t> closed_ = 0;
  // Connections open now, as the accepts and closings count them.
  std::atomic<std::int64_t> held_ = 0;
  std::size_t peak_held_ = 0;
  std::size_t held_at_trim_ = 0;
  std::uint64_t begun_at_trim_ = 0;
  std::uint64_t closed_at_trim_ = 0;
  std::chrono::steady_clock::time_point owed_since_{};
  bool watching_ = false;
};

struct State {
  State(Runtime& runtime, const router::Table& table, const Limits& limits, const Crowd::Caps& caps,
        const asio::any_io_executor& acceptor)
      : runtime(runtime),
        table(table),
        limits(limits),
        crowd(caps),
        refusals(table, caps.refusals, acceptor),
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

// ---- the wire (wire.cpp) ----

// Half-closes the connection and drops what the client still sends, for a bounded time and size.
asio::awaitable<void> drain(beast::tcp_stream& stream);

// Reads the connection's next request into `in`: its header within the header limit, then its body.
// A route's kept answer is taken here, on the I/O thread, before anything of the request is copied:
// then only its method and path are. False when the connection is to close instead: its client left
// or took too long, or it was let go for a newcomer (and then answered: Refusals::let_go), or its
// body's length cannot be told (and then answered 400).
asio::awaitable<bool> read_request(State& st, Connection& conn, beast::flat_buffer& buffer, Incoming& in);

// Writes the answer within the write limit (to a HEAD request its header alone, with the length
// of the body it leaves out), saying whether the connection stays open after it.
asio::awaitable<beast::error_code> write_answer(State& st, beast::tcp_stream& stream, const Incoming& in,
                                                http::Response res);

// Writes a kept answer with the request's id in one gather write, within the write limit.
asio::awaitable<beast::error_code> write_kept(State& st, beast::tcp_stream& stream, const Incoming& in,
                                              http::RequestId id);

// ---- the session (server.cpp) and the acceptor (acceptor.cpp) ----

// A connection's requests one after another, until one of them closes it, its client leaves or
// the server stops.
asio::awaitable<void> session(State& st, std::shared_ptr<Connection> conn);

// Accepts connections until the server stops, each admitted by the crowd's caps to a session of
// its own; then answers busy those the system took meanwhile, and closes the listener.
asio::awaitable<void> accept_loop(State& st, tcp::acceptor& acceptor);

// Makes the event loops' records of `count` sockets at once (kSocketRecords), spread over the I/O
// threads as connections are, and lets them go, so that the connections reuse them. Before the
// first connection is accepted.
void reserve_socket_records(Runtime& runtime, std::size_t count);

}  // namespace server
