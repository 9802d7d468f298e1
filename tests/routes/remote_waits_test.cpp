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
// part, its client waiting on its transfers. And crowds of accounts beside a bystander: pages
// abandoned as soon as sent and pages waiting on names that never answer (src/web/server.cpp,
// src/calendars/agenda.cpp, src/runtime/lookups.cpp), the pages and lookups of accounts of one
// network held as one account's (src/web/server.cpp), and the errors of a crowd's reads written
// behind, off every page's path (src/core/database.cpp).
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
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/text.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::has;
using testsupport::HeaderList;
using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::ServerDb;
using testsupport::ServerProcess;

// 32 zero bytes: the data key the server seals with, so that the test can seal a feed address.
constexpr std::string_view kDataKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr std::string_view kFeed =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e1\r\nDTSTART:20300107T130000Z\r\nDTEND:20300107T140000Z\r\n"
    "SUMMARY:Ensaio do coral\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
constexpr std::string_view kNotRead = "ainda não foi lido";

const std::map<std::string, std::string> kServerEnv = {{"TALLYROOM_DATA_KEY", std::string(kDataKey)},
                                                       {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}};

// A feed that takes the request and never answers, until the test ends.
teststub::Answer silent() {
  return {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kFeed), .held = true};
}

// A feed connection of the person reading `url`, stored as the add form stores one.
void add_feed(const ServerProcess& server, const std::string& email, const std::string& label, const std::string& url) {
  static std::atomic<int> feeds = 0;
  ServerDb db(server);
  const std::string owner = db.row("SELECT id FROM users WHERE email = ?1", {email}).text(0);
  const std::string id = fmt::format("feed-{}-{}", owner, feeds++);
  auto key = crypto::decode_key(kDataKey).value();
  auto sealed = crypto::seal(key, fmt::format("calendar-connection:{}:address", id), crypto::bytes_of(url)).value();
  db.run(
      "INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, created_at) "
      "VALUES (?1, ?2, 'ics', ?3, 4, ?4, '2026-01-01T00:00:00.000Z')",
      {id, owner, label, db::Value(sealed)});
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

// Lets the stub's held answers go when the scope ends, also when a check fails on the way.
struct Release {
  teststub::StubServer& stub;
  ~Release() { stub.release(); }
};

// Four accounts whose feeds take the connection and never answer, each with more of its agenda
// pages open than the server has threads for route bodies: another person's agenda still reads
// its own feed (its event shown, nothing left unread) and imports an event, while the silent feeds
// were each asked once.
TEST(RemoteWaits, FourAccountsOnSilentFeedsLeaveAnotherPersonsCalendars) {
  teststub::StubServer quiet;
  quiet.set_fallback(silent());
  teststub::StubServer answering;
  answering.set_fallback({.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kFeed)});
  ServerProcess server(kServerEnv);

  constexpr int kAccounts = 4;
  constexpr int kPages = 4;
  std::vector<Person> waiting;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string email = fmt::format("silent{}{}@example.com", i, std::string(i, 'x'));
    waiting.push_back(testsupport::sign_up(server, email));
    add_feed(server, email, "Quieto", quiet.url(fmt::format("/q{}.ics", i)));
  }
  const std::string eva_email = "eva@example.com";
  Person eva = testsupport::sign_up(server, eva_email);
  add_feed(server, eva_email, "Coral", answering.url("/coral.ics"));

  std::vector<HttpResponse> pages(kAccounts * kPages);
  {
    std::vector<std::jthread> open;
    Release release{quiet};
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
  auto env = kServerEnv;
  env["TALLYROOM_CALENDAR_TIMEOUT_MS"] = "120000";
  ServerProcess server(env);
  Person ana = testsupport::sign_up(server, "ana@example.com");
  Person bia = testsupport::sign_up(server, "bia.souza@example.com");

  constexpr int kAdditions = 10;
  std::vector<HttpResponse> added(kAdditions);
  std::atomic<int> ended = 0;
  {
    std::vector<std::jthread> posting;
    Release release{quiet};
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
  Release release{bridge};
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
  Release release{quiet};
  ServerProcess server(kServerEnv);
  Person ana = testsupport::sign_up(server, "ana@example.com");
  add_feed(server, "ana@example.com", "Quieto", quiet.url("/quieto.ics"));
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
  Release release{quiet};
  auto env = kServerEnv;
  env["TALLYROOM_CALENDAR_TIMEOUT_MS"] = "120000";
  ServerProcess server(env);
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
  Release release{quiet};
  auto env = kServerEnv;
  env["TALLYROOM_CALENDAR_TIMEOUT_MS"] = "120000";
  ServerProcess server(env);
  const std::string email = "ana@example.com";
  Person ana = testsupport::sign_up(server, email);
  add_feed(server, email, "Quieto", quiet.url("/q.ics"));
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
  auto env = kServerEnv;
  env["TALLYROOM_CALENDAR_TIMEOUT_MS"] = "120000";
  env["TALLYROOM_NAME_SERVERS"] = dns.servers();
  ServerProcess server(env);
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
  auto env = kServerEnv;
  env["TALLYROOM_CALENDAR_TIMEOUT_MS"] = "120000";
  ServerProcess server(env);
  const std::string email = "ana@example.com";
  Person ana = testsupport::sign_up(server, email);
  add_feed(server, email, "Parado", stalling.url("/q.ics"));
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
  Release released{late};
  auto env = kServerEnv;
  env["TALLYROOM_CALENDAR_TIMEOUT_MS"] = "120000";
  ServerProcess server(env);
  const std::string email = "ana@example.com";
  Person ana = testsupport::sign_up(server, email);
  add_feed(server, email, "Tardio", late.url("/q.ics"));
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

// A person made straight in the server's database, signed in: a hundred sign-ups through the
// form would hash a hundred passwords.
Person stored_person(const ServerProcess& server, const std::string& email) {
  const std::string id = "user-" + email.substr(0, email.find('@'));
  const auto now = std::chrono::system_clock::now();
  Person p{crypto::random_token(32), "csrf-" + id};
  ServerDb db(server);
  db.run(
      "INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) "
      "VALUES (?1, ?2, 'Pessoa', 'h', 'America/Sao_Paulo', ?3)",
      {id, email, domain::time::stamp(now)});
  db.run("INSERT INTO auth_sessions (token_hash, user_id, csrf, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)",
         {crypto::sha256_hex(p.token), id, p.csrf, domain::time::stamp(now),
          domain::time::stamp(now + std::chrono::hours(24))});
  return p;
}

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
  auto env = kServerEnv;
  env["TALLYROOM_NAME_SERVERS"] = dns.servers();
  ServerProcess server(env);
  const std::string port = std::to_string(feeds.port());
  std::vector<Person> hanging;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string email = fmt::format("h{}@example.com", i);
    hanging.push_back(stored_person(server, email));
    add_feed(server, email, "Quieto", fmt::format("http://n{}.hang.test:{}/q.ics", i, port));
  }
  Person eva = stored_person(server, "eva@example.com");
  add_feed(server, "eva@example.com", "Coral", "http://coral.feed.test:" + port + "/coral.ics");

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
  auto env = kServerEnv;
  env["TALLYROOM_NAME_SERVERS"] = dns.servers();
  ServerProcess server(env);
  Person ana = stored_person(server, "ana@example.com");
  const std::chrono::milliseconds delays[] = {1200ms, 1800ms, 2400ms, 3000ms};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    const std::string name = fmt::format("late{}.feed.test", i);
    dns.answer(name, {"127.0.0.1"}, delays[i]);
    add_feed(server, "ana@example.com", fmt::format("Feed {}", i),
             fmt::format("http://{}:{}/f{}.ics", name, feeds.port(), i));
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
  ServerProcess server(kServerEnv);
  Person ana = stored_person(server, "ana@example.com");
  for (std::size_t i = 0; i < kFeeds; ++i)
    add_feed(server, "ana@example.com", fmt::format("Feed {}", i), feeds.url(fmt::format("/f{}.ics", i)));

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
  ServerProcess server(kServerEnv);
  std::vector<Person> stalled;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string email = fmt::format("s{}@example.com", i);
    stalled.push_back(stored_person(server, email));
    for (int k = 0; k < kFeedsEach; ++k)
      add_feed(server, email, "Grande", stalling.url(fmt::format("/s{}-{}.ics", i, k)));
  }
  Person eva = stored_person(server, "eva@example.com");
  add_feed(server, "eva@example.com", "Coral", feeds.url("/coral.ics"));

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

