// Other people's pages while some accounts wait on remote servers that never answer, and while
// many clients log in, against a running server: feeds read by the agenda (src/calendars/agenda.cpp),
// the add form's check of a feed (src/calendars/add.cpp), the login on its hashing lane
// (src/core/auth.cpp), SIGINT with route bodies still waiting on a remote server or on a name lookup,
// and a request whose client has gone (src/web/server.cpp), in a server of its own or in the test's
// process (where the test holds the hashing lane). And one person's calendars against
// what others hold of the server's (src/runtime/lookups.cpp, src/outbound/http.cpp): names that
// never answer, names that answer late, more feeds than may be read at once in a page's time,
// answers that announce much and stall.
//
// Covers src/outbound/outbound.cpp: route bodies reach remote servers through the App's outbound
// part, its client waiting on its transfers. Crowds of accounts beside a bystander are in
// crowds_of_accounts_test.cpp.
#include <cctz/civil_time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "core/auth.hpp"
#include "domain/time.hpp"
#include "outbound/http.hpp"
#include "runtime/lanes.hpp"
#include "support/held_lane.hpp"
#include "support/name_server.hpp"
#include "support/server_here.hpp"
#include "support/stored_rows.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/text.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::feed_server_env;
using testsupport::has;
using testsupport::HeaderList;
using testsupport::held_feeds_env;
using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::ServerDb;
using testsupport::ServerProcess;
using testsupport::stored_person;

constexpr std::string_view kFeed =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e1\r\nDTSTART:20300107T130000Z\r\nDTEND:20300107T140000Z\r\n"
    "SUMMARY:Ensaio do coral\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
constexpr std::string_view kNotRead = "ainda não foi lido";

// A feed that takes the request and never answers, until the test ends.
teststub::Answer silent() {
  return {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kFeed), .held = true};
}

// The fastest of three answers to the page asked at once, each of which must be 200: a busy
// machine may delay one of them, but a page that waits for a thread, or for a lock, that someone
// else's wait holds is slow in all three.
std::chrono::milliseconds quickest(const ServerProcess& server, const Person& p, const std::string& path) {
  std::array<std::chrono::milliseconds, 3> took{};
  std::array<HttpResponse, 3> answers;
  {
    std::vector<std::jthread> asking;
    for (std::size_t i = 0; i < took.size(); ++i)
      asking.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        answers[i] = testsupport::http_get(server.url(), path, p.headers());
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      });
  }
  for (const HttpResponse& r : answers) EXPECT_EQ(r.status, 200) << path << ": " << r.body.substr(0, 300);
  return *std::min_element(took.begin(), took.end());
}

