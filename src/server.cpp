#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <malloc.h>
#include <sys/socket.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include "adapters/http.hpp"
#include "fiber.hpp"
#include "log.hpp"
#include "runtime.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 16 * 1024;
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

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the next request; touched only on the connection's I/O thread
};

struct State {
  App& app;
  Runtime& runtime;
  const router::Table& table;
  Limits limits;
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> open;
  // Set under the mutex; read without it between requests.
  std::atomic<bool> stopping = false;
  bool accepting = true;
  // Requests with a large body whose route has not finished. Each such request frees a few
  // megabytes (its body, the sealed copy), which the allocator keeps for reuse (main.cpp tunes it
  // so); when the last one in flight is done, the free pages go back to the system, so a burst of
  // uploads does not leave the process large.
  std::atomic<int> large_bodies = 0;
};

// Hands the allocator's free pages back to the system; on the blocking pool, since it walks the
// whole heap.
void release_memory(State& st) {
  st.runtime.spawn_blocking([] { ::malloc_trim(0); });
}

http::Request to_request(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& h = parser.get();
  http::Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  if (req.path.empty()) req.path = "/";
  for (const auto& field : h) req.headers.add(field.name_string(), field.value());
  return req;
}

http::Response run_route(State& st, http::Request& req) {
  return http::observe(st.app, req, [&](http::Request& r) -> http::Response {
    try {
      return st.table.handle(st.app, r);
    } catch (const std::exception& e) {
      logging::error("tallyroom::http", "internal error", {{"error", std::string(e.what())}}, &r.spans);
      return http::Response::text(500, "Erro interno. O registro tem o id do pedido.");
    }
  });
}

// The answer when the server cannot take the request now (no fiber to be had for its route).
http::Response busy(const http::Request& req) {
  constexpr std::string_view kBusy = "O servidor está ocupado agora. Tente de novo em alguns segundos.";
  http::Response res = req.wants_json() ? http::Response::json(503, fmt::format(R"({{"error":"{}"}})", kBusy))
                                        : http::Response::text(503, std::string(kBusy));
  res.headers.add("retry-after", "5");
  return res;
}