// ---- crowds of accounts beside a bystander ----

// The server process's open descriptors and the processor time it has used, its threads' together.
struct Usage {
  std::size_t descriptors = 0;
  std::chrono::milliseconds cpu{0};
};

Usage usage_of(int pid) {
  Usage u;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    ++u.descriptors;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoll(field);
    if (i == 15) system = std::stoll(field);
  }
  u.cpu = std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
  return u;
}

// Once a crowd has left: its descriptors all closed within a few seconds (the server holds no more
// than it held before the crowd, but for a few kept connections to the feeds), and the server's
// processor idle within a few seconds of that: it spends less than a tenth of a processor over half a second.
void back_at_rest(const ServerProcess& server, const Usage& before) {
  const std::size_t kept = 8;
  EXPECT_TRUE(testsupport::eventually(
      [&] { return usage_of(server.pid()).descriptors <= before.descriptors + kept; },
      "the crowd's descriptors to be closed",
      [&] { return fmt::format("{} open, {} before", usage_of(server.pid()).descriptors, before.descriptors); },
      testsupport::patient(5s)));
  std::chrono::milliseconds spent{0};
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const auto from = usage_of(server.pid()).cpu;
        std::this_thread::sleep_for(500ms);
        spent = usage_of(server.pid()).cpu - from;
        return spent < 50ms;
      },
      "the server to be idle", [&] { return fmt::format("{} ms of processor in half a second", spent.count()); },
      testsupport::patient(5s)));
}