// Four accounts whose feeds take the connection and never answer, each with more of its agenda
// pages open than the server has threads for route bodies: another person's agenda still reads
// its own feed (its event shown, nothing left unread) and imports an event, while the silent feeds
// were each asked once.
TEST(RemoteWaits, FourAccountsOnSilentFeedsLeaveAnotherPersonsCalendars) {
  teststub::StubServer quiet;
  quiet.set_fallback(silent());
  teststub::StubServer answering;
  answering.set_fallback({.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kFeed)});
  ServerProcess server(feed_server_env());

  constexpr int kAccounts = 4;
  constexpr int kPages = 4;
  std::vector<Person> waiting;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string email = fmt::format("silent{}{}@example.com", i, std::string(i, 'x'));
    waiting.push_back(testsupport::sign_up(server, email));
    testsupport::store_feed(server, email, quiet.url(fmt::format("/q{}.ics", i)), "Quieto");
  }
  const std::string eva_email = "eva@example.com";
  Person eva = testsupport::sign_up(server, eva_email);
  testsupport::store_feed(server, eva_email, answering.url("/coral.ics"), "Coral");

  std::vector<HttpResponse> pages(kAccounts * kPages);
  {
    std::vector<std::jthread> open;
    teststub::Releasing release{quiet};
    for (std::size_t i = 0; i < pages.size(); ++i)
      open.emplace_back([&, i] {
        pages[i] =
            testsupport::http_get(server.url(), "/calendar?view=list&date=2030-01-06", waiting[i / kPages].headers());
      });
    ASSERT_TRUE(quiet.wait_for(kAccounts)) << "every silent feed to be asked";

    HttpResponse agenda = testsupport::http_get(server.url(), "/calendar?view=list&date=2030-01-06", eva.headers());
    EXPECT_EQ(agenda.status, 200) << agenda.body;
    EXPECT_TRUE(has(agenda.body, "Ensaio do coral")) << agenda.body;
    EXPECT_FALSE(has(agenda.body, kNotRead)) << agenda.body;

    static const std::regex form(
        R"re(name="event_id" value="([^"]*)"><input type="hidden" name="date" value="([^"]*)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(agenda.body, m, form)) << agenda.body;
    HttpResponse imported =
        testsupport::post_as(server, eva, "/calendar/import", {{"event_id", m[1].str()}, {"date", m[2].str()}});
    EXPECT_EQ(imported.status, 303) << imported.body;
    EXPECT_TRUE(imported.header("location").value_or("").starts_with("/meetings/"))
        << imported.header("location").value_or("");
  }
  for (const HttpResponse& r : pages) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(has(r.body, "Ensaio do coral")) << "each waiting page answers from its owner's one read";
    EXPECT_FALSE(has(r.body, kNotRead));
  }
  EXPECT_EQ(quiet.count(), static_cast<std::size_t>(kAccounts)) << "one read of each owner's sources at a time";
}

// One account adds ten feeds that never answer, all at once, with a time-out longer than the
// test: as many as one owner may have in flight ask their feeds at once, the others waiting for
// hers to end; another person's pages answer while every addition still waits, and every addition
// ends once the feeds answer.
TEST(RemoteWaits, TenSilentAdditionsLeaveOtherPeoplesPagesAnswering) {
  teststub::StubServer quiet;
  quiet.set_fallback(silent());
  ServerProcess server(held_feeds_env());
  Person ana = testsupport::sign_up(server, "ana@example.com");
  Person bia = testsupport::sign_up(server, "bia.souza@example.com");

  constexpr int kAdditions = 10;
  std::vector<HttpResponse> added(kAdditions);
  std::atomic<int> ended = 0;
  {
    std::vector<std::jthread> posting;
    teststub::Releasing release{quiet};
    for (int i = 0; i < kAdditions; ++i)
      posting.emplace_back([&, i] {
        added[i] = testsupport::post_as(server, ana, "/calendar/connections",
                                        {{"kind", "ics"},
                                         {"label", fmt::format("Feed {}", i)},
                                         {"address", quiet.url(fmt::format("/f{}.ics", i))}});
        ++ended;
      });
    ASSERT_TRUE(quiet.wait_for(outbound::kOwnerTransfers)) << "the additions one owner may have in flight ask at once";
    for (const std::string path : {"/settings", "/", "/health"}) {
      (void)quickest(server, bia, path);
      EXPECT_EQ(ended, 0) << path << " answered only once an addition had ended";
    }
  }
  for (const HttpResponse& r : added)
    EXPECT_EQ(r.header("location"), "/calendar/connections?ok=calendar") << r.status << " " << r.body.substr(0, 300);
}

