// Password hashing by turns, whose a request's work is, and the stop, with the server in process:
// a returning person's login beside a flood, made-up session cookies, the owner of a request's
// work before and after its session is found, SIGINT with slow bodies and queued logins.
//
// Covers src/web/server.cpp and src/web/wire.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "support/raw_answers.hpp"
#include "support/server_here.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "top/route_table.hpp"
#include "ui/assets.hpp"
#include "web/crowd.hpp"
#include "web/server.hpp"

namespace {

using testsupport::Answers;
using testsupport::form_body;
using testsupport::http_call;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::RawConnection;
using testsupport::ServerHere;
using testsupport::status_of;

using namespace std::chrono_literals;

const std::string kPassword = "correct horse battery";

// A login post on a connection of its own, from 127.0.0.1 or `from`, with X-Forwarded-For and a
// Cookie header when given; the connection closes after the answer.
std::unique_ptr<RawConnection> post_login(std::uint16_t port, const std::string& email, const std::string& password,
                                          const std::optional<std::string>& forwarded = std::nullopt,
                                          const char* from = nullptr, const std::string& cookie = "") {
  auto c = std::make_unique<RawConnection>(port, from);
  const std::string body = form_body({{"email", email}, {"password", password}});
  std::string request = fmt::format(
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n",
      body.size());
  if (forwarded) request += fmt::format("X-Forwarded-For: {}\r\n", *forwarded);
  if (!cookie.empty()) request += fmt::format("Cookie: {}\r\n", cookie);
  if (!c->send(request + "\r\n" + body)) return nullptr;
  return c;
}

// Two hundred connections from a hundred addresses post junk logins while the hashing lane is
// held: as many wait for it as its room has places (all of them, when it has as many), and the
// rest are told at once that the server is busy (503). A person returning with the device cookie
// of her last login goes ahead of them all: once the lane goes on, hers is among the first checks
// its threads start (their order seen through the lane's test hook), not after the whole flood.
TEST(LoginTurns, AReturningPersonsLoginBesideAFloodFromManyAddressesGoesFirst) {
  ServerHere server;
  ASSERT_TRUE(auth::signup(server.app().accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  auto earlier =
      auth::login(server.app().accounts(), "ana@example.com", kPassword, auth::Caller{.client = "127.0.0.2"});
  ASSERT_TRUE(earlier);
  // Her checks ahead take their turns by her account.
  auto session = auth::session(server.app().store(), earlier->token);
  ASSERT_TRUE(session);
  const std::string earlier_account = session->id;
  testsupport::HeldLane lane(server.app().context.hashing());
  ASSERT_TRUE(lane.held());
  const std::size_t threads = server.app().context.hashing().threads();
  const std::size_t room = server.app().context.hashing_room();

  constexpr int kJunk = 200;
  std::mutex mutex;
  int answered = 0;
  std::vector<int> junk_status(kJunk, 0);
  const auto posted = std::chrono::steady_clock::now();
  const auto junk = testsupport::fill_crowd(kJunk, [&](std::size_t i) {
    const std::string from = fmt::format("127.0.2.{}", i / 2 + 1);
    return post_login(server.port(), fmt::format("junk{}@example.com", i), "not the password", {}, from.c_str());
  });
  ASSERT_EQ(junk.size(), std::size_t{kJunk}) << "the connection that could not send";
  std::vector<std::jthread> readers;
  for (int i = 0; i < kJunk; ++i)
    readers.emplace_back([&, i] {
      const int status = status_of(junk[i]->read_response());
      std::lock_guard lock(mutex);
      junk_status[i] = status;
      ++answered;
    });
  auto answered_now = [&] {
    std::lock_guard lock(mutex);
    return answered;
  };
  ASSERT_TRUE(testsupport::eventually(
      [&] { return server.app().context.hashing().waiting() + answered_now() == kJunk; },
      "every junk login to wait for the lane or be answered",
      [&] {
        return fmt::format("{} waiting, {} answered", server.app().context.hashing().waiting(), answered_now());
      }));
  const std::size_t flood_waiting = server.app().context.hashing().waiting();
  EXPECT_EQ(flood_waiting, std::min<std::size_t>(room, kJunk)) << "the flood waits as long as the room has places";

  auto ana = post_login(server.port(), "ana@example.com", kPassword, std::nullopt, "127.0.0.2",
                        fmt::format("tr_device={}", earlier->device));
  ASSERT_TRUE(ana);
  ASSERT_TRUE(testsupport::eventually([&] { return server.app().context.hashing().waiting() == flood_waiting + 1; },
                                      "her login to wait for its turn"));
  testsupport::LaneSteps steps(server.app().context.hashing());
  lane.release();
  const auto answer = ana->read_response();
  EXPECT_EQ(status_of(answer), 303) << answer.value_or("no answer");
  readers.clear();
  const auto place = steps.place_of(earlier_account);
  ASSERT_TRUE(place) << "her check never started";
  EXPECT_LT(*place, 2 * threads) << "checks started before hers";
  const auto took = std::chrono::steady_clock::now() - posted;
  for (int i = 0; i < kJunk; ++i)
    EXPECT_TRUE(junk_status[i] == 422 || junk_status[i] == 503) << "junk " << i << ": " << junk_status[i];
  // Each login that waited is checked (422), unless its checks took the lane longer than a login
  // waits at the least (ten seconds) before it may be told the server is busy: on a machine that
  // slow, some are let go with the busy answer they are documented to get.
  const auto checked = std::count(junk_status.begin(), junk_status.end(), 422);
  if (took < std::chrono::seconds(10))
    EXPECT_EQ(checked, static_cast<long>(flood_waiting)) << "waiting logins let go within ten seconds";
  else EXPECT_LE(checked, static_cast<long>(flood_waiting));
}

// Logins posted at once from one address, each with a session cookie of its own that resolves to
// no session, while the hashing lane is held: they are the address's own logins, counted against
// its tries (30 in ten minutes; past them 429), not against any account's. None is refused for the
// routes the address runs at once: each of its tries waits for the lane, and is checked once the
// lane goes on.
TEST(LoginTurns, MadeUpSessionCookiesBuyNoTriesOfTheirOwn) {
  ServerHere server;
  testsupport::HeldLane lane(server.app().context.hashing());
  ASSERT_TRUE(lane.held());
  constexpr int kLogins = 40;
  constexpr std::size_t kTries = 30;
  auto logins = testsupport::fill_crowd(kLogins, [&](std::size_t i) {
    return post_login(server.port(), fmt::format("junk{}@example.com", i), "not the password", std::nullopt,
                      "127.0.0.9", fmt::format("tr_session={}", crypto::random_token(32)));
  });
  ASSERT_EQ(logins.size(), std::size_t{kLogins}) << "the connection that could not send";
  Answers answers(logins);
  lanes::Lane& hashing = server.app().context.hashing();
  ASSERT_TRUE(testsupport::eventually(
      [&] { return hashing.waiting() + answers.count() == kLogins; }, "every login to wait for the lane or be answered",
      [&] { return fmt::format("{} waiting, {} answered", hashing.waiting(), answers.count()); }));
  EXPECT_EQ(hashing.waiting(), kTries) << "the address's tries wait for the lane";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i]) {
      EXPECT_EQ(status_of(answers[i]), 429) << *answers[i];
    }
  }
  lane.release();
  for (int i = 0; i < kLogins; ++i) {
    if (answers[i]) continue;
    const auto answer = logins[i]->read_response();
    EXPECT_EQ(status_of(answer), 422) << answer.value_or("no answer");
  }
}

