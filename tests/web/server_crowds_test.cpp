// Crowds: the connection cap and running out of descriptors, the busy answers of bursts and
// floods, and the memory given back once a crowd has left.
//
// Covers src/web/acceptor.cpp, src/web/crowd.cpp, src/web/refusals.cpp and src/web/memory.cpp.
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
#include "support/keeping.hpp"
#include "support/raw_answers.hpp"
#include "support/server_here.hpp"
#include "support/stored_rows.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "top/route_table.hpp"
#include "ui/assets.hpp"
#include "web/crowd.hpp"
#include "web/server.hpp"

namespace {

using testsupport::Answers;
using testsupport::form_body;
using testsupport::http_get;
using testsupport::http_post_form;
using testsupport::Keeping;
using testsupport::log_fields;
using testsupport::RawConnection;
using testsupport::ServerProcess;
using testsupport::status_of;

using namespace std::chrono_literals;

const std::string kBusy = "O servidor está ocupado agora. Tente de novo em alguns segundos.";

// The number of the server's log lines with this message so far.
std::size_t log_count(const ServerProcess& server, std::string_view message) {
  const std::string quoted = fmt::format(R"("message":"{}")", message);
  const auto lines = server.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(quoted) != l.npos; }));
}

// The sum of the counts of the server's "refused at once" lines so far.
std::uint64_t refused_at_once(const ServerProcess& server) {
  std::uint64_t sum = 0;
  for (const std::string& l : server.lines())
    if (l.find(R"("message":"refused at once")") != std::string::npos)
      sum += nlohmann::json::parse(l).at("fields").value("count", std::uint64_t{0});
  return sum;
}

// The busy answer's parts, for a client that accepts JSON and for a browser.
struct BusyAnswer {
  const char* name;
  const char* accept;
  const char* content_type;
  std::string body;
};
const BusyAnswer kBusyAnswers[] = {
    {"a client that accepts JSON", "application/json", "application/json", R"({"error":")" + kBusy + R"("})"},
    {"a browser", "text/html", "text/html; charset=utf-8", kBusy},
};

void expect_busy_answer(const BusyAnswer& kind, const std::optional<std::string>& answer) {
  ASSERT_TRUE(answer) << kind.name;
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 503")) << kind.name << ": " << *answer;
  EXPECT_NE(answer->find("retry-after: 5\r\n"), std::string::npos) << kind.name << ": " << *answer;
  EXPECT_NE(answer->find(fmt::format("content-type: {}\r\n", kind.content_type)), std::string::npos) << *answer;
  EXPECT_NE(answer->find(kind.body), std::string::npos) << kind.name << ": " << *answer;
}

// True when the server listening on 127.0.0.1:`port` has read every byte its connections were
// sent (no established connection of the server's side has bytes waiting), the server's side of
// each of the `crowd`'s connections among them; and it has seen every client that closed its side
// go (none of its sockets is still in CLOSE_WAIT: a connection its client closed counts among the
// idle ones until the server reads that close). The crowd's connections are found by their own
// ports, not counted: one whose handshake the server has not finished (SYN_RECV, after a burst of
// connections) is in no established state, and other established connections (the people's
// sign-ups, still open) would make up the count. The table is the whole machine's: a socket of
// another test's process bound to another loopback address (127.0.1.x) may have the same port, so
// the address is matched too (127.0.0.1 as the table writes it).
bool server_read_everything(std::uint16_t port, const std::vector<std::unique_ptr<RawConnection>>& crowd) {
  const auto loopback = [](std::uint16_t p) { return fmt::format("0100007F:{:04X}", p); };
  std::set<std::string> unseen;
  for (const auto& c : crowd) unseen.insert(loopback(c->local_port()));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string server_side = loopback(port);
  constexpr std::string_view kEstablished = "01", kCloseWait = "08";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != server_side) continue;
    if (state == kCloseWait) return false;
    if (state != kEstablished) continue;
    if (queues.substr(queues.find(':') + 1) != "00000000") return false;
    unseen.erase(remote);
  }
  return unseen.empty();
}