// The agenda list of the `n`th week from 2031-01-05: each a window of its own, so a read of its own.
std::string week_list(int n) {
  const cctz::civil_day day = cctz::civil_day(2031, 1, 5) + 7 * n;
  return fmt::format("/calendar?view=list&date={:04}-{:02}-{:02}", day.year(), day.month(), day.day());
}

// A GET of `path` with the person's cookie, and the `extra` headers, as a client sends it.
std::string get_request(const std::string& path, const Person& p, const HeaderList& extra = {}) {
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", path);
  for (const auto& [name, value] : p.headers(extra)) request += name + ": " + value + "\r\n";
  return request + "\r\n";
}

// The loopback address account `i` of a crowd speaks from: one of its own.
std::string address_of(std::size_t i) { return fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250); }

// The median of the times.
std::chrono::milliseconds median(std::vector<std::chrono::milliseconds> times) {
  std::sort(times.begin(), times.end());
  return times[(times.size() - 1) / 2];
}

// A time seen beside a crowd is within a small multiple of its control's: five times it, with a
// quarter of a second for a busy machine's noise (the fault makes it seconds).
bool within_multiple(std::chrono::milliseconds seen, std::chrono::milliseconds control) {
  return seen <= 5 * control + testsupport::patient(250ms);
}

// Eva reads new weeks one after another (each a read of her feed, at a name that answers at once),
// `before_each` run before each page: how long each page took. Each shows her feed's event.
std::vector<std::chrono::milliseconds> bystander_weeks(const ServerProcess& server, const Person& eva, int first,
                                                       int pages, const std::function<void(int)>& before_each = {}) {
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < pages; ++i) {
    if (before_each) before_each(i);
    const auto start = std::chrono::steady_clock::now();
    HttpResponse page = testsupport::http_get(server.url(), week_list(first + i), eva.headers());
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
    EXPECT_TRUE(has(page.body, "Ensaio do coral")) << page.body.substr(0, 2000);
  }
  return took;
}

