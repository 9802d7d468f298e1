// Crowds of accounts beside a bystander, against a running server: agenda pages abandoned as soon
// as sent and pages waiting on names that never answer (src/web/server.cpp,
// src/calendars/agenda.cpp, src/runtime/lookups.cpp), the pages of accounts of one network run as
// those of many networks (src/web/server.cpp), and the errors of a crowd's reads written behind,
// off every page's path (src/core/database.cpp); once a crowd has left, the server back at rest.
#include <cctz/civil_time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/name_server.hpp"
#include "support/stored_rows.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/text.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::feed_server_env;
using testsupport::has;
using testsupport::HeaderList;
using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::ServerDb;
using testsupport::ServerProcess;
using testsupport::stored_person;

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

  explicit CrowdServer(std::map<std::string, std::string> env = feed_server_env()) {
    dns.never("*.hang.test");
    dns.answer("coral.feed.test", {"127.0.0.1"});
    feeds.set_fallback(
        {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kDailyFeed)});
    env["TALLYROOM_NAME_SERVERS"] = dns.servers();
    server = std::make_unique<ServerProcess>(env);
    eva = stored_person(*server, "eva@example.com");
    testsupport::store_feed(*server, "eva@example.com",
                            fmt::format("http://coral.feed.test:{}/coral.ics", feeds.port()), "Coral");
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
        testsupport::store_feed(*server, email,
                                fmt::format("http://n{}.k{}.{}.{}:{}/q.ics", i, k, name, zone, feeds.port()), "Quieto");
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
// pages take no more than a small multiple of what they take with nobody else (her network's
// lookups go before theirs, which hold far more under way); and once a crowd has left, its pages
// still waiting, the server is back at rest within seconds.
TEST(CrowdsOfAccounts, AgendasOfOneNetworkWaitingOnNamesThatNeverAnswerLeaveABystandersPages) {
  constexpr int kPages = 5;
  CrowdServer s(feed_server_env({{"TALLYROOM_TRUSTED_PROXIES", "127.0.0.1"}}));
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
// never answers: from addresses of one /24 as from a /24 each, every page waits, none told to come
// back later (nothing caps what a network runs at once; only an account's own pages are). Another
// person's page, from her own network, is answered meanwhile.
TEST(CrowdsOfAccounts, AccountsOfOneNetworkRunTheirPagesAsAccountsOfManyDo) {
  constexpr std::size_t kAccounts = 20;
  const struct {
    const char* name;
    bool one_network;
    std::size_t told_later;
  } cases[] = {{"one network", true, 0}, {"a network each", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    teststub::StubServer quiet;
    quiet.set_fallback(
        {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = std::string(kDailyFeed), .held = true});
    teststub::Releasing release{quiet};
    ServerProcess server(feed_server_env({{"TALLYROOM_TRUSTED_PROXIES", "127.0.0.1"}}));
    std::vector<Person> crowd;
    for (std::size_t i = 0; i < kAccounts; ++i) {
      const std::string email = fmt::format("net{}@example.com", i);
      crowd.push_back(stored_person(server, email));
      testsupport::store_feed(server, email, quiet.url(fmt::format("/q{}.ics", i)), "Quieto");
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