// A request for one person's agenda on a connection of its own, whose reads of a held feed wait.
std::unique_ptr<RawConnection> agenda_request(std::uint16_t port, const testsupport::Person& p,
                                              const char* accept = "text/html") {
  std::string page =
      fmt::format("GET /calendar?view=list&date=2030-01-06 HTTP/1.1\r\nHost: x\r\nAccept: {}\r\n", accept);
  for (const auto& [name, value] : p.headers()) page += name + ": " + value + "\r\n";
  page += "\r\n";
  auto c = std::make_unique<RawConnection>(port);
  if (!c->send(page)) return nullptr;
  return c;
}

// Every answer of `feed` an empty calendar, held until the feed is released.
void hold_empty_calendars(teststub::StubServer& feed) {
  feed.set_fallback({.status = 200,
                     .headers = {{"Content-Type", "text/calendar"}},
                     .body = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
                     .held = true});
}

// As many people as it takes to hold `connections` connections with their agendas (the server
// runs at most sixteen routes of one session at once), each with a feed of her own on `feed`.
std::vector<testsupport::Person> with_feeds(const ServerProcess& server, const teststub::StubServer& feed,
                                            std::size_t connections) {
  std::vector<testsupport::Person> people;
  for (std::size_t i = 0; i < (connections + 15) / 16; ++i) {
    const std::string email = fmt::format("p{}@example.com", i);
    people.push_back(testsupport::sign_up(server, email));
    testsupport::store_feed(server, email, feed.url(fmt::format("/quieto-{}.ics", i)), "Quieto");
  }
  return people;
}

