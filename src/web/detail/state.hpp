// What the server's files share (server.cpp: the session and serve; wire.cpp: reading a request
// and writing its answer; acceptor.cpp: accepting connections): a connection, the server's state,
// a request read. Each constant sits beside what it bounds, in the file that uses it. Part of the
// server unit, like detail/refusals.hpp and detail/memory.hpp (when memory goes back). Not for use
// outside the module.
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
#include "runtime/shares.hpp"
#include "web/crowd.hpp"
#include "web/detail/kept.hpp"
#include "web/detail/memory.hpp"
#include "web/detail/refusals.hpp"
#include "web/detail/request_conversion.hpp"

#include "web/server.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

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

struct State {
  State(runtime::Runtime& runtime, const router::Table& table, const Limits& limits, const Crowd::Caps& caps,
        const asio::any_io_executor& acceptor)
      : runtime(runtime),
        table(table),
        limits(limits),
        crowd(caps),
        refusals(table, caps.refusals, acceptor),
        accept_pause(std::make_shared<asio::steady_timer>(acceptor)),
        pages_room(std::max<std::size_t>(1, caps.connections - caps.connections / 4)),
        memory(std::make_shared<Memory>(runtime, acceptor)) {}

  runtime::Runtime& runtime;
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
  // Under the mutex: the routes running on the blocking pool (server.cpp's Underway), each where its
  // client stands and whose it is, and those of each account; past `pages_room` of them, a page
  // takes the place of the one that gives way (runtime/shares.hpp), or finds the server busy.
  shares::Shares pages;
  std::unordered_map<std::string, std::size_t> account_pages{};
  std::size_t pages_room = 1;
  // When memory goes back to the system (memory.hpp): shared with the handlers it posts, which may
  // outlive the state.
  const std::shared_ptr<Memory> memory;
};

// A request read whole, or with its body left unread as too large, and what its answer needs.
// A connection keeps one for all its requests, so that the texts of one take the room of the last.
struct Incoming {
  // Its method and path; the rest (headers, query, body) but for an answer kept whole
  // (whole_answer).
  http::Request req;
  router::Plan plan{};
  unsigned version = 11;
  bool head = false;
  bool keep_alive = true;
  // Its body passed the route's limit and was left unread: the connection closes after the
  // answer, once what the client still sends has been read and dropped for a while (drain).
  bool unread_body = false;
  // The answer from memory, when its route has one (dispatch): no route runs. For an answer kept
  // whole, nothing of the request is read beyond its method and path.
  http::Kept kept;
  // What its log line says (http::observe), written once its answer is, or is not, written.
  http::Observed observed;
  // Its client left while its route ran (it reset the connection): nothing is written to it.
  bool client_left = false;
};

// The status a request's log line gives when its client left before its answer was written (the
// one proxies use for a client that closed its request), whatever its route answered.
inline constexpr int kClientLeft = 499;

// ---- the wire (wire.cpp) ----

// Half-closes the connection and drops what the client still sends, for a bounded time and size.
asio::awaitable<void> drain(beast::tcp_stream& stream);

// Reads the connection's next request into `in`: its header within the header limit, then its body.
// A route's kept answer is taken here, on the I/O thread, before anything of the request is copied:
// then only its method and path are. False when the connection is to close instead: its client left
// or took too long, or it was let go for a newcomer (and then answered: Refusals::let_go), or its
// framing was refused (and then answered 400 or 501, detail/framing.hpp).
asio::awaitable<bool> read_request(State& st, Connection& conn, beast::flat_buffer& buffer, Incoming& in);

// Writes the answer within the write limit (to a HEAD request its header alone, with the length
// of the body it leaves out), saying whether the connection stays open after it, and logs the
// request once written (kClientLeft when the write failed).
asio::awaitable<beast::error_code> write_answer(State& st, beast::tcp_stream& stream, const Incoming& in,
                                                http::Response res);

// Writes a kept answer with the request's id in one gather write, within the write limit, and
// logs the request once written (kClientLeft when the write failed).
asio::awaitable<beast::error_code> write_kept(State& st, beast::tcp_stream& stream, const Incoming& in,
                                              http::RequestId id);

// ---- the session (server.cpp) and the acceptor (acceptor.cpp) ----

// The answer the request's route keeps whole (router::Place::whole), taken once its header has come
// (then only its method and path are read into `in.req`); null when the route keeps none, has none
// now, or the request is of a shape kept answers are not written for. Never blocks; an exception of
// the route's is logged, and it gives none.
http::Kept whole_answer(Incoming& in, std::string_view method, std::string_view path);

// A connection's requests one after another, until one of them closes it, its client leaves or
// the server stops.
asio::awaitable<void> session(State& st, std::shared_ptr<Connection> conn);

// Accepts connections until the server stops, each admitted by the crowd's caps to a session of
// its own; then answers busy those the system took meanwhile, and closes the listener.
asio::awaitable<void> accept_loop(State& st, tcp::acceptor& acceptor);

}  // namespace server