// Clients that log in over and over, each time with a new e-mail and naming a new client in
// X-Forwarded-For, each from a loopback address of its own, until the flood ends; and whether each
// got its refusal: the wrong password's, or the server's busy answer (a login whose turn did not
// come in its time), which says to try again.
class LoginFlood {
 public:
  LoginFlood(std::string url, int clients) : wrong_(clients) {
    for (int c = 0; c < clients; ++c)
      clients_.emplace_back([this, url, c] {
        for (int i = 0; !stop_ && i < 10000; ++i) {
          HttpResponse r = testsupport::http_call(
              url, {.method = "POST",
                    .path = "/login",
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                {"X-Forwarded-For", fmt::format("10.{}.{}.{}", c, i / 250, i % 250)}},
                    .body = testsupport::form_body(
                        {{"email", fmt::format("nova{}-{}@example.com", c, i)}, {"password", "errada"}}),
                    .from = fmt::format("127.0.1.{}", c + 1)});
          const bool refused = (r.status == 422 && has(r.body, "E-mail ou senha não conferem.")) ||
                               (r.status == 503 && has(r.body, base::AppError::busy().display()));
          std::lock_guard lock(mutex_);
          if (!refused) wrong_[c] = fmt::format("{} {}", r.status, r.body.substr(0, 200));
          ++answered_;
        }
      });
  }
  ~LoginFlood() { stop(); }

  void stop() {
    stop_ = true;
    clients_.clear();
  }

  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // What each client got that was not its refusal ("" when all were).
  std::vector<std::string> wrong() {
    std::lock_guard lock(mutex_);
    return wrong_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  int answered_ = 0;
  std::vector<std::string> wrong_;
  std::vector<std::jthread> clients_;
};

// Junk logins hash on a lane of their own: another person's page, asked while logins wait for
// their turn, is answered without waiting for them. Told by what waits, not by time, so that a
// loaded machine changes nothing: with the hashing lane held by the test, as many clients as a
// pool has threads, and four times that, each have a login waiting for the lane; three pages
// asked at once are each answered while those logins still wait (a page queued behind the
// hashing would not be answered until the lane goes on). Then every login gets its refusal.
TEST(RemoteWaits, LoginsHashingDoNotDelayAnotherPersonsPage) {
  for (const int clients : {8, 32}) {
    SCOPED_TRACE(fmt::format("{} clients", clients));
    testsupport::ServerHere server;
    ASSERT_TRUE(auth::signup(server.app().accounts(), "bia.souza@example.com", "Bia", "correct horse battery", "UTC"));
    auto token = auth::login(server.app().accounts(), "bia.souza@example.com", "correct horse battery", "local");
    ASSERT_TRUE(token);
    const Person bia{*token, ""};
    const std::string url = fmt::format("http://127.0.0.1:{}", server.port());
    lanes::Lane& hashing = server.app().context.hashing();
    testsupport::HeldLane held(hashing);
    ASSERT_TRUE(held.held());
    LoginFlood flood(url, clients);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return hashing.waiting() == static_cast<std::size_t>(clients); }, "a login of every client to wait",
        [&] { return fmt::format("{} waiting, {} answered", hashing.waiting(), flood.answered()); }));
    {
      std::vector<std::jthread> asking;
      for (int i = 0; i < 3; ++i)
        asking.emplace_back([&] {
          HttpResponse r = testsupport::http_get(url, "/settings", bia.headers());
          EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        });
    }
    held.release();
    ASSERT_TRUE(testsupport::eventually([&] { return flood.answered() >= clients; }, "the logins to be answered"));
    flood.stop();
    const auto wrong = flood.wrong();
    for (int c = 0; c < clients; ++c) EXPECT_EQ(wrong[c], "") << "client " << c;
  }
}