// True when the client has closed its side of the connection or reset it, as a read that does
// not wait sees it. Bytes still to read (a request sent early) leave that unknown: false.
bool client_gone(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Runs the route on a fiber of the blocking pool, which it leaves while it waits on a remote
// server; the coroutine resumes on its own I/O thread with the answer. Meanwhile the connection
// is watched: once its client has gone, the route's waits end (its transfers, its name lookups,
// its waits for another page's read or for a lane), and it answers no one.
asio::awaitable<http::Response> run_route_blocking(State& st, http::Request& req, tcp::socket& socket) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(http::Response)>(
      [&st, &req, &socket](auto handler) {
        auto cancel = std::make_shared<fiber::Cancel>();
        auto watching = std::make_shared<bool>(true);
        socket.async_wait(tcp::socket::wait_read, [&socket, cancel, watching](const beast::error_code& ec) {
          if (ec || !*watching) return;  // the route ended first; the socket may be gone
          if (client_gone(socket.native_handle())) cancel->cancel();
        });
        auto executor = asio::get_associated_executor(handler);
        auto answer = [handler = std::move(handler), executor, &socket, watching](http::Response res) mutable {
          asio::post(executor, [handler = std::move(handler), res = std::move(res), &socket, watching]() mutable {
            // The route has ended, and the watch of its client with it: the only wait on the
            // socket meanwhile.
            *watching = false;
            beast::error_code ignored;
            socket.cancel(ignored);
            std::move(handler)(std::move(res));
          });
        };
        // Shared between the fiber and a refusal to start one; only one of them answers.
        auto reply = std::make_shared<decltype(answer)>(std::move(answer));
        const bool started = st.runtime.spawn_fiber(
            [&st, &req, reply] {
              // Whose work this is: the client, until the route finds who is signed in.
              fiber::set_owner(http::client_key(req.headers));
              http::Response res;
              try {
                res = run_route(st, req);
              } catch (...) {
                res = http::Response::text(500, "Erro interno. O registro tem o id do pedido.");
              }
              (*reply)(std::move(res));
            },
            cancel);
        if (!started) (*reply)(http::observe(st.app, req, [](http::Request& r) { return busy(r); }));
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

asio::awaitable<void> session(State& st, std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto& stream = conn->stream;
  bool unread_body = false;
  for (;;) {
    if (st.stopping.load(std::memory_order_acquire)) break;
    conn->idle = true;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route's own limit is set once the header is known; until then Beast's default (1 MB)
    // must not refuse a Content-Length while the header is read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(st.limits.header);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    conn->idle = false;

    http::Request req = to_request(parser);
    bool head = parser.get().method() == bhttp::verb::head;
    bool keep_alive = parser.get().keep_alive();
    router::Plan plan = st.table.plan(req.method, req.path);

    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > plan.limit) {
        req.body_too_large = true;
        keep_alive = false;  // the unread body makes the connection unusable
        unread_body = true;
      } else {
        auto expect = parser.get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
          stream.expires_after(st.limits.write);
          co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        parser.body_limit(plan.limit);
        stream.expires_after(st.limits.body);
        buffer.reserve(kBodyReadSize);
        co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        buffer.shrink_to_fit();
        if (ec == bhttp::error::body_limit) {
          req.body_too_large = true;
          keep_alive = false;
          unread_body = true;
        } else if (ec) {
          break;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
    }
    const bool large = req.body.size() >= kLargeBody;
    if (large) ++st.large_bodies;

    // Route bodies block (database, providers): they run on the blocking pool. The few that
    // never block answer here, on the connection's own I/O thread.
    http::Response res;
    std::optional<http::Response> quick;
    if (plan.quick && req.body.empty() && !req.body_too_large) quick = (*plan.quick)(st.app, req);
    if (plan.inline_body) {
      res = run_route(st, req);
    } else if (quick) {
      res = http::observe(st.app, req, [&](http::Request&) { return std::move(*quick); });
    } else {
      res = co_await run_route_blocking(st, req, stream.socket());
    }
    if (large) {
      std::string().swap(req.body);
      if (--st.large_bodies == 0) release_memory(st);
    }

    if (st.stopping.load(std::memory_order_acquire)) keep_alive = false;
    unsigned version = parser.get().version();
    stream.expires_after(st.limits.write);
    if (head) {
      bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
      for (const auto& h : res.headers.lines()) out.insert(h.name, h.value);
      out.content_length(res.body.size());
      out.keep_alive(keep_alive);
      bhttp::response_serializer<bhttp::empty_body> sr{out};
      co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
      for (const auto& h : res.headers.lines()) out.insert(h.name, h.value);
      out.body() = std::move(res.body);
      out.keep_alive(keep_alive);
      out.prepare_payload();
      co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keep_alive) break;
  }
  if (unread_body && !ec) {
    co_await drain(stream);
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  stream.close();
}

asio::awaitable<void> accept_loop(State& st, tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    // Each connection lives on one I/O thread's context; nothing of it runs elsewhere.
    tcp::socket socket(st.runtime.next_io());
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open()) break;
      continue;  // a failed accept (too many files, reset) does not stop the server
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(st.mutex);
      if (st.stopping) {
        conn->stream.close();
        continue;
      }
      st.open.insert(conn);
    }
    auto executor = conn->stream.get_executor();
    asio::co_spawn(executor, session(st, conn), [&st, conn](std::exception_ptr) {
      std::lock_guard lock(st.mutex);
      st.open.erase(conn);
      st.changed.notify_all();
    });
  }
  std::lock_guard lock(st.mutex);
  st.accepting = false;
  st.changed.notify_all();
}

}  // namespace

std::expected<void, std::string> serve(App& app, Runtime& runtime, const router::Table& table, const SocketAddr& bind) {
  return serve(app, runtime, table, bind, Limits{});
}

std::expected<void, std::string> serve(App& app, Runtime& runtime, const router::Table& table, const SocketAddr& bind,
                                       const Limits& limits) {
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
  State st{app, runtime, table, limits, {}, {}, {}, false, true};
  // Requests to remote servers from route bodies wait without holding a thread.
  adapters::Transfers transfers(runtime);

  // SIGINT: stop accepting, close idle connections, end the transfers to remote servers that
  // route bodies wait on (each such body answers with its failure), and let the busy connections
  // finish. The handler stays installed, so a second SIGINT has no effect.
  asio::signal_set signals(io, SIGINT);
  signals.async_wait([&](const beast::error_code&, int) {
    transfers.cancel();
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(st.mutex);
      st.stopping = true;
      conns.assign(st.open.begin(), st.open.end());
    }
    asio::post(acceptor.get_executor(), [&acceptor] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
    for (auto& c : conns)
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle) c->stream.cancel();
      });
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

  std::unique_lock lock(st.mutex);
  st.changed.wait(lock, [&] { return !st.accepting && st.open.empty(); });
  return {};
}

}  // namespace server