// A server whose descriptor limit leaves room for about 96 connections: it says so at start. With
// all of them taken by connections that keep their places (as many agenda pages as may run at
// once, whole requests waiting for the reads of feeds that do not answer, and the rest one idle
// connection each from networks of their own), a newcomer from yet another network gets the busy
// 503 with Retry-After (JSON for a client that accepts it, else the error page) and is closed;
// once the feeds answer, the pages are answered and idle, and the next newcomer takes the place of
// one and is served.
TEST(ServerCrowds, PastTheConnectionCapANewcomerGetsTheBusyAnswerAndTheServerGoesOn) {
  teststub::StubServer feed;
  hold_empty_calendars(feed);
  Keeping keeping(testsupport::held_feeds_env(), 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  // The pages that may run at once: three quarters of the connections.
  const std::size_t pages = kept - kept / 4;
  const std::vector<testsupport::Person> people = with_feeds(server, feed, pages);

  const auto busy = testsupport::fill_crowd(
      pages, [&](std::size_t i) { return agenda_request(server.port(), people[i % people.size()]); });
  ASSERT_EQ(busy.size(), pages) << "the connection that could not send";
  teststub::Releasing released{feed};
  ASSERT_TRUE(feed.wait_for(people.size())) << "each agenda to read its feed";
  ASSERT_TRUE(testsupport::eventually([&] { return server_read_everything(server.port(), busy); },
                                      "the server to have read every page's request"));
  // The rest, one idle connection each from a /16 of its own: each its network's only one.
  const auto idle = testsupport::fill_crowd(kept - pages, [&](std::size_t i) -> std::unique_ptr<RawConnection> {
    const std::string from = fmt::format("127.{}.0.1", i + 1);
    auto conn = std::make_unique<RawConnection>(server.port(), from.c_str());
    return conn->connected() ? std::move(conn) : nullptr;
  });
  ASSERT_EQ(idle.size(), kept - pages) << "the connection that could not open";
  ASSERT_TRUE(testsupport::eventually([&] { return server_read_everything(server.port(), busy); },
                                      "the server to have taken every connection"));

  for (const auto& kind : kBusyAnswers) {
    RawConnection late(server.port(), "127.200.0.1");
    ASSERT_TRUE(late.send(fmt::format("GET /health HTTP/1.1\r\nHost: x\r\nAccept: {}\r\n\r\n", kind.accept)));
    auto got = late.read_response();
    expect_busy_answer(kind, got);
    if (!got || !got->starts_with("HTTP/1.1 503")) ADD_FAILURE() << server.describe();
    EXPECT_TRUE(late.closed_by_peer()) << kind.name;
  }
  // At the cap the server still had descriptors to take the newcomers with.
  EXPECT_EQ(log_count(server, "accepting paused"), 0u) << server.describe();

  feed.release();
  for (auto& c : busy) {
    auto answer = c->read_response();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }
  RawConnection next(server.port());
  ASSERT_TRUE(next.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto health = next.read_response();
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->starts_with("HTTP/1.1 200")) << *health;
}

// One person opens her agenda on as many connections as the server keeps, all waiting for a feed
// that does not answer: sixteen of her requests run, and the others are told at once to wait a
// little (429 with Retry-After, JSON for a client that accepts it), so another person's home page
// and the health check are answered meanwhile.
TEST(ServerCrowds, OneSessionsFloodOfWaitingRequestsLeavesAnotherPersonsPageAnswered) {
  teststub::StubServer feed;
  hold_empty_calendars(feed);
  Keeping keeping(testsupport::held_feeds_env(), 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  testsupport::Person bia = testsupport::sign_up(server, "bia@example.com");
  testsupport::store_feed(server, "ana@example.com", feed.url("/quieto.ics"), "Quieto");

  auto flood = testsupport::fill_crowd(kept, [&](std::size_t i) {
    return agenda_request(server.port(), ana, i % 2 ? "application/json" : "text/html");
  });
  ASSERT_EQ(flood.size(), kept) << "the connection that could not send";
  teststub::Releasing released{feed};
  ASSERT_TRUE(feed.wait_for(1)) << "the agenda to read the feed";
  // Those told to wait answer at once; hers that run wait for the feed.
  Answers answers(flood);
  ASSERT_TRUE(testsupport::eventually([&] { return answers.count() >= kept - 16; },
                                      "all but 16 of her requests to be told to wait",
                                      [&] { return fmt::format("{} told", answers.count()); }));
  const std::string sentence = "Muitas tentativas. Espere um pouco e tente de novo.";
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    if (!answers[i]) {
      waiting.push_back(i);
      continue;
    }
    const std::string& answer = *answers[i];
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429")) << answer;
    EXPECT_NE(answer.find("retry-after: 5\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(i % 2 ? R"({"error":")" + sentence + R"("})" : sentence), std::string::npos) << answer;
  }
  EXPECT_EQ(waiting.size(), 16u) << "her requests that run at once";

  for (const char* path : {"/", "/health"}) {
    auto r = testsupport::http_get(server.url(), path, bia.headers());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  feed.release();
  for (std::size_t i : waiting) {
    auto answer = flood[i]->read_response();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }
}

// More sessions of one person (made beside her first) than her routes may run at once open her
// agenda on every connection the server keeps, all waiting for a feed that does not answer:
// sixteen of her routes run, whichever session they come from, and the rest are told at once to
// wait (429), their connections idle. So another person is answered her login page and her login
// meanwhile.
TEST(ServerCrowds, ACrowdOfOneAccountsSessionsLeavesAnotherPersonsLoginAnswered) {
  teststub::StubServer feed;
  hold_empty_calendars(feed);
  Keeping keeping(testsupport::held_feeds_env(), 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  const testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  (void)testsupport::sign_up(server, "bia@example.com");
  testsupport::store_feed(server, "ana@example.com", feed.url("/quieto.ics"), "Quieto");
  constexpr std::size_t kSessions = 40;
  std::vector<testsupport::Person> sessions = {ana};
  {
    testsupport::ServerDb db(server);
    while (sessions.size() < kSessions) {
      const testsupport::Person more{crypto::random_token(32), ana.csrf};
      db.run(
          "INSERT INTO auth_sessions (token_hash, user_id, csrf, created_at, expires_at) "
          "SELECT ?1, user_id, csrf, created_at, expires_at FROM auth_sessions WHERE token_hash = ?2",
          {crypto::sha256_hex(more.token), crypto::sha256_hex(ana.token)});
      sessions.push_back(more);
    }
  }

  auto crowd = testsupport::fill_crowd(
      kept, [&](std::size_t i) { return agenda_request(server.port(), sessions[i % kSessions]); });
  ASSERT_EQ(crowd.size(), kept) << "the connection that could not send";
  teststub::Releasing released{feed};
  ASSERT_TRUE(feed.wait_for(1)) << "the agenda to read the feed";
  Answers answers(crowd);
  ASSERT_TRUE(testsupport::eventually([&] { return answers.count() >= kept - 16; },
                                      "all but 16 of the crowd to be told",
                                      [&] { return fmt::format("{} told", answers.count()); }));
  std::size_t running = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) {
      ++running;
    } else {
      EXPECT_TRUE(answers[i]->starts_with("HTTP/1.1 429")) << *answers[i];
    }
  }
  EXPECT_EQ(running, 16u) << "her requests that run at once";

  auto page = testsupport::http_get(server.url(), "/login");
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
  auto login = testsupport::http_post_form(
      server.url(), "/login", form_body({{"email", "bia@example.com"}, {"password", "correct horse battery"}}));
  EXPECT_EQ(login.status, 303) << login.body.substr(0, 300);
}

// Two hundred connections from a hundred addresses post twenty junk logins each at once to a
// server that keeps about 96 connections: a share of them wait for the hashing lane and the rest are
// told at once that the server is busy, so no connection is held for long and a person's pages
// are answered meanwhile, while the flood is still under way (how long its hashes take to drain,
// which grows with the machine's load, is no part of it: the test leaves once the pages are
// answered).
TEST(ServerCrowds, JunkLoginsFromManyAddressesLeaveABystandersPagesAnswered) {
  Keeping keeping({}, 96);
  ServerProcess& server = keeping.server();
  ASSERT_GE(keeping.kept(), 90u) << server.describe();
  testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  // Each post is for an e-mail of its own and names a client of its own in X-Forwarded-For, which
  // the server does not believe.
  constexpr int kConnections = 200;
  constexpr int kPosts = 20;
  const auto flood = testsupport::fill_crowd(kConnections, [&](std::size_t c) {
    const std::string from = fmt::format("127.0.5.{}", c / 2 + 1);
    std::string posts;
    for (std::size_t i = 0; i < kPosts; ++i) {
      const std::size_t n = c * kPosts + i;
      const std::string body = form_body({{"email", fmt::format("junk{}@example.com", n)}, {"password", "not it"}});
      posts += fmt::format(
          "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "X-Forwarded-For: 10.66.{}.{}\r\nContent-Length: {}\r\n\r\n{}",
          n / 250, n % 250, body.size(), body);
    }
    return testsupport::sending(server.port(), posts, from.c_str());
  });
  ASSERT_EQ(flood.size(), std::size_t{kConnections}) << "the connection that could not send";
  std::atomic<int> answered = 0;
  std::atomic<bool> reading = true;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 10; ++t)
    readers.emplace_back([&, t] {
      for (int c = t; c < kConnections; c += 10)
        for (int i = 0; i < kPosts && reading;) {
          if (flood[c]->read_response(std::chrono::milliseconds(200))) {
            ++answered;
            ++i;
          } else if (flood[c]->ended()) {
            break;
          }
        }
    });
  ASSERT_TRUE(testsupport::eventually([&] { return answered >= 100; }, "the flood to be under way",
                                      [&] { return fmt::format("{} answered", answered.load()); }));
  for (const char* path : {"/", "/health", "/"}) {
    auto r = testsupport::http_get(server.url(), path, ana.headers());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  // The flood goes on after them: they did not wait for it to drain.
  const int by_then = answered;
  EXPECT_TRUE(testsupport::eventually([&] { return answered > by_then; }, "the flood to go on after the pages"));
  reading = false;
}

// Six people's agendas wait for feeds that do not answer on all but six of the (about 96)
// connections the server keeps, and a burst of 300 connections from eight addresses comes, each sending its request at
// once: newcomers take the places of those before them that are let go for them (perhaps before
// their session began to read), or find no place. Whoever it is, every request that came gets an
// answer: 200, the busy 503, or 429 for an address with too many at once; none is closed without
// a word. The busy answers written as bytes, with no request id, are counted in the log.
TEST(ServerCrowds, ABurstPastTheCapsWhoseRequestsHaveAllArrivedIsAnsweredWhole) {
  teststub::StubServer feed;
  hold_empty_calendars(feed);
  Keeping keeping(testsupport::held_feeds_env(), 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  const std::vector<testsupport::Person> people = with_feeds(server, feed, kept - 6);
  const auto waiting = testsupport::fill_crowd(
      kept - 6, [&](std::size_t i) { return agenda_request(server.port(), people[i % people.size()]); });
  ASSERT_EQ(waiting.size(), kept - 6) << "the connection that could not send";
  teststub::Releasing released{feed};
  ASSERT_TRUE(feed.wait_for(people.size())) << "each agenda to read its feed";

  constexpr int kBurst = 300;
  const auto burst = testsupport::fill_crowd(kBurst, [&](std::size_t i) {
    const std::string from = fmt::format("127.0.4.{}", i % 8 + 1);
    return testsupport::sending(server.port(), "GET /login HTTP/1.1\r\nHost: x\r\n\r\n", from.c_str());
  });
  ASSERT_EQ(burst.size(), std::size_t{kBurst}) << "the connection that could not send";
  std::map<int, int> statuses;
  std::uint64_t as_bytes = 0;  // busy answers written as bytes, with no request id
  std::vector<std::jthread> readers;
  std::mutex mutex;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      for (int i = t; i < kBurst; i += 8) {
        const auto answer = burst[i]->read_response();
        std::lock_guard lock(mutex);
        ++statuses[status_of(answer)];
        if (answer && answer->find("x-request-id:") == std::string::npos) ++as_bytes;
      }
    });
  readers.clear();
  EXPECT_GT(statuses[200], 0);
  // The agendas that waited are answered once their feeds are: those let go for the burst's
  // newcomers before their sessions began to read were given the busy answer as bytes too.
  feed.release();
  for (const auto& c : waiting) {
    const auto answer = c->read_response();
    ++statuses[status_of(answer)];
    if (answer && answer->find("x-request-id:") == std::string::npos) ++as_bytes;
  }
  std::string seen;
  for (const auto& [status, count] : statuses) seen += fmt::format(" {}×{}", status, count);
  for (const auto& [status, count] : statuses)
    EXPECT_TRUE(status == 200 || status == 503 || status == 429) << count << " answered " << status << ":" << seen;
  // Those no request line logs are counted in the log's "refused at once" lines.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return refused_at_once(server) == as_bytes; }, "the log to count every busy answer written as bytes",
      [&] { return fmt::format("{} counted, {} written as bytes:{}", refused_at_once(server), as_bytes, seen); }));
}