// One person opens the agenda of four weeks at once beside a calendar source that holds every
// request (the host app's bridge): the reads of the four weeks go on side by side, so the bridge
// is asked for each week while the others still wait, not after the read of the week before; each
// week asks the bridge once, and every page answers once the bridge does.
TEST(RemoteWaits, OnePersonsPagesOfDifferentWeeksBesideASilentSourceAreReadSideBySide) {
  teststub::StubServer bridge;
  teststub::Answer events{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"events":[]})"};
  bridge.set_fallback(events);
  teststub::Releasing release{bridge};
  ServerProcess server({{"TALLYROOM_CALENDAR_PROVIDER", "bridge"},
                        {"TALLYROOM_CALENDAR_BRIDGE_URL", bridge.url("/events")},
                        {"TALLYROOM_CALENDAR_TIMEOUT_MS", "120000"}});
  Person ana = testsupport::sign_up(server, "ana@example.com");  // her home page reads the bridge at once
  events.held = true;
  bridge.set_fallback(events);
  const std::size_t asked_before = bridge.count();

  constexpr int kWeeks = 4;
  std::array<HttpResponse, kWeeks> pages;
  std::atomic<int> answered = 0;
  {
    std::vector<std::jthread> opening;
    for (int i = 0; i < kWeeks; ++i)
      opening.emplace_back([&, i] {
        pages[i] = testsupport::http_get(server.url(), fmt::format("/calendar?view=week&date=2030-01-{:02}", 7 + 7 * i),
                                         ana.headers());
        ++answered;
      });
    EXPECT_TRUE(bridge.wait_for(asked_before + kWeeks)) << "asked " << bridge.count() - asked_before << " times";
    EXPECT_EQ(answered, 0) << "a page answered while the bridge held every request";
    bridge.release();
  }
  for (int i = 0; i < kWeeks; ++i)
    EXPECT_EQ(pages[i].status, 200) << "week " << i << ": " << pages[i].body.substr(0, 300);
  EXPECT_EQ(bridge.count() - asked_before, static_cast<std::size_t>(kWeeks));
}

// One person opens the agenda of sixteen weeks at once beside a feed that takes each request and
// never answers: as many weeks are read at once as one person's reads may be (four), and the
// pages of the other weeks wait for those reads only as long as their page's time, and once they
// have waited begin no read of their own with less than half of it left. So every page is
// answered in about its time, those of the weeks not read saying that the server was busy, and
// the feed is asked for the four weeks alone (not for the others afterwards, page after page).
TEST(RemoteWaits, SixteenPagesOfOneSessionOnASilentFeedAreAnsweredInTheirTime) {
  teststub::StubServer quiet;
  quiet.set_fallback(silent());
  teststub::Releasing release{quiet};
  ServerProcess server(feed_server_env());
  Person ana = testsupport::sign_up(server, "ana@example.com");
  testsupport::store_feed(server, "ana@example.com", quiet.url("/quieto.ics"), "Quieto");
  const std::size_t asked_before = quiet.count();

  constexpr int kWeeks = 16;
  std::array<HttpResponse, kWeeks> pages;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> opening;
    for (int i = 0; i < kWeeks; ++i)
      opening.emplace_back([&, i] {
        const cctz::civil_day week = cctz::civil_day(2030, 1, 7) + 7 * i;
        pages[i] = testsupport::http_get(
            server.url(),
            fmt::format("/calendar?view=week&date={:04}-{:02}-{:02}", week.year(), week.month(), week.day()),
            ana.headers());
      });
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  int busy = 0;
  for (int i = 0; i < kWeeks; ++i) {
    EXPECT_EQ(pages[i].status, 200) << "week " << i << ": " << pages[i].body.substr(0, 300);
    if (has(pages[i].body, outbound::kServerBusy)) ++busy;
  }
  EXPECT_EQ(quiet.count() - asked_before, 4u) << "the feed asked; the pages took " << took.count() << " s";
  EXPECT_EQ(busy, kWeeks - 4) << "pages that say the server was busy; they took " << took.count() << " s";
}

constexpr std::string_view kStopping = "O servidor está parando; tente de novo quando ele voltar.";

// SIGINT while route bodies wait on a remote server that never answers, with a request time-out
// longer than the test's limit: the waits end with the stopping server's text, each request gets
// its answer, and the process ends with status 0.
TEST(RemoteWaits, SigintEndsTheWaitsOnRemoteServers) {
  teststub::StubServer quiet;
  quiet.set_fallback(silent());
  teststub::Releasing release{quiet};
  ServerProcess server(held_feeds_env());
  Person ana = testsupport::sign_up(server, "ana@example.com");
  HttpResponse added;
  std::jthread posting([&] {
    added = testsupport::post_as(server, ana, "/calendar/connections",
                                 {{"kind", "ics"}, {"label", "Quieto"}, {"address", quiet.url("/q.ics")}});
  });
  ASSERT_TRUE(quiet.wait_for(1));
  EXPECT_EQ(server.interrupt(), 0) << server.describe();
  posting.join();
  EXPECT_EQ(added.status, 409) << added.body;
  EXPECT_TRUE(has(added.body, "Não consegui ler esse link: " + std::string(kStopping))) << added.body;
}