// A feed whose event comes every day: every week shows it.
constexpr std::string_view kDailyFeed =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:d1\r\nDTSTART:20300107T130000Z\r\nDTEND:20300107T140000Z\r\n"
    "RRULE:FREQ=DAILY\r\nSUMMARY:Ensaio do coral\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// A server whose name server answers Eva's feed's name at once and never the names under
// hang.test; Eva signed in with her feed there, her first page read.
struct CrowdServer {
  testdns::NameServer dns;
  teststub::StubServer feeds;
  std::unique_ptr<ServerProcess> server;
  Person eva;

  explicit CrowdServer(std::map<std::string, std::string> env = kServerEnv) {
    dns.never("*.hang.test");
    dns.answer("coral.feed.test", {"127.0.0.1"});
    feeds.set_fallback(
        {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kDailyFeed)});
    env["TALLYROOM_NAME_SERVERS"] = dns.servers();
    server = std::make_unique<ServerProcess>(env);
    eva = stored_person(*server, "eva@example.com");
    add_feed(*server, "eva@example.com", "Coral", fmt::format("http://coral.feed.test:{}/coral.ics", feeds.port()));
    (void)bystander_weeks(*server, eva, 0, 1);
  }

  // `count` accounts of the crowd `name`, each with `feeds` feeds at names under
  // "{name}.{zone}": names that never answer, or that do not exist.
  std::vector<Person> crowd(const std::string& name, std::size_t count, std::size_t feeds_each,
                            std::string_view zone = "hang.test") {
    std::vector<Person> out;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string email = fmt::format("{}-{}@example.com", name, i);
      out.push_back(stored_person(*server, email));
      for (std::size_t k = 0; k < feeds_each; ++k)
        add_feed(*server, email, "Quieto",
                 fmt::format("http://n{}.k{}.{}.{}:{}/q.ics", i, k, name, zone, feeds.port()));
    }
    return out;
  }
};

// Crowds of accounts whose agenda pages are abandoned right after they are sent, two a person
// before each of Eva's pages, their calendars at names that never answer: with 1, 4 or 10 feeds
// each, Eva's pages take no more than a small multiple of what they take beside the same crowd with
// no feed at all, and once a crowd has left the server is back at rest within seconds: what an
// abandoned page began ends with it, and a read that nobody waits for is not begun.
TEST(CrowdsOfAccounts, AbandonedAgendasLeaveABystandersPagesAndEndWithTheirClients) {
  constexpr std::size_t kAccounts = 100;
  constexpr int kPages = 5;
  CrowdServer s;
  const struct {
    const char* name;
    std::size_t feeds;
  } crowds[] = {{"control", 0}, {"one", 1}, {"four", 4}, {"ten", 10}};
  std::chrono::milliseconds control{0};
  int week = 1;
  for (const auto& c : crowds) {
    SCOPED_TRACE(c.name);
    const std::vector<Person> crowd = s.crowd(c.name, kAccounts, c.feeds);
    const Usage before = usage_of(s.server->pid());
    int sent = 0;
    const auto took = median(bystander_weeks(*s.server, s.eva, week, kPages, [&](int) {
      for (std::size_t i = 0; i < crowd.size(); ++i)
        for (int twice = 0; twice < 2; ++twice) {
          const std::string from = address_of(i);
          // Sent whole, then the client goes at once (resetting the connection).
          const auto page =
              testsupport::sending(s.server->port(), get_request(week_list(1000 + sent++), crowd[i]), from.c_str());
          EXPECT_TRUE(page);
          if (page) page->reset();
        }
    }));
    week += kPages;
    if (c.feeds == 0) control = took;
    EXPECT_TRUE(within_multiple(took, control)) << "Eva's median page " << took.count() << " ms beside the crowd, "
                                                << control.count() << " ms beside the control";
    back_at_rest(*s.server, before);
  }
}

