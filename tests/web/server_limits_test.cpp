// The server in this process with short time limits: idle or slow clients cut after theirs; and
// the start's bound socket, which names its port and lets nobody in until it is served.
//
// Covers src/web/server.cpp, src/web/wire.cpp and src/web/acceptor.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/auth.hpp"
#include "routes/helpers.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "support/held_lane.hpp"
#include "support/server_here.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "top/route_table.hpp"
#include "ui/assets.hpp"
#include "web/crowd.hpp"
#include "web/server.hpp"

namespace {

using testsupport::RawConnection;
using testsupport::ServerHere;

TEST(ServerLimits, IdleOrSlowClientsAreDisconnected) {
  using namespace std::chrono_literals;
  ServerHere server(ServerHere::Options{.limits = {.header = 300ms, .body = 300ms, .write = 2000ms}});
  const std::uint16_t port = server.port();

  RawConnection silent(port);
  RawConnection partial_header(port);
  ASSERT_TRUE(partial_header.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  RawConnection idle(port);
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  RawConnection stalled_body(port);
  ASSERT_TRUE(stalled_body.send(
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nemail=a"));

  for (RawConnection* c : {&silent, &partial_header, &idle, &stalled_body})
    EXPECT_TRUE(c->closed_by_peer()) << "cut after its time limit";

  ASSERT_TRUE(server.interrupt());
  EXPECT_TRUE(server.served().has_value());
}

// The start binds before it makes the App: the bound address names the port that port 0 got,
// nobody is let in until the server listens on it, and then it serves there.
TEST(ServerBind, ABoundSocketNamesItsPortAndLetsNobodyInUntilServed) {
  auto bound = server::bind(SocketAddr{"127.0.0.1", 0, false});
  ASSERT_TRUE(bound) << bound.error();
  const auto addr = SocketAddr::parse(bound->address());
  ASSERT_TRUE(addr && addr->port != 0) << bound->address();
  EXPECT_FALSE(testsupport::loopback_accepts(addr->port)) << "bound, not listening yet";

  ServerHere server(ServerHere::Options{.bound = std::move(*bound)});
  EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(addr->port));
  RawConnection health(addr->port);
  ASSERT_TRUE(health.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto answer = health.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << *answer;

  ASSERT_TRUE(server.interrupt());
  EXPECT_TRUE(server.served().has_value()) << server.served().error();
}

}  // namespace