// A burst of 300 connections more than the (about 96) the server keeps, each of which sends its
// whole GET /health only once the server has dealt with every connection, past the time a refusal
// waits for its request (as one program with thousands of connections at once sends them). Each
// newcomer took the place of one that had sent nothing, and every request gets an answer: 200 for
// those the server keeps, and for those let go the busy 503, written as bytes (no request id):
// none is closed without a byte. Those busy answers, which no request line logs, are counted in
// the log's "refused at once" lines, to the last.
TEST(ServerCrowds, ABurstWhoseRequestsComeLateIsAnsweredWholeAndItsRefusalsCounted) {
  constexpr std::size_t kPast = 300;
  Keeping keeping({}, 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  const auto burst = testsupport::fill_crowd(kept + kPast, [&](std::size_t) -> std::unique_ptr<RawConnection> {
    auto conn = std::make_unique<RawConnection>(server.port());
    return conn->connected() ? std::move(conn) : nullptr;
  });
  ASSERT_EQ(burst.size(), kept + kPast) << "the connection that could not open";
  ASSERT_TRUE(testsupport::eventually([&] { return refused_at_once(server) >= kPast; },
                                      "every connection let go to be answered", [&] { return server.describe(); }));
  // One the server has closed may refuse the bytes: its answer is there to read all the same.
  for (const auto& conn : burst) (void)conn->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::map<int, std::size_t> statuses;
  std::uint64_t as_bytes = 0;
  for (const auto& conn : burst) {
    const auto answer = conn->read_response();
    ++statuses[status_of(answer)];
    if (answer && answer->find("x-request-id:") == std::string::npos) ++as_bytes;
  }
  std::string seen;
  for (const auto& [status, count] : statuses) seen += fmt::format(" {}×{}", status, count);
  EXPECT_EQ(statuses[0], 0u) << "closed without a byte:" << seen;
  EXPECT_EQ(statuses[200], kept) << seen;
  EXPECT_EQ(statuses[503], kPast) << seen;
  EXPECT_EQ(as_bytes, kPast) << seen;
  EXPECT_EQ(refused_at_once(server), kPast);
}

// Logins whose header came (taken up with 100 Continue) and whose bodies come slowly hold every
// connection the server may keep, all from one address. A newcomer from that same address takes
// no one's place (its own network is the heaviest, and none of its connections is idle): it gets
// the busy 503 (JSON for a client that accepts it, else the error page), and each slow login is
// answered once its body has come whole (or, past its grace below the floor rate, with 408).
TEST(ServerCrowds, SlowBodiesOfOneAddressKeepTheirPlacesFromItsOwnNewcomers) {
  Keeping keeping({}, 96);
  ServerProcess& server = keeping.server();
  ASSERT_GE(keeping.kept(), 90u) << server.describe();
  constexpr std::size_t kLength = 60000;
  const std::string begun = "email=x";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i < keeping.kept(); ++i) {
    auto c = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(c->send(fmt::format(
        "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: {}\r\n"
        "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
        kBusyAnswers[i % 2].accept, kLength)));
    auto cont = c->read_response();
    ASSERT_TRUE(cont && cont->starts_with("HTTP/1.1 100 Continue")) << "connection " << i;
    ASSERT_TRUE(c->send(begun));
    slow.push_back(std::move(c));
  }
  for (const auto& kind : kBusyAnswers) {
    SCOPED_TRACE(kind.name);
    RawConnection newcomer(server.port());
    ASSERT_TRUE(newcomer.send(fmt::format("GET /health HTTP/1.1\r\nHost: x\r\nAccept: {}\r\n\r\n", kind.accept)));
    expect_busy_answer(kind, newcomer.read_response());
    EXPECT_TRUE(newcomer.closed_by_peer());
  }
  // The first slow login, whose place no newcomer took, is answered once its body is whole.
  ASSERT_TRUE(slow.front()->send("&password=" + std::string(kLength - begun.size() - 10, 'a')));
  const auto answer = slow.front()->read_response();
  ASSERT_TRUE(answer) << server.describe();
  EXPECT_NE(status_of(answer), 503) << *answer;
}