// A client that reads a person's agenda a new week at a time, each page read whole before the next
// is asked, on one connection, its request naming `forwarded` in X-Forwarded-For when given, until
// it is told to leave: it then leaves (resetting the connection), whatever its page is doing. Told
// to come back later (429), it asks nothing more.
class Reader {
 public:
  Reader(const ServerProcess& server, const Person& p, std::string forwarded, int first_week)
      : thread_([this, &server, &p, forwarded = std::move(forwarded), first_week](std::stop_token stop) {
          testsupport::RawConnection c(server.port());
          const HeaderList extra = forwarded.empty() ? HeaderList{} : HeaderList{{"X-Forwarded-For", forwarded}};
          for (int week = first_week; !stop.stop_requested(); ++week) {
            if (!c.connected() || !c.send(get_request(week_list(week), p, extra))) return;
            std::optional<std::string> answer;
            while (!answer && !stop.stop_requested()) {
              const auto start = std::chrono::steady_clock::now();
              answer = c.read_response(100ms);
              if (!answer && std::chrono::steady_clock::now() - start < 100ms) return;  // the server closed
            }
            if (answer && answer->starts_with("HTTP/1.1 429")) break;
          }
          while (!stop.stop_requested() && c.read_response(100ms)) {
          }
          c.reset();
        }) {}

 private:
  std::jthread thread_;
};

// Crowds of accounts made from one network (their requests come through the operator's proxy
// from addresses of one /24), whose agenda pages wait on ten feeds each at names that never
// answer, two pages a person at once, each read whole before the next week is asked, against a
// name server that takes 1,000 queries a second: beside 20 and then 100 such accounts, Eva's
// pages take no more than a small multiple of what they take with nobody else (the network holds
// no more pages and lookups under way than one account may); and once a crowd has left, its pages
// still waiting, the server is back at rest within seconds.
TEST(CrowdsOfAccounts, AgendasOfOneNetworkWaitingOnNamesThatNeverAnswerLeaveABystandersPages) {
  constexpr int kPages = 5;
  auto env = kServerEnv;
  env["TALLYROOM_TRUSTED_PROXIES"] = "127.0.0.1";
  CrowdServer s(env);
  s.dns.take_per_second(1000);
  int week = 1;
  const auto control = median(bystander_weeks(*s.server, s.eva, week, kPages));
  week += kPages;
  for (const std::size_t size : {20, 100}) {
    SCOPED_TRACE(fmt::format("{} accounts", size));
    const std::string name = fmt::format("waiting{}", size);
    const std::vector<Person> crowd = s.crowd(name, size, 10);
    const Usage before = usage_of(s.server->pid());
    {
      std::vector<std::unique_ptr<Reader>> readers;
      for (std::size_t i = 0; i < crowd.size(); ++i)
        for (int twice = 0; twice < 2; ++twice)
          readers.push_back(std::make_unique<Reader>(*s.server, crowd[i], fmt::format("203.0.113.{}", 1 + i % 250),
                                                     static_cast<int>(1000 + 100 * i + 50 * twice)));
      ASSERT_TRUE(s.dns.wait_asked(fmt::format("*.{}.hang.test", name), 10)) << "the crowd's names to be asked";
      const auto took = median(bystander_weeks(*s.server, s.eva, week, kPages));
      week += kPages;
      EXPECT_TRUE(within_multiple(took, control))
          << "Eva's median page " << took.count() << " ms beside the crowd, " << control.count() << " ms alone";
    }  // the crowd leaves, its pages still waiting
    back_at_rest(*s.server, before);
  }
}

