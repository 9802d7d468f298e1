// The server in this process with short time limits: idle or slow clients cut after theirs; the
// start's bound socket, which names its port and lets nobody in until it is served; a route that
// throws what no route runner names, answered 500 and logged; and each route run where it declares,
// an answer from memory that throws logged and the route run on the pool.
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

// The process's standard output, where the server writes its log lines, sent to a file of its own
// until restored (or the end of the test), and what reached it.
class LogFile {
 public:
  LogFile() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~LogFile() { restore(); }
  LogFile(const LogFile&) = delete;
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const { return testsupport::read_file(path()); }

 private:
  std::filesystem::path path() const { return dir_.path() / "out"; }
  testsupport::TempDir dir_;
  int saved_ = -1;
};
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
  ServerHere server([](app::App&) {
    router::Table table;
    table.get("/throws", [](http::Request&) -> http::Response { throw 42; });
    return table;
  });
  LogFile log;
  RawConnection c(server.port());
  const bool sent = c.send("GET /throws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto answer = c.read_response();
  auto logged = [&] { return log.text(); };
  const bool seen = testsupport::eventually([&] { return logged().find("not a std::exception") != std::string::npos; },
                                            "the route's error to be logged");
  log.restore();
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

// Each route runs where its row declares (router::Place): on the pool, on the connection's own
// thread, from memory when memory has the answer and else on the pool, kept whole. An answer from
// memory that throws is logged, and the route runs on the pool as before.
TEST(ServerRoutes, EachRouteRunsWhereItDeclaresAndWhatMemoryThrowsIsLogged) {
  logging::set_filter(logging::Filter::info());
  std::atomic<bool> kept_now = true;
  ServerHere server([&](app::App&) {
    router::Table table;
    auto where = [](std::string name) {
      return [name](http::Request&) {
        return http::Response::text(200, name + (fiber::on_fiber() ? " on the pool" : " on its thread"));
      };
    };
    table.get("/pool", where("pool"));
    table.get("/here", where("here")).place = router::Place{router::Runs::IoThread};
    table.get("/memory", where("memory"), {"ask"}, [](const http::Request& req) -> http::Kept {
      const std::string ask = req.q("ask").value_or("");
      if (ask == "throw") throw std::runtime_error("no memory today");
      if (ask != "kept") return nullptr;
      return std::make_shared<const http::Response>(http::Response::text(200, "memory from memory"));
    });
    const http::Kept whole = std::make_shared<const http::Response>(http::Response::text(200, "kept whole"));
    table.get_kept(
        "/kept", [&kept_now, whole] { return kept_now ? whole : nullptr; }, where("kept"));
    return table;
  });
  LogFile log;
  struct Case {
    const char* target;
    const char* answered;
  } cases[] = {
      {"/pool", "pool on the pool"},
      {"/here", "here on its thread"},
      {"/memory?ask=kept", "memory from memory"},
      {"/memory?ask=none", "memory on the pool"},
      {"/memory?ask=throw", "memory on the pool"},
      {"/kept", "kept whole"},
      {"/kept?no=1", "kept whole"},
  };
  std::vector<std::string> answers;
  for (const Case& c : cases) {
    RawConnection conn(server.port());
    (void)conn.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", c.target));
    answers.push_back(conn.read_response().value_or("no answer"));
  }
  kept_now = false;
  RawConnection unkept(server.port());
  (void)unkept.send("GET /kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string unkept_answer = unkept.read_response().value_or("no answer");
  auto logged = [&] { return log.text(); };
  const bool seen = testsupport::eventually([&] { return logged().find("no memory today") != std::string::npos; },
                                            "what memory threw to be logged");
  log.restore();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 200 ")) << cases[i].target << ": " << answers[i];
    EXPECT_TRUE(answers[i].ends_with(std::string("\r\n\r\n") + cases[i].answered))
        << cases[i].target << ": " << answers[i];
  }
  EXPECT_TRUE(unkept_answer.ends_with("\r\n\r\nkept on the pool")) << unkept_answer;
  ASSERT_TRUE(seen) << logged();
  const std::string text = logged();
  const std::string line = text.substr(text.rfind('\n', text.find("no memory today")) + 1);
  EXPECT_NE(line.find(R"("level":"ERROR")"), std::string::npos) << line;
  EXPECT_NE(line.find("an answer from memory failed"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("path":"/memory")"), std::string::npos) << line;
}

}  // namespace