// SIGINT while a person's agenda reads a feed that never answers: the page answers with the
// stopping server's text, and the connection keeps the last error it had, since the read told
// nothing of the feed.
TEST(RemoteWaits, AReadTheStopEndedLeavesTheLastErrorAsItWas) {
  teststub::StubServer quiet;
  quiet.set_fallback(silent());
  teststub::Releasing release{quiet};
  ServerProcess server(held_feeds_env());
  const std::string email = "ana@example.com";
  Person ana = testsupport::sign_up(server, email);
  testsupport::store_feed(server, email, quiet.url("/q.ics"), "Quieto");
  const std::string before = "O link não existe mais. Copie o link de novo no seu calendário. (HTTP 410)";
  ServerDb(server).run("UPDATE calendar_connections SET last_error = ?1 WHERE kind = 'ics'", {before});

  HttpResponse page;
  std::jthread asking(
      [&] { page = testsupport::http_get(server.url(), "/calendar?view=list&date=2030-01-06", ana.headers()); });
  ASSERT_TRUE(quiet.wait_for(1));
  EXPECT_EQ(server.interrupt(), 0) << server.describe();
  asking.join();
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(has(page.body, kStopping)) << page.body;
  EXPECT_EQ(ServerDb(server).row("SELECT last_error FROM calendar_connections WHERE kind = 'ics'").text(0), before);
}

// SIGINT while the add form waits for the lookup of a feed's name, which never answers: the wait
// ends with the stopping server's text and the process ends at once.
TEST(RemoteWaits, SigintEndsTheWaitsForNameLookups) {
  testdns::NameServer dns;
  dns.never("feed.hang.test");
  ServerProcess server(held_feeds_env({{"TALLYROOM_NAME_SERVERS", dns.servers()}}));
  Person ana = testsupport::sign_up(server, "ana@example.com");
  HttpResponse added;
  std::jthread posting([&] {
    added = testsupport::post_as(server, ana, "/calendar/connections",
                                 {{"kind", "ics"}, {"label", "Lenta"}, {"address", "http://feed.hang.test/q.ics"}});
  });
  ASSERT_TRUE(dns.wait_asked("feed.hang.test", 1)) << "the feed's name to be looked up";
  EXPECT_EQ(server.interrupt(), 0) << server.describe();
  posting.join();
  EXPECT_EQ(added.status, 409) << added.body;
  EXPECT_TRUE(has(added.body, "Não consegui ler esse link: " + std::string(kStopping))) << added.body;
}

