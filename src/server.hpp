// The HTTP/1.1 server: the only place that touches sockets.
#pragma once

#include <expected>
#include <string>

#include "config.hpp"
#include "router.hpp"

class Runtime;

namespace server {

// Binds the address, writes the "tallyroom listening" log line and "Tallyroom em http://{}",
// and serves the table until SIGINT; then stops accepting, lets open requests finish, closes
// idle connections and returns once the last connection has closed. Route bodies run on the
// runtime's blocking pool. Fails with the operating system's error text.
std::expected<void, std::string> serve(App& app, Runtime& runtime, const router::Table& table, const SocketAddr& bind);

}  // namespace server
