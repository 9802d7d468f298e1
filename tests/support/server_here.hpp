// A server in this process on a free loopback port, over a TestApp and the table `make` builds
// on it, for what a test must see or hold inside it (the hashing lane). SIGINT sent to this
// process is the server's while it serves.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/support.hpp"
#include "top/route_table.hpp"
#include "web/server.hpp"
#include "web/socket_addr.hpp"

namespace testsupport {

class ServerHere {
 public:
  explicit ServerHere(const std::function<router::Table(App&)>& make = http::router) : table_(make(*app_)) {
    std::promise<std::string> listening;
    auto bound = listening.get_future();
    server::Limits limits;
    limits.on_listening = [&listening](const std::string& addr) { listening.set_value(addr); };
    serving_ = std::thread([this, limits] {
      served_ = server::serve(
          *app_.context, [&outbound = app_->outbound] { outbound.cancel(); }, table_, SocketAddr{"127.0.0.1", 0, false},
          limits);
      ended_.set_value();
    });
    if (bound.wait_for(kWaitLimit) != std::future_status::ready) std::abort();
    port_ = SocketAddr::parse(bound.get())->port;
  }
  ~ServerHere() {
    if (!has_ended()) interrupt();
    serving_.join();
  }

  App& app() { return *app_; }
  std::uint16_t port() const { return port_; }
  // Sends SIGINT and waits for the server to return; true when it did within the wait limit.
  bool interrupt() {
    ::kill(::getpid(), SIGINT);
    return ended_future_.wait_for(kWaitLimit) == std::future_status::ready;
  }
  bool has_ended() const { return ended_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  TestApp app_{{}, Context::With::Runtime};
  router::Table table_;
  std::promise<void> ended_;
  std::shared_future<void> ended_future_ = ended_.get_future().share();
  std::expected<void, std::string> served_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

}  // namespace testsupport