// Accounts whose feeds fail at once (their names do not exist) read their agendas while another
// process holds the database's write lock: their errors are written behind, off their pages'
// path, so their pages and Eva's answer while the lock is held, none of them waiting for the
// writer; once the lock is let go, the errors are written.
TEST(CrowdsOfAccounts, ABystandersPageNeverWaitsForTheCrowdsErrorWrites) {
  constexpr std::size_t kAccounts = 10;
  CrowdServer s;
  const std::vector<Person> crowd = s.crowd("failing", kAccounts, 2, "missing.test");
  // Each account's first listing (which makes its built-in connections) before the lock.
  for (const Person& p : crowd)
    EXPECT_EQ(testsupport::http_get(s.server->url(), "/calendar/connections", p.headers()).status, 200);

  ServerDb holder(*s.server);
  holder.run("BEGIN IMMEDIATE");
  std::vector<std::future<HttpResponse>> pages;
  for (std::size_t i = 0; i < crowd.size(); ++i)
    pages.push_back(std::async(std::launch::async, [&, i] {
      return testsupport::http_get(s.server->url(), week_list(static_cast<int>(500 + i)), crowd[i].headers());
    }));
  ASSERT_TRUE(s.dns.wait_asked("*.failing.missing.test", kAccounts)) << "the crowd's names to be asked";
  auto eva = std::async(std::launch::async,
                        [&] { return testsupport::http_get(s.server->url(), week_list(1), s.eva.headers()); });
  // The server waits 5 s for a lock another process holds: a page that waited for the writer
  // behind the crowd's writes would take that for each of them.
  const bool answered = eva.wait_for(testsupport::patient(4s)) == std::future_status::ready;
  holder.run("COMMIT");
  EXPECT_TRUE(answered) << "Eva's page waited for the crowd's error writes";
  HttpResponse page = eva.get();
  EXPECT_TRUE(has(page.body, "Ensaio do coral")) << page.body.substr(0, 2000);
  for (auto& p : pages) EXPECT_EQ(p.get().status, 200);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        return ServerDb(*s.server)
                   .row("SELECT count(*) FROM calendar_connections WHERE last_error IS NOT NULL")
                   .i64(0) == 2 * kAccounts;
      },
      "the crowd's errors to be written"));
}

// Twenty accounts that come through the operator's proxy each open an agenda page on a feed that
// never answers: from addresses of one /24, sixteen pages wait (one account's share) and the other
// four are told at once to come back later (429); from a /24 each, every page waits. Another
// person's page, from her own network, is answered meanwhile.
TEST(CrowdsOfAccounts, AccountsOfOneNetworkRunNoMorePagesAtOnceThanOneAccount) {
  constexpr std::size_t kAccounts = 20;
  const struct {
    const char* name;
    bool one_network;
    std::size_t told_later;
  } cases[] = {{"one network", true, kAccounts - 16}, {"a network each", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    teststub::StubServer quiet;
    quiet.set_fallback(silent());
    Release release{quiet};
    auto env = kServerEnv;
    env["TALLYROOM_TRUSTED_PROXIES"] = "127.0.0.1";
    ServerProcess server(env);
    std::vector<Person> crowd;
    for (std::size_t i = 0; i < kAccounts; ++i) {
      const std::string email = fmt::format("net{}@example.com", i);
      crowd.push_back(stored_person(server, email));
      add_feed(server, email, "Quieto", quiet.url(fmt::format("/q{}.ics", i)));
    }
    Person eva = stored_person(server, "eva@example.com");
    auto from = [&](std::size_t i) {
      return c.one_network ? fmt::format("203.0.113.{}", i + 1) : fmt::format("203.0.{}.1", i + 1);
    };
    // One after another, each page waiting for its feed or answered before the next is sent.
    std::vector<std::unique_ptr<testsupport::RawConnection>> pages;
    std::size_t waiting = 0;
    std::size_t told_later = 0;
    for (std::size_t i = 0; i < kAccounts; ++i) {
      pages.push_back(testsupport::sending(
          server.port(), get_request("/calendar?view=list&date=2030-01-06", crowd[i], {{"X-Forwarded-For", from(i)}})));
      ASSERT_TRUE(pages.back());
      if (i < kAccounts - c.told_later) {
        ASSERT_TRUE(quiet.wait_for(++waiting)) << "page " << i << " to ask its feed";
      } else {
        const std::optional<std::string> answer = pages.back()->read_response();
        ASSERT_TRUE(answer) << "page " << i;
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 429")) << answer->substr(0, 200);
        ++told_later;
      }
    }
    EXPECT_EQ(told_later, c.told_later);
    EXPECT_EQ(quiet.count(), waiting) << "a page told to come back later asked its feed";
    HttpResponse own = testsupport::http_get(server.url(), "/", eva.headers({{"X-Forwarded-For", "198.51.100.1"}}));
    EXPECT_EQ(own.status, 200) << own.body.substr(0, 300);
  }
}

}  // namespace
