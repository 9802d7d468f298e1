// People who share a network share the server without refusing each other while it has room:
// accounts behind one /24 or one /48 (through the operator's proxy) loading their agendas at once,
// one account's hanging pages beside her neighbour's, and colleagues logging in at once from one
// address, with the server in a process of its own or in the test's (where the test holds the
// hashing lane).
//
// Covers src/web/server.cpp (the pages under way, capped for an account alone), src/core/auth.cpp
// (the login's turn) and src/runtime/shares.cpp.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "core/auth.hpp"
#include "domain/time.hpp"
#include "runtime/lanes.hpp"
#include "support/account_rows.hpp"
#include "support/held_lane.hpp"
#include "support/raw_answers.hpp"
#include "support/server_here.hpp"
#include "support/stored_rows.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Answers;
using testsupport::Person;
using testsupport::RawConnection;
using testsupport::ServerDb;
using testsupport::ServerProcess;
using testsupport::status_of;

constexpr std::string_view kEmptyCalendar = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";

// A server that believes X-Forwarded-For from the test (its proxy on 127.0.0.1), whose feeds may be
// on this machine and may take their time.
ServerProcess proxied_server() {
  return ServerProcess(testsupport::held_feeds_env({{"TALLYROOM_TRUSTED_PROXIES", "127.0.0.1"}}));
}

// A GET of `path` with the person's cookie, as forwarded by the proxy for `client`.
std::unique_ptr<RawConnection> page_from(std::uint16_t port, const Person& p, const std::string& path,
                                         const std::string& client) {
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: {}\r\nConnection: close\r\n", path, client);
  for (const auto& [name, value] : p.headers()) request += name + ": " + value + "\r\n";
  return testsupport::sending(port, request + "\r\n");
}

// The agenda list of the `n`th week from 2030-01-06: a read of its own.
std::string week_list(int n) {
  using namespace std::chrono;
  const year_month_day day{sys_days{year{2030} / 1 / 6} + days{7 * n}};
  return fmt::format("/calendar?view=list&date={:04}-{:02}-{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

// Fifty accounts behind one network, each with one to five feeds that answer after a second, load
// their agendas at once: every page is answered 200, none told to come back later, as from fifty
// networks.
TEST(ServerShares, AccountsBehindOneNetworkLoadTheirAgendasAtOnce) {
  constexpr std::size_t kAccounts = 50;
  const struct {
    const char* name;
    std::string (*client)(std::size_t);
  } networks[] = {
      {"one /24", [](std::size_t i) { return fmt::format("203.0.113.{}", i + 1); }},
      {"one /48", [](std::size_t i) { return fmt::format("2001:db8:77:{:x}::1", i + 1); }},
  };
  for (const auto& network : networks) {
    SCOPED_TRACE(network.name);
    teststub::StubServer feeds;
    feeds.set_fallback({.status = 200,
                        .headers = {{"Content-Type", "text/calendar"}},
                        .body = std::string(kEmptyCalendar),
                        .delay = 1s});
    ServerProcess server = proxied_server();
    std::vector<Person> office;
    for (std::size_t i = 0; i < kAccounts; ++i) {
      const std::string email = fmt::format("colega{}@example.com", i);
      office.push_back(testsupport::stored_person(server, email));
      for (std::size_t k = 0; k <= i % 5; ++k)
        testsupport::store_feed(server, email, feeds.url(fmt::format("/c{}-{}.ics", i, k)));
    }
    const auto pages = testsupport::fill_crowd(kAccounts, [&](std::size_t i) {
      return page_from(server.port(), office[i], week_list(static_cast<int>(i)), network.client(i));
    });
    ASSERT_EQ(pages.size(), kAccounts) << "the page that could not be sent";
    std::map<int, int> statuses;
    for (const auto& page : pages) ++statuses[status_of(page->read_response())];
    std::string seen;
    for (const auto& [status, count] : statuses) seen += fmt::format(" {}×{}", status, count);
    EXPECT_EQ(statuses[200], static_cast<int>(kAccounts)) << seen;
  }
}

// One account holds sixteen agenda pages (as many as an account may run at once) on feeds that
// never answer, from an address of a /24: her seventeenth is told to come back later (429), while
// her neighbour in the same /24, another person, has every page of hers answered.
TEST(ServerShares, OneAccountsHangingPagesLeaveHerNeighbourAnswered) {
  teststub::StubServer feeds;
  feeds.set_fallback({.status = 200,
                      .headers = {{"Content-Type", "text/calendar"}},
                      .body = std::string(kEmptyCalendar),
                      .held = true});
  teststub::Releasing released{feeds};
  ServerProcess server = proxied_server();
  const Person ana = testsupport::stored_person(server, "ana@example.com");
  for (int k = 0; k < 5; ++k)
    testsupport::store_feed(server, "ana@example.com", feeds.url(fmt::format("/ana{}.ics", k)));
  const Person bia = testsupport::stored_person(server, "bia@example.com");

  std::vector<std::unique_ptr<RawConnection>> hanging;
  for (int week = 0; week < 16; ++week)
    hanging.push_back(page_from(server.port(), ana, week_list(week), "10.77.250.200"));
  ASSERT_TRUE(feeds.wait_for(1)) << "her pages to read her feeds";
  // Her pages under way are counted as each begins: the seventeenth finds sixteen, once they have.
  std::optional<std::string> seventeenth;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        auto again = page_from(server.port(), ana, week_list(16), "10.77.250.200");
        seventeenth = again ? again->read_response() : std::nullopt;
        return status_of(seventeenth) == 429;
      },
      "her seventeenth page to be told to come back later", [&] { return seventeenth.value_or("no answer"); }));

  for (const char* path : {"/", "/settings", "/people", "/search?q=ata", "/actions", "/decisions"}) {
    auto page = page_from(server.port(), bia, path, "10.77.250.201");
    ASSERT_TRUE(page) << path;
    const auto answer = page->read_response();
    EXPECT_EQ(status_of(answer), 200) << path << ": " << answer.value_or("no answer").substr(0, 300);
  }
}

