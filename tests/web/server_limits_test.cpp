// The server in this process with short time limits: idle or slow clients cut after theirs; the
// start's bound socket, which names its port and lets nobody in until it is served; and a route
// that throws what no route runner names, answered 500 and logged.
//
// Covers src/web/server.cpp, src/web/wire.cpp and src/web/acceptor.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>

#include <arpa/inet.h>
#include <fcntl.h>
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
#include "base/log.hpp"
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
  auto bound = server::bind(server::SocketAddr{"127.0.0.1", 0, false});
  ASSERT_TRUE(bound) << bound.error();
  const auto addr = server::SocketAddr::parse(bound->address());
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

// A route that throws something other than a std::exception is answered 500 with the fixed
// sentence, and leaves an "internal error" line in its request's span rather than nothing.
TEST(ServerRoutes, WhatARouteThrowsThatIsNoStdExceptionIsAnswered500AndLogged) {
  logging::set_filter(logging::Filter::info());
  ServerHere server([](core::App&) {
    router::Table table;
    table.get("/throws", [](http::Request&) -> http::Response { throw 42; });
    return table;
  });
  testsupport::TempDir dir;
  const auto out = dir.path() / "out";
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  RawConnection c(server.port());
  const bool sent = c.send("GET /throws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto answer = c.read_response();
  auto logged = [&] { return testsupport::read_file(out); };
  const bool seen = testsupport::eventually([&] { return logged().find("not a std::exception") != std::string::npos; },
                                            "the route's error to be logged");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 500 ")) << *answer;
  EXPECT_NE(answer->find("Erro interno. O registro tem o id do pedido."), std::string::npos) << *answer;
  ASSERT_TRUE(seen) << logged();
  const std::string text = logged();
  const std::string line = text.substr(text.rfind('\n', text.find("not a std::exception")) + 1);
  EXPECT_NE(line.find(R"("level":"ERROR","fields":{"message":"internal error","error":"not a std::exception"})"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("spans":[{"request_id":")"), std::string::npos) << line;
}

}  // namespace
