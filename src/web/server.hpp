// The HTTP/1.1 server: the only place that touches sockets.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "router.hpp"
#include "socket_addr.hpp"

class Context;

namespace server {

// How long a client may take, so that idle or slow clients cannot pile up connections.
struct Limits {
  std::chrono::milliseconds header{30000};  // the whole request header, also between keep-alive requests
  std::chrono::milliseconds body{120000};   // the whole body
  std::chrono::milliseconds write{60000};   // one answer
  // Called with the bound address once connections are accepted and SIGINT is handled.
  std::function<void(const std::string& addr)> on_listening;
  // Called with the bound address before the first connection is accepted.
  std::function<void(const std::string& addr)> on_bound;
};

// Crowds: the server keeps no more connections open than the caps that it sets from the
// descriptor limit and logs at start (Crowd, crowd.hpp); past them, a newcomer takes the place
// of the connection that has waited for or read its request the longest (idle, or sending its
// header or body slowly), or gets a 503 "O servidor está ocupado agora. Tente de novo em alguns
// segundos." with Retry-After. A connection let go once its request had begun to come gets that
// 503 too. Out of descriptors, accepting pauses (100 ms, or until a connection closes) instead of
// trying again at once, and logs each episode of pauses once.
//
// Password hashing takes its turn by the address a connection comes from (auth::login). The
// server runs on `context` (context.hpp), the App's own: its runtime, its hashing lane, its
// lookups.
//
// Binds the address, writes the "tallyroom listening" log line and "Tallyroom em http://{}",
// and serves the table until SIGINT; then stops accepting, closes the connections whose request
// has not come whole, ends the requests to remote servers that route bodies wait on (each with a
// failure), drops the password hashing not yet begun, lets the requests that came finish, and
// returns once the last connection has closed. Route bodies run on fibers of the runtime's
// blocking pool, and their requests to remote servers wait without a thread
// (adapters::Transfers, for as long as it serves). While a route runs, its client's leaving
// ends the route's waits, whatever the client sent before it left. Fails with the operating
// system's error text.
// Requires: a context with a runtime.
std::expected<void, std::string> serve(App& app, Context& context, const router::Table& table, const SocketAddr& bind);
std::expected<void, std::string> serve(App& app, Context& context, const router::Table& table, const SocketAddr& bind,
                                       const Limits& limits);

}  // namespace server