// Fifty colleagues log in at once from one address, each with the device cookie of her last login,
// while the hashing lane is held: every login waits for its turn (none is told to come back later,
// nor that the server is busy), and each signs in once the lane goes on.
TEST(ServerShares, ColleaguesLoggingInAtOnceFromOneAddressAllWaitTheirTurn) {
  constexpr int kColleagues = 50;
  testsupport::ServerHere server;
  std::vector<std::string> cookies;
  for (int i = 0; i < kColleagues; ++i) {
    auto in = auth::signup_signed_in(server.app().accounts(), fmt::format("colega{}@example.com", i), "Colega",
                                     testsupport::kPassword, "UTC", auth::Caller{.client = "127.0.0.9"});
    ASSERT_TRUE(in) << in.error().display();
    cookies.push_back(in->device);
  }
  lanes::Lane& hashing = server.app().context.hashing();
  testsupport::HeldLane held(hashing);
  ASSERT_TRUE(held.held());
  auto logins = testsupport::fill_crowd(kColleagues, [&](std::size_t i) {
    const std::string body = testsupport::form_body(
        {{"email", fmt::format("colega{}@example.com", i)}, {"password", testsupport::kPassword}});
    return testsupport::sending(
        server.port(),
        fmt::format("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: {}\r\nCookie: tr_device={}\r\nConnection: close\r\n\r\n{}",
                    body.size(), cookies[i], body),
        "127.0.0.9");
  });
  ASSERT_EQ(logins.size(), std::size_t{kColleagues}) << "the connection that could not send";
  Answers answers(logins);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return hashing.waiting() + answers.count() == kColleagues; }, "every login to wait or be answered",
      [&] { return fmt::format("{} waiting, {} answered", hashing.waiting(), answers.count()); }));
  EXPECT_EQ(hashing.waiting(), static_cast<std::size_t>(kColleagues)) << "logins answered at once";
  held.release();
  for (int i = 0; i < kColleagues; ++i) {
    const auto answer = answers[i] ? answers[i] : logins[i]->read_response();
    EXPECT_EQ(status_of(answer), 303) << "colleague " << i << ": " << answer.value_or("no answer").substr(0, 200);
  }
}

}  // namespace