// A person who leaves (the connection reset) while their agenda waits for a feed that sent its
// headers and nothing more: the server ends that read at once (the feed's connection closes)
// rather than at its time-out, whatever the client sent after its request before it left (nothing,
// a stray line end as some clients send after a body, the start of another request), logs the page
// 499 rather than the failure its read ended in, and goes on serving.
TEST(RemoteWaits, AnAgendaWhoseClientLeftEndsItsReadAndIsLogged499) {
  teststub::StubServer stalling;
  stalling.set_fallback({.status = 200,
                         .headers = {{"Content-Type", "text/calendar"}},
                         .body = std::string(kFeed),
                         .cut_after = 0,
                         .stall = true});
  ServerProcess server(held_feeds_env());
  const std::string email = "ana@example.com";
  Person ana = testsupport::sign_up(server, email);
  testsupport::store_feed(server, email, stalling.url("/q.ics"), "Parado");
  const struct {
    const char* name;
    const char* date;  // a window of its own: a read of its own
    std::string after;
  } cases[] = {
      {"nothing more", "2030-01-06", ""},
      {"a stray line end", "2030-02-03", "\r\n"},
      {"the start of another request", "2030-03-03", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    {
      testsupport::RawConnection client(server.port());
      ASSERT_TRUE(client.connected());
      std::string request = fmt::format("GET /calendar?view=list&date={} HTTP/1.1\r\nHost: 127.0.0.1\r\n", c.date);
      for (const auto& [name, value] : ana.headers()) request += name + ": " + value + "\r\n";
      ASSERT_TRUE(client.send(request + "\r\n"));
      ASSERT_TRUE(stalling.wait_for(n)) << "the agenda to ask its feed";
      ASSERT_TRUE(c.after.empty() || client.send(c.after));
      client.reset();  // the client leaves
    }
    EXPECT_TRUE(stalling.wait_closed(n)) << "the read to end once its client had gone";
    // The n-th page's line: nobody was answered, whatever the route made of its ended read.
    std::size_t pages = 0;
    const auto line = server.wait_for_line([&](std::string_view l) {
      return l.find(R"("message":"request")") != std::string_view::npos &&
             l.find(R"("path":"/calendar")") != std::string_view::npos && ++pages == n;
    });
    ASSERT_TRUE(line) << "no log line of the page";
    EXPECT_NE(line->find(R"("status":499)"), std::string::npos) << *line;
  }
  EXPECT_EQ(testsupport::http_get(server.url(), "/health").status, 200);
  EXPECT_EQ(server.interrupt(), 0) << server.describe();
}

// A person whose client has sent its request and shut down its side of the connection is still
// there: its agenda's read of a feed that answers late goes on, and the page is answered (and
// logged) 200 once the feed has answered.
TEST(RemoteWaits, AnAgendaWhoseClientHasSentAllItWillIsAnsweredOnceItsFeedIs) {
  teststub::StubServer late;
  late.set_fallback(silent());
  teststub::Releasing released{late};
  ServerProcess server(held_feeds_env());
  const std::string email = "ana@example.com";
  Person ana = testsupport::sign_up(server, email);
  testsupport::store_feed(server, email, late.url("/q.ics"), "Tardio");
  testsupport::RawConnection client(server.port());
  std::string request = "GET /calendar?view=list&date=2030-01-06 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : ana.headers()) request += name + ": " + value + "\r\n";
  ASSERT_TRUE(client.send(request + "\r\n"));
  ASSERT_TRUE(client.finish_sending());
  ASSERT_TRUE(late.wait_for(1)) << "the agenda to ask its feed";
  late.release();
  const auto answer = client.read_response();
  ASSERT_TRUE(answer) << "the page did not come";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << answer->substr(0, 300);
  EXPECT_TRUE(has(*answer, "Ensaio do coral")) << answer->substr(0, 2000);
  const auto line = server.wait_for_line([](std::string_view l) {
    return l.find(R"("message":"request")") != std::string_view::npos &&
           l.find(R"("path":"/calendar")") != std::string_view::npos;
  });
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("status":200)"), std::string::npos) << *line;
}

// ---- one person's calendars beside what others hold of the server's ----

constexpr std::string_view kBusy = "O servidor está ocupado agora. Tente de novo em alguns segundos.";
constexpr std::string_view kTimedOut = "O provedor estourou o tempo.";

// The week of the agenda list that a feed's event falls in, and the path of its page.
constexpr std::string_view kFeedWeek = "/calendar?view=list&date=2030-01-06";

// A hundred accounts whose feeds are at names that never answer open their agendas at once: their
// lookups wait without holding anything another person's read needs, so that another person's
// feed, at a name that answers, is read while every one of theirs still waits (a page that waited
// for a hanging lookup would take its whole limit of 5 s).
TEST(RemoteWaits, AHundredAccountsWhoseNamesNeverAnswerLeaveAnotherPersonsFeedRead) {
  constexpr int kAccounts = 100;
  testdns::NameServer dns;
  dns.never("*.hang.test");
  dns.answer("coral.feed.test", {"127.0.0.1"});
  teststub::StubServer feeds;
  feeds.set_fallback({.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kFeed)});
  ServerProcess server(feed_server_env({{"TALLYROOM_NAME_SERVERS", dns.servers()}}));
  const std::string port = std::to_string(feeds.port());
  std::vector<Person> hanging;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string email = fmt::format("h{}@example.com", i);
    hanging.push_back(stored_person(server, email));
    testsupport::store_feed(server, email, fmt::format("http://n{}.hang.test:{}/q.ics", i, port), "Quieto");
  }
  Person eva = stored_person(server, "eva@example.com");
  testsupport::store_feed(server, "eva@example.com", "http://coral.feed.test:" + port + "/coral.ics", "Coral");

  std::atomic<int> answered = 0;
  {
    std::vector<std::jthread> open;
    for (const Person& p : hanging)
      open.emplace_back([&] {
        (void)testsupport::http_get(server.url(), std::string(kFeedWeek), p.headers());
        ++answered;
      });
    ASSERT_TRUE(dns.wait_asked("*.hang.test", 2 * kAccounts)) << "every hanging name to be asked, both families";
    ASSERT_EQ(answered, 0);

    const auto took = quickest(server, eva, std::string(kFeedWeek));
    HttpResponse page = testsupport::http_get(server.url(), std::string(kFeedWeek), eva.headers());
    EXPECT_TRUE(has(page.body, "Ensaio do coral")) << page.body.substr(0, 2000);
    EXPECT_FALSE(has(page.body, "Alguns calendários não responderam")) << page.body.substr(0, 2000);
    EXPECT_LT(took, 5s) << "a page of Eva's waited as long as a hanging lookup";
  }
  EXPECT_EQ(answered, kAccounts);
}