// Work shared between people (transfers, name lookups) is divided by whose it is: until the route
// finds who is signed in, the address the connection comes from, whatever X-Forwarded-For names;
// then the signed-in person.
TEST(ServerOwners, ARequestsWorkIsItsAddressesUntilItsSessionIsFound) {
  ServerHere server([](app::App& app) {
    router::Table table;
    table.get("/owner", [&app](http::Request& req) {
      std::string before = fiber::owner();
      (void)http::current(app, req.headers);
      return http::Response::text(200, before + " " + fiber::owner());
    });
    return table;
  });
  ASSERT_TRUE(auth::signup(server.app().accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  auto token = auth::login(server.app().accounts(), "ana@example.com", kPassword, "local");
  ASSERT_TRUE(token);
  auto session = auth::session(server.app().store(), *token);
  ASSERT_TRUE(session);

  struct Case {
    const char* what;
    std::string from;
    testsupport::HeaderList headers;
    std::string owners;  // before the session is looked for, and after
  };
  const std::vector<Case> cases = {
      {"no header", "", {}, "127.0.0.1 127.0.0.1"},
      {"a forwarded client", "127.0.0.2", {{"X-Forwarded-For", "10.9.8.7"}}, "127.0.0.2 127.0.0.2"},
      {"a new forwarded client", "127.0.0.2", {{"X-Forwarded-For", "10.9.8.6"}}, "127.0.0.2 127.0.0.2"},
      {"signed in",
       "127.0.0.3",
       {{"X-Forwarded-For", "10.9.8.7"}, {"Cookie", fmt::format("{}={}", http::SESSION_COOKIE, *token)}},
       "127.0.0.3 " + fiber::person_key(session->id)},
  };
  for (const auto& c : cases) {
    HttpResponse r = http_call(fmt::format("http://127.0.0.1:{}", server.port()),
                               HttpRequest{.path = "/owner", .headers = c.headers, .from = c.from});
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.error;
    EXPECT_EQ(r.body, c.owners) << c.what;
  }
}

// SIGINT while slow bodies are on their way (each header taken up with 100 Continue) and logins of
// three addresses wait for the hashing lane, which the test holds: the server closes the slow
// bodies' connections without an answer, drops the waiting logins (each answers that the server is
// busy, with the seconds to wait: nothing of the person's is wrong), and returns while the lane is
// still held.
TEST(LoginTurns, SigintWithSlowBodiesAndQueuedLoginsEndsAtOnce) {
  ServerHere server;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(
        c->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 60000\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = c->read_response();
    ASSERT_TRUE(cont && cont->starts_with("HTTP/1.1 100 Continue")) << i;
    ASSERT_TRUE(c->send("email=slow"));
    slow.push_back(std::move(c));
  }
  testsupport::HeldLane lane(server.app().context.hashing());
  ASSERT_TRUE(lane.held());
  std::vector<std::unique_ptr<RawConnection>> logins;
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
    for (int i = 0; i < 2; ++i) {
      logins.push_back(post_login(server.port(), fmt::format("fila{}@example.com", logins.size()), "not the password",
                                  std::nullopt, from));
      ASSERT_TRUE(logins.back());
    }
  ASSERT_TRUE(testsupport::eventually([&] { return server.app().context.hashing().waiting() == logins.size(); },
                                      "every login to wait for the lane"));

  EXPECT_TRUE(server.interrupt()) << "the server returned while the lane was held";
  for (auto& c : slow) {
    EXPECT_EQ(c->read_response(), std::nullopt);
    EXPECT_TRUE(c->closed_by_peer());
  }
  for (auto& c : logins) {
    const auto answer = c->read_response();
    EXPECT_EQ(status_of(answer), 503) << answer.value_or("no answer");
    EXPECT_NE(answer.value_or("").find("retry-after: 5\r\n"), std::string::npos) << answer.value_or("");
    EXPECT_NE(answer.value_or("").find("O servidor está ocupado agora. Tente de novo em alguns segundos."),
              std::string::npos);
  }
  EXPECT_EQ(server.app().context.hashing().waiting(), 0u);
}

}  // namespace
