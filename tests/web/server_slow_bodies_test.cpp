// Bodies that come slowly: one client's trickling bodies on every connection the server keeps
// leave a new client of another address served, their own whole requests still answered; a body
// slower than the floor rate past its grace is answered 408 and its connection closed.
//
// Covers src/web/wire.cpp (read_body's floor), src/web/crowd.cpp and src/web/acceptor.cpp (whose
// place a newcomer takes).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/keeping.hpp"
#include "support/raw_answers.hpp"
#include "support/server_here.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Keeping;
using testsupport::RawConnection;
using testsupport::status_of;

// A login's header announcing a body of `length` bytes, and the body's first bytes.
std::string login_begun(std::size_t length) {
  return fmt::format(
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\n\r\nemail=x&password=",
      length);
}
constexpr std::string_view kFirstBytes = "email=x&password=";
constexpr std::size_t kBegun = kFirstBytes.size();

// A client (127.0.0.2) opens as many connections as a server with room for about 96 keeps, each
// sending a login's header announcing a long body and then the body a kilobyte at a time, four
// times a second (above the floor rate, far from whole): none of its requests is whole, and its
// next connection finds no place (busy 503). A new client from another address is served all the
// same: its /health and a signed-in person's home page are answered 200, each in the place of the
// trickling client's newest connection (answered 503 with Connection: close); and a trickling
// connection whose body then comes whole is answered as any login.
TEST(SlowBodies, OneClientsTricklingBodiesLeaveANewClientServed) {
  Keeping keeping({}, 96);
  testsupport::ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  const testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  constexpr std::size_t kLength = 60000;

  std::deque<std::atomic<bool>> feeding;  // per connection, while the feeder sends to it
  std::vector<std::unique_ptr<RawConnection>> trickling;
  // Each asks to go on before its body (Expect: 100-continue): once told to, the server reads its
  // request, which a newcomer of its own address no longer takes the place of as an idle one's.
  for (std::size_t i = 0; i < kept; ++i) {
    auto c = std::make_unique<RawConnection>(server.port(), "127.0.0.2");
    const std::string head = login_begun(kLength);
    ASSERT_TRUE(c->send(head.substr(0, head.size() - kBegun - 2) + "Expect: 100-continue\r\n\r\n"))
        << "connection " << i;
    const auto go_on = c->read_response();
    ASSERT_EQ(status_of(go_on), 100) << "connection " << i << ": " << go_on.value_or("no answer");
    ASSERT_TRUE(c->send(kFirstBytes)) << "connection " << i;
    trickling.push_back(std::move(c));
    feeding.emplace_back(true);
  }
  std::atomic<bool> stop = false;
  std::jthread feeder([&] {
    const std::string kilobyte(1024, 'a');
    while (!stop) {
      for (std::size_t i = 0; i < trickling.size(); ++i)
        if (feeding[i]) (void)trickling[i]->send(kilobyte);
      std::this_thread::sleep_for(250ms);
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }
  } stopping{stop};

  RawConnection one_more(server.port(), "127.0.0.2");
  ASSERT_TRUE(one_more.send(login_begun(kLength)));
  const auto refused = one_more.read_response();
  EXPECT_EQ(status_of(refused), 503) << "the trickling client's next connection: " << refused.value_or("no answer")
                                     << server.describe();

  RawConnection health(server.port());
  ASSERT_TRUE(health.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto healthy = health.read_response();
  EXPECT_EQ(status_of(healthy), 200) << healthy.value_or("no answer") << server.describe();
  const auto home = testsupport::http_get(server.url(), "/", ana.headers());
  EXPECT_EQ(home.status, 200) << home.body.substr(0, 300);

  // The first trickling connection, which nobody took the place of, comes whole.
  feeding[0] = false;
  ASSERT_TRUE(trickling[0]->send(std::string(kLength - kBegun, 'b')));
  const auto whole = trickling[0]->read_response();
  EXPECT_EQ(status_of(whole), 422) << whole.value_or("no answer").substr(0, 300);

  stop = true;
  feeder.join();
  // The newest trickling connections gave their places to the new client's two.
  for (std::size_t i = kept - 2; i < kept; ++i) {
    const auto answer = trickling[i]->read_response();
    EXPECT_EQ(status_of(answer), 503) << "connection " << i << ": " << answer.value_or("no answer")
                                      << server.describe();
    EXPECT_NE(answer.value_or("").find("Connection: close\r\n"), std::string::npos) << answer.value_or("");
  }
}

// A body slower than the floor rate is answered 408 once its grace has passed, whoever else is
// waiting (nobody here), and its connection closes; the server goes on serving.
TEST(SlowBodies, ABodyBelowTheFloorPastItsGraceIsAnswered408) {
  testsupport::ServerHere server(
      testsupport::ServerHere::Options{.limits = {.body_grace = std::chrono::milliseconds(300), .body_floor = 2048}});
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.send(login_begun(10000)));
  const auto answer = slow.read_response();
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(status_of(answer), 408) << *answer;
  EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("Failed to read the request: the body came too slowly"), std::string::npos) << *answer;
  EXPECT_TRUE(slow.closed_by_peer());

  RawConnection next(server.port());
  ASSERT_TRUE(next.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(status_of(next.read_response()), 200);
}

}  // namespace