// One person's feeds at names whose lookups answer late (1.2 to 3 s, within the 5 s each may
// take) are all read: her lookups go out at once, each with its whole limit.
TEST(RemoteWaits, APersonsFeedsOnNamesThatAnswerLateAreAllRead) {
  testdns::NameServer dns;
  teststub::StubServer feeds;
  feeds.set_fallback({.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kFeed)});
  ServerProcess server(feed_server_env({{"TALLYROOM_NAME_SERVERS", dns.servers()}}));
  Person ana = stored_person(server, "ana@example.com");
  const std::chrono::milliseconds delays[] = {1200ms, 1800ms, 2400ms, 3000ms};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    const std::string name = fmt::format("late{}.feed.test", i);
    dns.answer(name, {"127.0.0.1"}, delays[i]);
    testsupport::store_feed(server, "ana@example.com", fmt::format("http://{}:{}/f{}.ics", name, feeds.port(), i),
                            fmt::format("Feed {}", i));
  }
  HttpResponse page = testsupport::http_get(server.url(), std::string(kFeedWeek), ana.headers());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(testsupport::occurrences(page.body, R"(<li class="lrow">)"), std::size(delays))
      << page.body.substr(0, 3000);
  EXPECT_FALSE(has(page.body, "Alguns calendários não responderam")) << page.body.substr(0, 3000);
  EXPECT_EQ(feeds.count(), std::size(delays));
}