// The server runs out of descriptors (its limit lowered under it) while clients keep coming:
// accepting pauses and says so, the connections already open are still served meanwhile, and
// each connection that closes lets one more in; all of it is one episode, logged once. Once
// accepting has gone a while without running out, the next connection accepted ends the episode
// with its count: a few failed accepts, not a spin (at most one per 50 ms paused and two for
// each connection that closed meanwhile, whose close may cut short the pause after the one it
// ended, and two besides). At least the one that began it: after a close lets a newcomer in,
// accepting runs out again at once only when its next try comes before the next close, which a
// busy machine may well reverse.
TEST(ServerCrowds, OutOfDescriptorsAcceptingPausesInsteadOfSpinning) {
  ServerProcess server;
  // Connections served once and kept open: the first is still served while accepting pauses,
  // and three others close later, each letting a newcomer in.
  std::vector<std::unique_ptr<RawConnection>> served;
  for (int i = 0; i < 4; ++i) {
    served.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(served.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(served.back()->read_response()) << i;
  }
  RawConnection& open = *served.front();

  // Room for two descriptors more: the limit just above the second free number (a limit below
  // a descriptor already open leaves it open).
  std::set<int> held;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", server.pid())))
    held.insert(std::stoi(entry.path().filename().string()));
  int room = 0;
  int number = 0;
  for (; room < 2; ++number)
    if (!held.contains(number)) ++room;
  rlimit limit{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(number);
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // Eight newcomers, each with its request: two are taken, the others wait to be accepted.
  constexpr int kCrowd = 8;
  auto crowd = testsupport::fill_crowd(kCrowd, [&](std::size_t) {
    return testsupport::sending(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  ASSERT_EQ(crowd.size(), std::size_t{kCrowd}) << "the connection that could not send";
  const nlohmann::json paused = log_fields(server, "accepting paused");
  ASSERT_TRUE(paused.is_object()) << server.describe();
  EXPECT_EQ(paused.at("error"), "Too many open files");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(crowd[i]->read_response()) << "newcomer " << i;

  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(open.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = open.read_response();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }

  // Three connections close one after another: each lets the next newcomer in, and accepting is
  // out of descriptors again at once.
  constexpr int kClosed = 3;
  for (int i = 0; i < kClosed; ++i) {
    served[1 + i].reset();
    auto answer = crowd[2 + i]->read_response();
    ASSERT_TRUE(answer) << "newcomer " << 2 + i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }
  EXPECT_EQ(log_count(server, "accepting paused"), 1u) << server.describe();

  crowd.clear();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        RawConnection probe(server.port());
        return probe.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n") && probe.read_response() &&
               log_count(server, "accepting again") > 0;
      },
      "the episode to end", [&] { return server.describe(); }));
  const nlohmann::json again = log_fields(server, "accepting again");
  ASSERT_TRUE(again.is_object()) << server.describe();
  const auto failed = again.at("failed_accepts").get<std::int64_t>();
  const auto paused_ms = again.at("paused_ms").get<std::int64_t>();
  EXPECT_GE(failed, 1) << server.describe();
  EXPECT_LE(failed, 2 + 2 * kClosed + paused_ms / 50) << "paused for " << paused_ms << " ms";
  EXPECT_EQ(log_count(server, "accepting paused"), 1u);
  EXPECT_EQ(log_count(server, "accepting again"), 1u);
}

// `n` connections to the server that send nothing, as many as could connect.
auto idle_crowd(ServerProcess& server, std::size_t n) {
  return testsupport::fill_crowd(n, [&](std::size_t) {
    auto c = std::make_unique<RawConnection>(server.port());
    return c->connected() ? std::move(c) : std::unique_ptr<RawConnection>{};
  });
}

// A crowd of connections that send nothing comes and goes. The server gives its free memory back
// in the first quiet second while the crowd is there, and again once the crowd has left: what the
// connections held is freed only as they close, after that first time, and would otherwise stay
// with the process.
TEST(ServerCrowds, WhatACrowdHeldIsGivenBackOnceItHasLeft) {
  ServerProcess server;
  constexpr std::size_t kCrowd = 100;
  auto crowd = idle_crowd(server, kCrowd);
  ASSERT_EQ(crowd.size(), kCrowd) << "the connection that could not connect";
  ASSERT_TRUE(testsupport::eventually([&] { return log_count(server, "memory given back") >= 1; },
                                      "memory given back while the crowd waits", [&] { return server.describe(); }));
  ASSERT_EQ(log_count(server, "memory given back"), 1u) << server.describe();

  crowd.clear();
  ASSERT_TRUE(testsupport::eventually([&] { return log_count(server, "memory given back") >= 2; },
                                      "memory given back after the crowd left", [&] { return server.describe(); }));
}

// The same crowd comes and goes while another client keeps asking for a page, one request after
// another, and never stops: the server gives its free memory back while the crowd is there, and
// again once the crowd has left, while the other client's requests go on (a server that waited
// for a second with no request would never give it back).
TEST(ServerCrowds, WhatACrowdHeldIsGivenBackWhileOthersKeepWorking) {
  ServerProcess server;
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> answered = 0;
  std::atomic<bool> left_off = false;  // the other client's requests stopped before the test ended
  std::jthread other([&] {
    RawConnection c(server.port());
    while (!stop && c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n") && c.read_response()) ++answered;
    left_off = !stop;
  });
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }
  } stopping{stop};
  ASSERT_TRUE(testsupport::eventually([&] { return answered > 0; }, "the other client to be answered"));
  constexpr std::size_t kCrowd = 100;
  auto crowd = idle_crowd(server, kCrowd);
  ASSERT_EQ(crowd.size(), kCrowd) << "the connection that could not connect";
  ASSERT_TRUE(testsupport::eventually([&] { return log_count(server, "memory given back") >= 1; },
                                      "memory given back while the crowd waits", [&] { return server.describe(); }));

  const std::size_t before = log_count(server, "memory given back");
  const std::uint64_t asked_before = answered;
  crowd.clear();
  ASSERT_TRUE(testsupport::eventually([&] { return log_count(server, "memory given back") > before; },
                                      "memory given back after the crowd left", [&] { return server.describe(); }));
  EXPECT_GT(answered.load(), asked_before) << "the other client was answered meanwhile";
  EXPECT_FALSE(left_off) << "the other client was answered no more";
}

}  // namespace
