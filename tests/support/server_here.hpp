// A server in this process, over a TestApp and the table `make` builds on it, for what a test must
// see or hold inside it (the hashing lane, short time limits, a socket it bound): the one serve
// thread of the tests that serve in process. SIGINT sent to this
// process is the server's while it serves.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <future>
#include <optional>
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
  // What it serves, and how: the table `make` builds on the App; how long clients may take, by
  // name (`{.header = 300ms, .body = 300ms, .write = 2s}`; the helper tells itself when it
  // listens, whatever `on_listening` says); and the socket it serves, one the test bound
  // (server::bind) or, when none, a free loopback port.
  struct Options {
    std::function<router::Table(app::App&)> make = http::router;
    server::Limits limits{};
    std::optional<server::Bound> bound{};
  };

  explicit ServerHere(const std::function<router::Table(app::App&)>& make = http::router)
      : ServerHere(Options{.make = make}) {}
  explicit ServerHere(Options options) : table_(options.make(*app_)) {
    std::promise<std::string> listening;
    auto told = listening.get_future();
    server::Limits limits = std::move(options.limits);
    limits.on_listening = [&listening](const std::string& addr) { listening.set_value(addr); };
    serving_ = std::thread([this, limits, bound = std::move(options.bound)]() mutable {
      const server::StopHook stop = [&outbound = app_->outbound] { outbound.cancel(); };
      served_ = bound ? server::serve(*app_.context, stop, table_, std::move(*bound), limits)
                      : server::serve(*app_.context, stop, table_, server::SocketAddr{"127.0.0.1", 0, false}, limits);
      ended_.set_value();
    });
    if (told.wait_for(kWaitLimit) != std::future_status::ready) std::abort();
    address_ = told.get();
    port_ = server::SocketAddr::parse(address_)->port;
  }
  ~ServerHere() {
    if (!has_ended()) interrupt();
    serving_.join();
  }

  app::App& app() { return *app_; }
  std::uint16_t port() const { return port_; }
  // The address the server said it listens at ("127.0.0.1:41234").
  const std::string& address() const { return address_; }
  // What serve returned; once it has (has_ended).
  const std::expected<void, std::string>& served() const { return served_; }
  // Sends SIGINT and waits for the server to return; true when it did within the wait limit.
  bool interrupt() {
    ::kill(::getpid(), SIGINT);
    return ended_future_.wait_for(kWaitLimit) == std::future_status::ready;
  }
  bool has_ended() const { return ended_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  TestApp app_{{}, runtime::Context::With::Runtime};
  router::Table table_;
  std::promise<void> ended_;
  std::shared_future<void> ended_future_ = ended_.get_future().share();
  std::expected<void, std::string> served_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

}  // namespace testsupport