// One person with eighteen feeds that answer in 3.2 s each, four of them read at a time: within
// one page's time (15 s) every one of them is sent, and her page shows all eighteen. With two
// more weeks open at once, what does not get its place in a page's time is told as the server's
// being busy, never as the provider's fault, and no connection keeps it as its last error.
TEST(RemoteWaits, APersonsFeedsAreReadAsFarAsHerTurnAllowsInAPagesTime) {
  constexpr std::size_t kFeeds = 18;
  teststub::StubServer feeds;
  feeds.set_fallback(
      {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kFeed), .delay = 3200ms});
  ServerProcess server(feed_server_env());
  Person ana = stored_person(server, "ana@example.com");
  for (std::size_t i = 0; i < kFeeds; ++i)
    testsupport::store_feed(server, "ana@example.com", feeds.url(fmt::format("/f{}.ics", i)),
                            fmt::format("Feed {}", i));

  const std::string row = R"(<li class="lrow">)";
  const std::string busy = fmt::format(": {}</li>", kBusy);
  HttpResponse page = testsupport::http_get(server.url(), std::string(kFeedWeek), ana.headers());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(testsupport::occurrences(page.body, row), kFeeds) << page.body.substr(0, 3000);
  EXPECT_FALSE(has(page.body, "Alguns calendários não responderam")) << page.body.substr(0, 3000);

  // Weeks of other dates: reads of their own, side by side.
  std::array<HttpResponse, 2> weeks;
  {
    std::vector<std::jthread> open;
    for (std::size_t w = 0; w < weeks.size(); ++w)
      open.emplace_back([&, w] {
        weeks[w] = testsupport::http_get(server.url(), fmt::format("/calendar?view=list&date=2030-0{}-06", w + 2),
                                         ana.headers());
      });
  }
  std::size_t told_busy = 0;
  for (const HttpResponse& w : weeks) {
    EXPECT_EQ(w.status, 200);
    EXPECT_FALSE(has(w.body, kTimedOut)) << w.body.substr(0, 3000);
    const std::size_t problems = testsupport::occurrences(w.body, "<li><strong>Feed ");
    EXPECT_EQ(testsupport::occurrences(w.body, busy), problems) << "every problem told as busy";
    told_busy += problems;
  }
  EXPECT_GT(told_busy, 0u) << "two pages of eighteen feeds read four at a time within one page's time";
  EXPECT_EQ(ServerDb(server).row("SELECT count(*) FROM calendar_connections WHERE last_error IS NOT NULL").i64(0), 0);
}

// Six accounts with six feeds each that announce 7.9 MB, send 624 KB and stall: the room their
// answers take is what they sent, so another person's 624 KB feed is read while all of their
// pages still wait.
TEST(RemoteWaits, StalledAnswersThatAnnounceMuchLeaveAnotherPersonsFeedRead) {
  constexpr int kAccounts = 6;
  constexpr int kFeedsEach = 6;
  constexpr std::size_t kSent = 624'000;
  std::string large(kFeed.substr(0, kFeed.find("BEGIN:VEVENT")));
  while (large.size() < kSent) large += "X-PAD:" + std::string(70, 'p') + "\r\n";
  large += kFeed.substr(kFeed.find("BEGIN:VEVENT"));
  teststub::StubServer stalling;
  stalling.set_fallback({.status = 200,
                         .headers = {{"Content-Type", "text/calendar"}, {"Content-Length", "7900000"}},
                         .body = std::string(kSent, 'x'),
                         .cut_after = kSent,
                         .stall = true});
  teststub::StubServer feeds;
  feeds.set_fallback({.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = large});
  ServerProcess server(feed_server_env());
  std::vector<Person> stalled;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string email = fmt::format("s{}@example.com", i);
    stalled.push_back(stored_person(server, email));
    for (int k = 0; k < kFeedsEach; ++k)
      testsupport::store_feed(server, email, stalling.url(fmt::format("/s{}-{}.ics", i, k)), "Grande");
  }
  Person eva = stored_person(server, "eva@example.com");
  testsupport::store_feed(server, "eva@example.com", feeds.url("/coral.ics"), "Coral");

  std::atomic<int> answered = 0;
  std::vector<std::jthread> open;
  for (const Person& p : stalled)
    open.emplace_back([&] {
      (void)testsupport::http_get(server.url(), std::string(kFeedWeek), p.headers());
      ++answered;
    });
  ASSERT_TRUE(stalling.wait_for(kAccounts * outbound::kOwnerTransfers)) << "the stalled feeds to be asked";
  HttpResponse page = testsupport::http_get(server.url(), std::string(kFeedWeek), eva.headers());
  EXPECT_EQ(answered, 0) << "Eva's page answered only once a stalled page had";
  EXPECT_TRUE(has(page.body, "Ensaio do coral")) << page.body.substr(0, 2000);
  EXPECT_FALSE(has(page.body, "Alguns calendários não responderam")) << page.body.substr(0, 2000);
  EXPECT_EQ(server.interrupt(), 0) << server.describe();
}

}  // namespace
