// Feed and CalDAV connections in the agenda: a scripted stub on 127.0.0.1 for the answers a real
// server will not give, and Radicale for real calendars.
//
// Covers src/calendars/fetch.cpp and src/providers/calendar/connection_fetch.cpp, and the order in
// which reads are written on their connections (src/calendars/agenda.cpp, src/calendars/cache.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calendars/cache.hpp"
#include "calendars/calendars.hpp"
#include "domain/text.hpp"
#include "outbound/guarded_fetch.hpp"
#include "outbound/http.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "support/agenda_problems.hpp"
#include "support/cost.hpp"
#include "support/held_lane.hpp"
#include "support/radicale.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

using core::Session;

namespace {

using calendars::Agenda;
using calendars::Date;
using testsupport::labelled;
using testsupport::Problems;

constexpr std::string_view kDenied = "Usuário ou senha recusados. Use uma senha de app, não a senha da conta.";
using providers::calendar::kTooMuchWork;

// One iCalendar text with one event per (uid, summary, start, end, rule) row; times in UTC.
struct Ev {
  std::string uid;
  std::string summary;
  std::string start;  // 20240506T130000Z
  std::string end;
  std::string rule = "";
};
std::string ics(const std::vector<Ev>& events) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tallyroom//Testes//PT\r\n";
  for (const Ev& e : events) {
    out += fmt::format("BEGIN:VEVENT\r\nUID:{}\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:{}\r\nDTEND:{}\r\nSUMMARY:{}\r\n",
                       e.uid, e.start, e.end, e.summary);
    if (!e.rule.empty()) out += "RRULE:" + e.rule + "\r\n";
    out += "END:VEVENT\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

// A multistatus answer holding each text as one calendar-data element.
std::string multistatus(const std::vector<std::string>& calendars) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )"
                    R"(xmlns:c="urn:ietf:params:xml:ns:caldav">)";
  for (std::size_t i = 0; i < calendars.size(); ++i)
    out += fmt::format(
        "<d:response><d:href>/e{}.ics</d:href><d:propstat><d:prop><c:calendar-data><![CDATA[{}]]></c:calendar-data>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
        i, calendars[i]);
  return out + "</d:multistatus>";
}

struct Sources : ::testing::Test, testsupport::AppFixture {
  teststub::StubServer stub;
  Session ana = user("u-ana");
  const Date may1{2024, 5, 1};
  const Date may31{2024, 5, 31};

  Sources() { with_demo(false); }

  // The App again, with or without the demo calendar, that may reach the peers on 127.0.0.1.
  void with_demo(bool demo) {
    t.remake([demo](app::AppParts& parts) {
      parts.calendar.demo = demo;
      parts.calendar.allow_private = true;
    });
  }

  // A connection row with its credentials and CalDAV collections sealed for it.
  std::string connection(std::string_view kind, const std::string& label, std::optional<std::string> address,
                         std::optional<std::string> username = std::nullopt,
                         std::optional<std::string> password = std::nullopt,
                         const std::vector<std::pair<std::string, std::string>>& collections = {}) {
    std::string id = app::new_id();
    auto sealed = [&](std::string_view field, const std::optional<std::string>& v) -> db::Value {
      if (!v) return db::Value();
      return calendars::seal(app().store(), id, field, *v).value();
    };
    std::string listed = "[";
    for (const auto& [url, name] : collections)
      listed += fmt::format(R"({}{{"url":"{}","name":"{}"}})", listed.size() > 1 ? "," : "", url, name);
    listed += "]";
    run("INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, username_cipher, "
        "secret_cipher, collections_cipher, created_at) VALUES (?1, ?2, ?3, ?4, 5, ?5, ?6, ?7, ?8, ?9)",
        {id, ana.id, kind, label, sealed("address", address), sealed("username", username), sealed("secret", password),
         sealed("collections", listed), app().now_stamp()});
    return id;
  }

  Agenda agenda(Date from, Date to) {
    auto r = calendars::agenda(app().calendars(), ana, from, to);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail());
    return r.value_or(Agenda{});
  }

  db::Row state(const std::string& id) {
    return row("SELECT last_error, synced_at FROM calendar_connections WHERE id = ?1", {id});
  }
};

std::vector<std::string> titles(const Agenda& a) {
  std::vector<std::string> out;
  for (const auto& s : a.shown) out.push_back(s.event.title);
  return out;
}

// ---- feeds ----

// "Atualizar agora" while a read of the feed is under way: that read still answers its own page,
// but what it read before the refresh is neither kept nor handed to the page that waited for it,
// which asks the feed again; so does the next page.
TEST_F(Sources, AReadUnderWayAtARefreshIsNotKept) {
  std::string id = connection("ics", "Feriados", stub.url("/f.ics"));
  stub.push({.status = 200, .body = ics({{"v", "Antigo", "20240510T130000Z", "20240510T140000Z"}}), .held = true});
  stub.set_fallback({.status = 200, .body = ics({{"n", "Novo", "20240510T130000Z", "20240510T140000Z"}})});
  Agenda before, waited;
  std::jthread reading([&] { before = agenda(may1, may31); });
  ASSERT_TRUE(stub.wait_for(1));
  auto under_way = app().calendar_cache->claim_read(ana.id, "2024-05-01|2024-05-31");
  ASSERT_FALSE(under_way.mine);
  std::jthread waiting([&] { waited = agenda(may1, may31); });
  ASSERT_TRUE(testsupport::eventually([&] { return under_way.read->done.waiting() == 1; }, "the second page to wait"));
  calendars::forget(app().calendars(), id);  // what the refresh route does
  stub.release();
  reading.join();
  waiting.join();
  EXPECT_EQ(titles(before), std::vector<std::string>{"Antigo"});
  EXPECT_EQ(titles(waited), std::vector<std::string>{"Novo"});

  EXPECT_EQ(titles(agenda(may1, may31)), std::vector<std::string>{"Novo"}) << "a read begun after it is kept";
  EXPECT_EQ(stub.count(), 2u);
}

// A second page of the owner while a read of their feed is under way waits for that read and
// answers from what it gave, a failure too (which is never cached), instead of asking the feed
// again; the demo calendar, which needs no network, never waits; other dates are read afresh.
TEST_F(Sources, ASecondPageOfTheOwnerAnswersFromTheReadUnderWay) {
  with_demo(true);
  const Date from{2025, 3, 4};
  const Date to{2025, 3, 10};  // the demo calendar's three events lie in it
  std::string id = connection("ics", "Feriados", stub.url("/f.ics"));
  stub.push({.status = 404, .held = true});
  stub.set_fallback({.status = 200, .body = ics({{"n", "Novo", "20250305T130000Z", "20250305T140000Z"}})});
  Agenda first, second;
  std::jthread reading([&] { first = agenda(from, to); });
  ASSERT_TRUE(stub.wait_for(1));
  auto under_way = app().calendar_cache->claim_read(ana.id, "2025-03-04|2025-03-10");
  ASSERT_FALSE(under_way.mine);
  std::jthread waiting([&] { second = agenda(from, to); });
  ASSERT_TRUE(testsupport::eventually([&] { return under_way.read->done.waiting() == 1; }, "the second page to wait"));

  {
    teststub::Releasing release{stub};
    run("UPDATE calendar_connections SET visible = 0 WHERE id = ?1", {id});
    auto demo_only = std::async(std::launch::async, [&] { return agenda(from, to); });
    ASSERT_EQ(demo_only.wait_for(testsupport::kWaitLimit), std::future_status::ready)
        << "the demo calendar waited for the feed";
    const Agenda demo = demo_only.get();
    EXPECT_EQ(demo.shown.size(), 3u);
    EXPECT_TRUE(demo.problems.empty());
    run("UPDATE calendar_connections SET visible = 1 WHERE id = ?1", {id});
  }
  reading.join();
  waiting.join();
  const Problems missing{{"Feriados", "O link não existe mais. Copie o link de novo no seu calendário. (HTTP 404)"}};
  EXPECT_EQ(labelled(first), missing);
  EXPECT_EQ(labelled(second), missing);
  EXPECT_EQ(second.shown.size(), 3u) << "the demo calendar's events";
  EXPECT_EQ(stub.count(), 1u);

  EXPECT_TRUE(agenda(Date(2025, 3, 5), Date(2025, 3, 5)).problems.empty()) << "other dates";
  EXPECT_EQ(stub.count(), 2u);
}

TEST_F(Sources, FeedGivesItsEventsUnderItsLabel) {
  std::string id = connection("ics", "Feriados", stub.url("/feriados.ics"));
  // A byte-order mark and blank lines before the calendar, and a byte that is not UTF-8.
  stub.push(
      {.status = 200,
       .headers = {{"Content-Type", "text/calendar"}},
       .body = "\xEF\xBB\xBF\r\n\r\n" + ics({{"f1", "Dia do Trabalho\xFF", "20240501T030000Z", "20240502T030000Z"},
                                             {"f2", "Fora", "20240701T030000Z", "20240702T030000Z"}})});
  Agenda a = agenda(may1, may31);
  ASSERT_EQ(a.shown.size(), 1u);
  EXPECT_EQ(a.shown[0].key, id + "~f1");
  EXPECT_EQ(a.shown[0].calendar, "Feriados");
  EXPECT_EQ(a.shown[0].provider, "cal:" + id);
  EXPECT_EQ(a.shown[0].color, 5);
  EXPECT_EQ(a.shown[0].event.calendar, "Feriados");
  EXPECT_EQ(a.shown[0].event.title, "Dia do Trabalho\uFFFD");
  EXPECT_TRUE(a.problems.empty());
  EXPECT_EQ(stub.requests().at(0).method, "GET");
  EXPECT_TRUE(state(id).is_null(0));
  EXPECT_EQ(state(id).text(1), "2025-03-04T12:00:00.000Z");
}

TEST_F(Sources, FeedFailures) {
  struct Case {
    teststub::Answer answer;
    std::string message;
  };
  const Case cases[] = {
      {{.status = 200, .body = "<html><body>Entrar</body></html>"},
       "Esse link não devolveu um calendário (.ics). Confira se copiou o endereço iCal."},
      {{.status = 201, .body = ics({})}, "O servidor do calendário recusou a chamada. (HTTP 201)"},
      {{.status = 403}, "O link recusou o acesso. Ele pode ter sido redefinido; copie o link de novo. (HTTP 403)"},
      {{.status = 410}, "O link não existe mais. Copie o link de novo no seu calendário. (HTTP 410)"},
      {{.status = 500}, "O servidor do calendário recusou a chamada. (HTTP 500)"},
  };
  std::string id = connection("ics", "Feed", stub.url("/f.ics"));
  for (const Case& c : cases) {
    stub.push(c.answer);
    Agenda a = agenda(may1, may1);
    EXPECT_EQ(labelled(a), (Problems{{"Feed", c.message}})) << c.message;
    EXPECT_EQ(state(id).text(0), c.message);
  }
  run("DELETE FROM calendar_connections");
  connection("ics", "Sem endereço", std::nullopt);
  EXPECT_EQ(labelled(agenda(may1, may1)), (Problems{{"Sem endereço", "Falta o endereço do calendário."}}));
}

// A read is written on its connection only when it changes what the row shows: another last
// error, or a good read where the row shows none within the last minute; the same failure again,
// or a good read within a minute of the last one written, writes nothing (no commit). The agenda
// shows what each read found.
TEST_F(Sources, AReadIsWrittenOnlyWhenItChangesWhatTheConnectionShows) {
  using namespace std::chrono_literals;
  const std::string id = connection("ics", "Feed", stub.url("/f.ics"));
  const std::string server_error = "O servidor do calendário recusou a chamada. (HTTP 500)";
  const std::string gone = "O link não existe mais. Copie o link de novo no seu calendário. (HTTP 410)";
  const struct {
    const char* name;
    teststub::Answer answer;
    std::chrono::seconds later;
    bool written;
    std::optional<std::string> last_error;
  } steps[] = {
      {"a first failure", {.status = 500}, 0s, true, server_error},
      {"the same failure", {.status = 500}, 10s, false, server_error},
      {"another failure", {.status = 410}, 10s, true, gone},
      {"a good read", {.status = 200, .body = ics({})}, 10s, true, std::nullopt},
      {"a good read 30 s later", {.status = 200, .body = ics({})}, 30s, false, std::nullopt},
      {"a good read 61 s after the last written", {.status = 200, .body = ics({})}, 31s, true, std::nullopt},
  };
  Date day = may1;
  std::string synced;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    t.clock->advance(step.later);
    stub.push(step.answer);
    const std::uint64_t before = app().database.generation();
    Agenda a = agenda(day, day);
    day = day + 1;  // a window of its own: no read is kept for it
    EXPECT_EQ(app().database.generation() != before, step.written);
    const calendars::Connection* shown = a.connection(id);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->last_error, step.last_error);
    EXPECT_EQ(state(id).opt_text(0), step.last_error);
    if (step.written && !step.last_error) synced = app().now_stamp();
    if (!synced.empty()) {
      EXPECT_EQ(state(id).text(1), synced) << "the last good read written";
    }
  }
}

// What reads find goes on the connection in the order the reads began, whichever ends first: two
// pages that listed the connection before either read (a good read shown a moment before) read
// it one after the other, the first answered 500 and the second 200: the second's state stands.
// Then a read that ends after a read begun later (its answer held) writes nothing over it.
TEST_F(Sources, TheStateOfTheNewestReadStandsWhicheverEndsFirst) {
  using namespace std::chrono_literals;
  const std::string id = connection("ics", "Feed", stub.url("/f.ics"));
  stub.push({.status = 200, .body = ics({})});
  agenda(may1, may1);
  auto listed = calendars::list(app().calendars(), ana);
  ASSERT_TRUE(listed);
  auto it = std::ranges::find(*listed, id, &calendars::Connection::id);
  ASSERT_NE(it, listed->end());
  const calendars::Connection before = *it;
  ASSERT_TRUE(before.synced_at);
  ASSERT_FALSE(before.last_error);
  t.clock->advance(10s);

  stub.push({.status = 500});
  calendars::sync_task(app().calendars(), ana, before, 0, Date(2024, 5, 2), Date(2024, 5, 2));
  EXPECT_EQ(state(id).opt_text(0), "O servidor do calendário recusou a chamada. (HTTP 500)");
  stub.push({.status = 200, .body = ics({})});
  calendars::sync_task(app().calendars(), ana, before, 0, Date(2024, 5, 3), Date(2024, 5, 3));
  EXPECT_EQ(state(id).opt_text(0), std::nullopt) << "the later read's state, though the listing showed it already";
  EXPECT_EQ(state(id).opt_text(1), app().now_stamp());

  stub.push({.status = 500, .held = true});
  const std::size_t asked = stub.count();
  auto older = std::async(std::launch::async, [&] {
    return calendars::sync_task(app().calendars(), ana, before, 0, Date(2024, 5, 4), Date(2024, 5, 4));
  });
  ASSERT_TRUE(testsupport::eventually([&] { return stub.count() > asked; }, "the first read to reach the feed"));
  t.clock->advance(70s);
  stub.push({.status = 200, .body = ics({})});
  calendars::sync_task(app().calendars(), ana, before, 0, Date(2024, 5, 5), Date(2024, 5, 5));
  const std::string synced = app().now_stamp();
  EXPECT_EQ(state(id).opt_text(1), synced);
  stub.release();
  EXPECT_FALSE(older.get().outcome) << "the older read failed";
  EXPECT_EQ(state(id).opt_text(0), std::nullopt) << "its failure is not written over the newer read";
  EXPECT_EQ(state(id).opt_text(1), synced);
}

// Events whose rules look at many dates and find none: each rule stops at its event's share of
// the work (one sixtieth of a read's budget).
std::vector<Ev> nothing_found(int events) {
  std::vector<Ev> out;
  for (int i = 0; i < events; ++i)
    out.push_back({fmt::format("n{}", i), "Nunca", "20000101T100000Z", "20000101T110000Z",
                   "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=366"});
  return out;
}

// A calendar of `n` empty lines: each line costs work before any is read.
std::string empty_lines(int n) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < n; ++i) text += "X:\r\n";
  return text + "END:VCALENDAR\r\n";
}

// A feed whose reading would cost more work than one read of a connection may do is refused with
// the text that names the cause.
TEST_F(Sources, FeedsThatWouldCostTooMuchWorkAreRefused) {
  // RDATEs of a third of the budget after rules of two thirds of it.
  std::string listed = ics(nothing_found(40));
  std::string rdates = "RDATE;VALUE=DATE:20000102";
  for (int i = 1; i < 500'000; ++i) rdates += ",20000102";
  listed.insert(listed.rfind("END:VEVENT"), rdates + "\r\n");
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"periods that find nothing", ics(nothing_found(61))},
      {"RDATEs after rules", listed},
      {"1.9 million lines", empty_lines(1'900'000)},
  };
  std::string id = connection("ics", "Feed", stub.url("/f.ics"));
  for (const Case& c : cases) {
    ASSERT_LT(c.text.size(), providers::calendar::kFeedLimit) << c.why;
    calendars::forget(app().calendars(), id);
    stub.push({.status = 200, .body = c.text});
    EXPECT_EQ(labelled(agenda(may1, may1)), (Problems{{"Feed", std::string(kTooMuchWork)}})) << c.why;
    EXPECT_EQ(state(id).text(0), kTooMuchWork) << c.why;
  }
}

// `n` daily rules from 1900 that ask for 31 February: each looks at its 20000 periods and finds
// nothing, about one fifteen-hundredth of a read's budget.
std::vector<Ev> never_february_31(int n) {
  std::vector<Ev> out;
  for (int i = 0; i < n; ++i)
    out.push_back({fmt::format("f{}", i), "Nunca", "19000101T100000Z", "19000101T110000Z",
                   "FREQ=DAILY;COUNT=5;BYMONTH=2;BYMONTHDAY=31"});
  return out;
}

// The calendars of a CalDAV account share the account's budget as they are read: each may do
// what is left divided among itself and the calendars after it. One that passes its share is
// refused alone, with its name, and the account's other calendars keep their events, whatever
// the order; a calendar read after cheap ones may use what they left. Such a read is kept like a
// good one: the next page within two minutes asks no calendar again.
TEST_F(Sources, ACalDavCalendarOverItsShareIsRefusedAlone) {
  const std::string personal = multistatus({ics({{"p1", "Dentista", "20240501T130000Z", "20240501T140000Z"}})});
  // Past any share of the budget: the whole of it and more.
  const std::string shared = multistatus({ics(never_february_31(1'600))});
  // Three fifths of the budget: past half of it, within what a cheap calendar leaves.
  const std::string large = multistatus({ics(never_february_31(900))});
  const std::string refused = ": " + std::string(kTooMuchWork);
  const struct Case {
    std::vector<std::pair<std::string, const std::string*>> calendars;  // name and answer, in order
    std::vector<std::string> refused;                                   // the calendars refused
  } cases[] = {
      {{{"Pessoal", &personal}, {"Compartilhado", &shared}}, {"Compartilhado"}},
      {{{"Compartilhado", &shared}, {"Pessoal", &personal}}, {"Compartilhado"}},
      {{{"Pessoal", &personal}, {"Grande", &large}}, {}},
      {{{"Grande", &large}, {"Pessoal", &personal}}, {"Grande"}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> collections;
    for (const auto& [name, answer] : c.calendars) {
      collections.emplace_back(stub.url("/" + name + "/"), name);
      stub.push({.status = 207, .body = *answer});
    }
    SCOPED_TRACE(c.calendars.front().first + " first");
    const std::size_t asked = stub.count();
    std::string id = connection("caldav", "Conta", stub.url("/"), "ana", "senha", collections);
    Problems problems;
    if (!c.refused.empty()) problems.emplace_back("Conta", c.refused.front() + refused);
    for (int page = 0; page < 2; ++page) {
      Agenda a = agenda(may1, may1);
      EXPECT_EQ(titles(a), std::vector<std::string>{"Dentista"}) << "page " << page;
      EXPECT_EQ(labelled(a), problems) << "page " << page;
    }
    EXPECT_EQ(stub.count(), asked + c.calendars.size()) << "the second page asked no calendar again";
    if (c.refused.empty()) EXPECT_TRUE(state(id).is_null(0));
    else EXPECT_EQ(state(id).text(0), c.refused.front() + refused);
    run("DELETE FROM calendar_connections");
  }
}

// The pages' fibers run on the blocking pool; the reading of calendars' texts on the reading lane.
// One person's 12 costly feeds wait for the lane, every thread of which the test holds, without
// holding any of the pool's: another person's pages, asked for while the feeds wait, answer before
// any feed is read. Read on the pool, or waiting for the lane on a thread of it, the feeds would
// hold all of its threads, and a page would wait behind them.
TEST_F(Sources, OnePersonsCostlyReadsDoNotDelayAnothersPages) {
  constexpr std::size_t kFeeds = 12;
  stub.set_fallback({.status = 200, .body = ics(never_february_31(200))});
  for (std::size_t i = 0; i < kFeeds; ++i)
    connection("ics", fmt::format("Feed {}", i), stub.url(fmt::format("/f{}.ics", i)));
  const Session bia = user("u-bia");  // no calendar to read: her page only asks the database

  runtime::Runtime runtime;
  // Runs the agenda of `who` as a page does, on a fiber of the pool; ready when it has answered.
  auto page = [&](const Session& who) {
    auto answered = std::make_shared<std::promise<Agenda>>();
    auto future = answered->get_future();
    EXPECT_TRUE(runtime.spawn_fiber([this, &who, answered] {
      auto r = calendars::agenda(app().calendars(), who, may1, may1);
      answered->set_value(r.value_or(Agenda{}));
    }));
    return future;
  };

  lanes::Lane& lane = app().context.reading();
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  auto reads = page(ana);
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kFeeds; },
                                      "every one of Ana's feeds to wait for the reading lane",
                                      [&] { return std::to_string(lane.waiting()) + " waiting"; }));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(page(bia).wait_for(testsupport::kWaitLimit), std::future_status::ready)
        << "Bia's page " << i + 1 << " waited behind the feeds (" << lane.waiting() << " waiting for the lane)";
  EXPECT_EQ(lane.waiting(), kFeeds) << "a feed was read while the lane was held";
  EXPECT_EQ(reads.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the feeds were read while they waited for the lane";

  held.release();
  ASSERT_EQ(reads.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  const Agenda read = reads.get();
  EXPECT_TRUE(read.problems.empty()) << (read.problems.empty() ? "" : read.problems.front().sentence);
  EXPECT_EQ(read.connections.size(), kFeeds);
}

// The readings that wait for the reading lane (held here) have a room of kReadingRoom places, and
// each waits no longer than its page's time. One person's feeds, three more than the room holds
// (stored straight, past what the add form allows), fill the room, and those past it are told
// at once that the server is busy. Another person's page, whose time is short, takes a place of
// hers (she has the most waiting) and is told busy once its time has passed, while the lane is
// still held. Neither page records a busy reading as its feed's error. Once the lane goes on, the
// first page is answered: the feeds that kept their places with their events, the others busy.
TEST_F(Sources, TheReadingLanesRoomIsBoundedAndAReadingWaitsNoLongerThanItsPage) {
  constexpr std::size_t kRoom = calendars::kReadingRoom;
  constexpr std::size_t kFeeds = kRoom + 3;
  stub.set_fallback({.status = 200, .body = ics({{"e", "Ensaio", "20240510T130000Z", "20240510T140000Z"}})});
  std::vector<std::string> hers;
  for (std::size_t i = 0; i < kFeeds; ++i)
    hers.push_back(connection("ics", fmt::format("Feed {}", i), stub.url(fmt::format("/f{}.ics", i))));
  const Session bia = user("u-bia");
  const std::string bias_feed = connection("ics", "Dela", stub.url("/dela.ics"));
  run("UPDATE calendar_connections SET owner_id = ?1 WHERE id = ?2", {bia.id, bias_feed});

  runtime::Runtime runtime;
  // The agenda of `who` as a page with `time` to wait (none: the agenda's own) asks for it, on a
  // fiber of the pool; ready when it has answered.
  auto page = [&](const Session& who, std::optional<std::chrono::milliseconds> time) {
    auto answered = std::make_shared<std::promise<Agenda>>();
    auto future = answered->get_future();
    EXPECT_TRUE(runtime.spawn_fiber([this, &who, answered, time] {
      if (time) fiber::set_deadline(std::chrono::steady_clock::now() + *time);
      auto r = calendars::agenda(app().calendars(), who, may1, may31);
      answered->set_value(r.value_or(Agenda{}));
    }));
    return future;
  };
  lanes::Lane& lane = app().context.reading();
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());

  auto anas = page(ana, std::nullopt);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return stub.count() >= kFeeds && lane.waiting() >= kRoom; }, "her feeds to be fetched and fill the room",
      [&] { return fmt::format("{} fetched, {} waiting", stub.count(), lane.waiting()); }));
  EXPECT_EQ(lane.waiting(), kRoom) << "no more readings wait than the room holds";

  auto bias = page(bia, std::chrono::milliseconds(300));
  ASSERT_EQ(bias.wait_for(testsupport::kWaitLimit), std::future_status::ready) << "her page, with the lane held";
  EXPECT_EQ(labelled(bias.get()), (Problems{{"Dela", std::string(outbound::kServerBusy)}}));
  EXPECT_TRUE(state(bias_feed).is_null(0)) << "a busy reading is no error of the feed";
  EXPECT_EQ(anas.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "her feeds still wait for the lane";

  held.release();
  ASSERT_EQ(anas.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  const Agenda read = anas.get();
  const Problems problems = labelled(read);
  for (const auto& [label, sentence] : problems) EXPECT_EQ(sentence, outbound::kServerBusy) << label;
  // Those past the room, and the one whose place the other page took; one that came to the lane
  // late, once that page had gone, may have found its place.
  EXPECT_GE(problems.size(), 1u);
  EXPECT_LE(problems.size(), 4u);
  EXPECT_EQ(titles(read).size(), kFeeds - problems.size());
  for (const std::string& id : hers) EXPECT_TRUE(state(id).is_null(0)) << "no feed has an error";
}

// A reading that its caller drops (its page has gone before its turn on the reading lane came)
// ends the read of a feed or a CalDAV calendar as one the server ended, which the agenda neither
// records nor keeps: never as a calendar without events.
TEST_F(Sources, AReadingDroppedBeforeItsTurnEndsAsTheServerEndedIt) {
  namespace cal = providers::calendar;
  const std::string text = ics({{"e", "Ensaio", "20240510T130000Z", "20240510T140000Z"}});
  stub.push({.status = 200, .body = text});
  stub.push({.status = 207, .body = multistatus({text})});
  const cal::ReadWork dropped = [](const std::function<void()>&) {
    return std::optional(cal::CalendarProblem::Kind::Stopped);
  };
  const cal::FetchWindow window{*domain::time::parse_rfc3339("2024-05-01T00:00:00Z"),
                                *domain::time::parse_rfc3339("2024-06-01T00:00:00Z"), cctz::civil_day(2024, 5, 1),
                                cctz::civil_day(2024, 5, 31)};
  const auto settings = cal::fetch_settings(app().calendar, app().outbound);
  auto feed = cal::fetch_feed(settings, stub.url("/f.ics"), "Feriados", window, dropped);
  ASSERT_FALSE(feed) << feed->events.size() << " events";
  EXPECT_TRUE(feed.error().ended_by_stop()) << feed.error().sentence();
  EXPECT_EQ(feed.error().sentence(), outbound::kServerStopping);
  auto caldav = cal::fetch_caldav(settings, cal::Credentials{"ana", "senha"},
                                  {cal::Collection{stub.url("/cal/"), "Casa"}}, window, dropped);
  ASSERT_FALSE(caldav) << caldav->events.size() << " events";
  EXPECT_TRUE(caldav.error().ended_by_stop()) << caldav.error().sentence();
  EXPECT_EQ(caldav.error().sentence(), "Casa: " + std::string(outbound::kServerStopping));
  EXPECT_EQ(stub.count(), 2u);
}

// Whether a read's failure, or the problem of a read that gave events, is a refusal for its work
// alone: only then is it kept. The kinds of its problems decide, whatever their texts and the
// names of their calendars say.
TEST(RefusedForWork, EveryCalendarItNamesWasRefusedForItsWork) {
  using providers::calendar::CalendarProblem;
  using Kind = CalendarProblem::Kind;
  const CalendarProblem work = CalendarProblem::of(Kind::RefusedForWork);
  const CalendarProblem denied{Kind::Provider, "Usuário ou senha recusados. (HTTP 401)"};
  const CalendarProblem failing{Kind::Provider, "O servidor CalDAV recusou a chamada. (HTTP 500)"};
  auto of = [](CalendarProblem problem, std::string calendar) {
    problem.calendar = std::move(calendar);
    return problem;
  };
  const struct {
    providers::calendar::FetchProblem read;
    bool refused;
  } cases[] = {
      {{{work}}, true},
      {{{of(work, "Compartilhado")}}, true},
      {{{of(work, "A"), of(work, "B")}}, true},
      {{{of(denied, "A"), of(work, "B")}}, false},
      {{{of(work, "A"), of(failing, "B")}}, false},
      {{{of(work, "Um · dois")}}, true},  // a name holding the separator is a name like any other
      {{{failing}}, false},
      {{{CalendarProblem{Kind::Provider, std::string(kTooMuchWork)}}}, false},  // the text alone says nothing
  };
  for (const auto& c : cases) EXPECT_EQ(c.read.refused_for_work(), c.refused) << c.read.sentence();
}

// What is done with a read that failed follows from the kind of its problem: whether it is kept
// like a good read, whether the server ended it (then it is neither kept nor recorded), and the
// sentence shown on the page and stored as the connection's last error. A text that reads like
// another kind's sentence changes nothing.
TEST(ReadProblems, TheKindDecidesWhatIsDoneWithARead) {
  namespace cal = providers::calendar;
  using Kind = cal::CalendarProblem::Kind;
  const std::string stopping(outbound::kServerStopping);
  const struct Case {
    cal::CalendarProblem problem;
    bool kept;
    bool stopped;
    std::string sentence;
  } cases[] = {
      {cal::CalendarProblem::of(Kind::RefusedForWork), true, false, std::string(kTooMuchWork)},
      {cal::CalendarProblem::of(Kind::Stopped), false, true, stopping},
      {cal::CalendarProblem::of(Kind::NoBridge), false, false, "O Orlim Quorla não está ligado a este servidor."},
      {cal::CalendarProblem::of(Kind::NoCredentials), false, false, "Faltam usuário e senha."},
      {cal::CalendarProblem::of(Kind::NoAddress), false, false, "Falta o endereço do calendário."},
      {cal::CalendarProblem::of(Kind::NotReadHere), false, false,
       "Esse tipo de calendário ainda não é lido por este servidor."},
      {{Kind::Unopened, "Banco indisponível."}, false, false, "Banco indisponível."},
      {cal::CalendarProblem::of(outbound::server_stopping()), false, true, stopping},
      {cal::CalendarProblem::of(
           outbound::ProviderError{"O link não existe mais.", 410, outbound::ProviderErrorKind::HttpStatus}),
       false, false, "O link não existe mais. (HTTP 410)"},
      {{Kind::Provider, "O servidor CalDAV recusou a chamada. (HTTP 500)", "Casa"},
       false,
       false,
       "Casa: O servidor CalDAV recusou a chamada. (HTTP 500)"},
      // Texts that read like another kind's sentence.
      {{Kind::Provider, stopping}, false, false, stopping},
      {{Kind::Provider, "Casa", stopping}, false, false, stopping + ": Casa"},
      {{Kind::Provider, std::string(kTooMuchWork)}, false, false, std::string(kTooMuchWork)},
      {{Kind::RefusedForWork, "Outro texto."}, true, false, "Outro texto."},
      {{Kind::Stopped, "Outro texto."}, false, true, "Outro texto."},
  };
  const auto now = *domain::time::parse_rfc3339("2024-05-01T12:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    const cal::FetchOutcome outcome = cal::failed(c.problem);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(calendars::EventCache::entry_of(now, outcome).has_value(), c.kept);
    EXPECT_EQ(outcome.error().ended_by_stop(), c.stopped);
    EXPECT_EQ(outcome.error().sentence(), c.sentence);
  }
}

// What a calendar is called decides nothing: a calendar whose name holds the separator of the
// problems, refused for its work, is kept as every such refusal is; one named like the stopping
// server's sentence, whose password is refused, is recorded as every failure is.
TEST_F(Sources, WhatACalendarIsCalledDecidesNothing) {
  stub.push({.status = 207, .body = multistatus({ics({{"p1", "Dentista", "20240501T130000Z", "20240501T140000Z"}})})});
  stub.push({.status = 207, .body = multistatus({ics(never_february_31(1'600))})});
  const std::string split = connection("caldav", "Conta", stub.url("/"), "ana", "senha",
                                       {{stub.url("/p/"), "Pessoal"}, {stub.url("/s/"), "Um · dois"}});
  const Problems refused{{"Conta", "Um · dois: " + std::string(kTooMuchWork)}};
  for (int page = 0; page < 2; ++page) EXPECT_EQ(labelled(agenda(may1, may1)), refused) << "page " << page;
  EXPECT_EQ(stub.count(), 2u) << "the second page asked no calendar again";
  EXPECT_EQ(state(split).text(0), refused[0].second);
  run("DELETE FROM calendar_connections");

  const std::string stopping(outbound::kServerStopping);
  const std::string denied =
      connection("caldav", "Outra", stub.url("/"), "ana", "senha", {{stub.url("/x/"), stopping}});
  stub.push({.status = 401});
  const std::string problem = stopping + ": " + std::string(kDenied) + " (HTTP 401)";
  EXPECT_EQ(labelled(agenda(may1, may1)), (Problems{{"Outra", problem}}));
  EXPECT_EQ(state(denied).text(0), problem) << "recorded as the connection's last error";
}

// A read refused for its work is kept like a good one: for two minutes the agenda shows the
// refusal without asking the source again, then asks it again.
TEST_F(Sources, ARefusedReadIsKeptForTwoMinutes) {
  std::string id = connection("ics", "Feed", stub.url("/f.ics"));
  stub.set_fallback({.status = 200, .body = empty_lines(1'900'000)});
  const Problems refused{{"Feed", std::string(kTooMuchWork)}};
  const auto start = t.clock->now();
  EXPECT_EQ(labelled(agenda(may1, may1)), refused);
  t.clock->set(start + std::chrono::seconds(100));
  EXPECT_EQ(labelled(agenda(may1, may1)), refused);
  EXPECT_EQ(stub.count(), 1u) << "served from the cache within two minutes";
  EXPECT_EQ(state(id).text(0), kTooMuchWork);

  t.clock->set(start + std::chrono::seconds(130));
  EXPECT_EQ(labelled(agenda(may1, may1)), refused);
  EXPECT_EQ(stub.count(), 2u) << "asked again after two minutes";

  // Other failures are not kept: each agenda asks again.
  stub.set_fallback({.status = 500});
  t.clock->set(start + std::chrono::seconds(300));
  agenda(may1, may1);
  agenda(may1, may1);
  EXPECT_EQ(stub.count(), 4u);
}

// ---- CalDAV against the stub ----

TEST_F(Sources, CalDavAsksEachCollectionWithOneReport) {
  std::string id = connection("caldav", "Trabalho", stub.url("/"), "ana", "senha",
                              {{stub.url("/a/"), "Reuniões"}, {stub.url("/b/"), "Pessoal"}});
  stub.push({.status = 207,
             .body = multistatus({ics({{"r1", "Planejamento", "20240506T130000Z", "20240506T140000Z"}}),
                                  ics({{"r2", "Revisão", "20240507T130000Z", "20240507T140000Z"}})})});
  stub.push({.status = 207, .body = multistatus({ics({{"p1", "Dentista", "20240508T130000Z", "20240508T140000Z"}})})});
  Agenda a = agenda(may1, may31);
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Planejamento", "Revisão", "Dentista"}));
  EXPECT_EQ(a.shown[2].event.calendar, "Pessoal");
  EXPECT_EQ(a.shown[2].calendar, "Trabalho");
  EXPECT_TRUE(a.problems.empty());

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/a/");
  EXPECT_EQ(seen[1].target, "/b/");
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "REPORT");
    EXPECT_EQ(r.header("depth"), "1");
    EXPECT_EQ(r.header("authorization"), "Basic " + crypto::base64_encode(crypto::bytes_of("ana:senha")));
    // The window of May in São Paulo.
    EXPECT_NE(r.body.find(R"(<c:time-range start="20240501T030000Z" end="20240601T030000Z"/>)"), std::string::npos);
  }
  EXPECT_TRUE(state(id).is_null(0));
}

TEST_F(Sources, CalDavKeepsTheEventsAndReportsTheCollectionsThatFailed) {
  std::string id =
      connection("caldav", "Trabalho", stub.url("/"), "ana", "senha",
                 {{stub.url("/a/"), "Reuniões"}, {stub.url("/b/"), "Pessoal"}, {stub.url("/c/"), "Velho"}});
  const std::string expected =
      fmt::format("Pessoal: {} (HTTP 401) · Velho: O servidor CalDAV devolveu XML inválido.", kDenied);
  for (int round = 0; round < 2; ++round) {
    stub.push(
        {.status = 207, .body = multistatus({ics({{"r1", "Planejamento", "20240506T130000Z", "20240506T140000Z"}})})});
    stub.push({.status = 401});
    stub.push({.status = 207, .body = "não é XML"});
    Agenda a = agenda(may1, may31);
    EXPECT_EQ(titles(a), std::vector<std::string>{"Planejamento"});
    EXPECT_EQ(labelled(a), (Problems{{"Trabalho", expected}}));
    EXPECT_EQ(state(id).text(0), expected);
    EXPECT_EQ(state(id).text(1), "2025-03-04T12:00:00.000Z");
  }
  // Not kept in the cache: the second agenda asked every collection again.
  EXPECT_EQ(stub.count(), 6u);
}

TEST_F(Sources, CalDavOutcomes) {
  struct Case {
    const char* why;
    std::vector<teststub::Answer> answers;
    std::size_t collections;
    std::optional<std::string> password;
    std::optional<std::string> problem;
  };
  const std::string empty = multistatus({});
  // An answer whose document type gives every element an attribute of 60 KB.
  std::string attlist = empty;
  attlist.insert(attlist.find("?>") + 2,
                 "<!DOCTYPE d:multistatus [<!ATTLIST d:response x CDATA \"" + std::string(60'000, 'x') + "\">]>");
  std::string elements;
  for (int i = 0; i < 5'000; ++i) elements += "<d:response/>";
  attlist.insert(attlist.rfind("</d:multistatus>"), elements);
  const Case cases[] = {
      {"no events and one refusal: only that refusal",
       {{.status = 207, .body = empty}, {.status = 401}},
       2,
       "senha",
       fmt::format("B: {} (HTTP 401)", kDenied)},
      {"403 reads as 401", {{.status = 403}}, 1, "senha", fmt::format("A: {} (HTTP 401)", kDenied)},
      {"every collection fails",
       {{.status = 404}, {.status = 500}},
       2,
       "senha",
       "A: O servidor CalDAV recusou a chamada. (HTTP 404) · B: O servidor CalDAV recusou a chamada. (HTTP 500)"},
      {"no stored collection", {}, 0, "senha", std::nullopt},
      {"no events, no failure", {{.status = 207, .body = empty}}, 1, "senha", std::nullopt},
      {"a document type, refused before any element copies its attribute default",
       {{.status = 207, .body = attlist}},
       1,
       "senha",
       "A: O servidor CalDAV devolveu XML inválido."},
      {"no password", {}, 1, std::nullopt, "Faltam usuário e senha."},
  };
  const std::vector<std::pair<std::string, std::string>> all{{stub.url("/a/"), "A"}, {stub.url("/b/"), "B"}};
  for (const Case& c : cases) {
    run("DELETE FROM calendar_connections");
    std::string id = connection("caldav", "Conta", stub.url("/"), "ana", c.password,
                                {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.collections)});
    for (const auto& answer : c.answers) stub.push(answer);
    Agenda a = agenda(may1, may1);
    EXPECT_TRUE(a.shown.empty()) << c.why;
    if (c.problem) {
      EXPECT_EQ(labelled(a), (Problems{{"Conta", *c.problem}})) << c.why;
      EXPECT_TRUE(state(id).is_null(1)) << c.why;
    } else {
      EXPECT_TRUE(a.problems.empty()) << c.why;
      EXPECT_TRUE(state(id).is_null(0)) << c.why;
    }
  }
}

// A CalDAV answer is read on its calendar's share of the read's budget, its XML tree too: 3 MB of
// elements of ten attributes would cost the parser about ten microseconds each and keep about 750
// bytes of tree each; they are refused for that, and the calendar that gave events beside them
// keeps its events.
TEST_F(Sources, ACalDavAnswerWhoseTreeWouldHoldTooMuchIsRefusedForIt) {
  std::string elements = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
  for (int i = 0; i < 50'000; ++i) elements += R"(<d:a b0="" b1="" b2="" b3="" b4="" b5="" b6="" b7="" b8="" b9=""/>)";
  elements += "</d:multistatus>";
  stub.push({.status = 207, .body = elements});
  stub.push({.status = 207, .body = multistatus({ics({{"p1", "Dentista", "20240501T130000Z", "20240501T140000Z"}})})});
  connection("caldav", "Conta", stub.url("/"), "ana", "senha", {{stub.url("/a/"), "A"}, {stub.url("/b/"), "B"}});
  Agenda a = agenda(may1, may1);
  EXPECT_EQ(titles(a), std::vector<std::string>{"Dentista"});
  EXPECT_EQ(labelled(a), (Problems{{"Conta", "A: " + std::string(kTooMuchWork)}}));
}

// The calendars of a CalDAV account are read on one budget whatever their answers hold. Four that
// each answer one element name of 3.7 MB were read whole, charged as text of their length while the
// parser read each name again and copied it as its buffer grew, at several times that cost: the
// four took a second of a processor through a page. Now each is refused for its work, and their
// reading takes the processor less time than four answers of text of their length.
TEST_F(Sources, ACalDavAccountsAnswersCostNoMoreThanTheirWork) {
  namespace cal = providers::calendar;
  const std::string name = "d:" + std::string(3'700'000, 'n');
  const std::string head = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
  const std::string names = head + "<" + name + "></" + name + "></d:multistatus>";
  const std::string text =
      head + "<d:a>" + std::string(names.size() - head.size() - 27, 'x') + "</d:a></d:multistatus>";
  ASSERT_EQ(text.size(), names.size());
  std::vector<cal::Collection> collections;
  for (int i = 0; i < 4; ++i) collections.push_back({stub.url(fmt::format("/c{}/", i)), fmt::format("C{}", i)});
  const cal::FetchWindow window{*domain::time::parse_rfc3339("2024-05-01T00:00:00Z"),
                                *domain::time::parse_rfc3339("2024-06-01T00:00:00Z"), cctz::civil_day(2024, 5, 1),
                                cctz::civil_day(2024, 5, 31)};
  const auto settings = cal::fetch_settings(app().calendar, app().outbound);
  // The account read with every calendar answering `answer`, and the processor time of its
  // readings alone (the transfers aside).
  auto read = [&](const std::string& answer) {
    for (std::size_t i = 0; i < collections.size(); ++i) stub.push({.status = 207, .body = answer});
    std::chrono::microseconds reading{0};
    const cal::ReadWork timed = [&](const std::function<void()>& work) {
      reading += testsupport::cost_of(work).cpu;
      return std::optional<cal::CalendarProblem::Kind>();
    };
    auto outcome = cal::fetch_caldav(settings, cal::Credentials{"ana", "senha"}, collections, window, timed);
    return std::pair(std::move(outcome), reading);
  };
  const auto [of_names, names_cpu] = read(names);
  const auto [of_text, text_cpu] = read(text);
  ASSERT_FALSE(of_names) << "read whole";
  EXPECT_TRUE(of_names.error().refused_for_work()) << of_names.error().sentence();
  EXPECT_EQ(of_names.error().problems.size(), collections.size()) << of_names.error().sentence();
  ASSERT_TRUE(of_text) << of_text.error().sentence();
  EXPECT_LE(names_cpu, text_cpu) << names_cpu.count() << " µs reading the names, " << text_cpu.count()
                                 << " µs reading the text";
}

TEST_F(Sources, ALongFailureIsStoredCutAndShownWhole) {
  const std::string name(80, 'n');
  std::string id = connection("caldav", "Conta", stub.url("/"), "ana", "senha",
                              {{stub.url("/a/"), name}, {stub.url("/b/"), name}, {stub.url("/c/"), name}});
  stub.set_fallback({.status = 404});
  Agenda a = agenda(may1, may1);
  ASSERT_EQ(a.problems.size(), 1u);
  const std::string& shown = a.problems[0].sentence;
  EXPECT_GT(domain::text::char_count(shown), 300u);
  EXPECT_EQ(state(id).text(0), domain::text::first_chars(shown, 300));
}

// ---- CalDAV against Radicale ----

class RadicaleAgenda : public Sources {
 protected:
  void SetUp() override {
    server = std::make_unique<testradicale::Radicale>(dir.path(), "ana", "s3nha-de-app");
    ASSERT_EQ(server->error(), "");
    ASSERT_EQ(server->mkcalendar("/ana/trabalho/", "Trabalho", "VEVENT"), 201);
    ASSERT_EQ(server->mkcalendar("/ana/casa/", "Casa", "VEVENT"), 201);
  }

  // PUT, DELETE and the like with the account's password; the status.
  int send(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    outbound::HttpRequest request;
    request.method = method;
    request.url = server->url(path);
    request.headers = {{"Authorization", "Basic " + crypto::base64_encode(crypto::bytes_of("ana:s3nha-de-app"))}};
    if (body) request.headers.emplace_back("Content-Type", "text/calendar; charset=utf-8");
    request.body = std::move(body);
    request.timeout = testsupport::patient(std::chrono::seconds(10));
    auto answer = outbound::http_client().send(request);
    return answer ? answer->status : -1;
  }

  testsupport::TempDir dir;
  std::unique_ptr<testradicale::Radicale> server;
};

TEST_F(RadicaleAgenda, TwoCalendarsAWeeklyEventAndADeletedCalendar) {
  ASSERT_EQ(send("PUT", "/ana/trabalho/semanal.ics",
                 ics({{"semanal", "Semanal", "20240506T130000Z", "20240506T140000Z", "FREQ=WEEKLY;COUNT=10"}})),
            201);
  ASSERT_EQ(send("PUT", "/ana/trabalho/junho.ics", ics({{"junho", "Junho", "20240610T130000Z", "20240610T140000Z"}})),
            201);
  ASSERT_EQ(send("PUT", "/ana/casa/mercado.ics", ics({{"mercado", "Mercado", "20240504T130000Z", "20240504T140000Z"}})),
            201);
  std::string id = connection("caldav", "Radicale", server->url("/"), "ana", "s3nha-de-app",
                              {{server->url("/ana/trabalho/"), "Trabalho"}, {server->url("/ana/casa/"), "Casa"}});

  Agenda a = agenda(may1, may31);
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Mercado", "Semanal", "Semanal", "Semanal", "Semanal"}));
  std::vector<domain::time::Instant> starts;
  for (const auto& s : a.shown) starts.push_back(s.event.starts_at);
  EXPECT_EQ(starts[4], domain::time::parse_rfc3339("2024-05-27T13:00:00Z").value());
  EXPECT_EQ(a.shown[0].event.calendar, "Casa");
  EXPECT_EQ(a.shown[1].event.calendar, "Trabalho");
  EXPECT_TRUE(a.problems.empty());

  ASSERT_EQ(send("DELETE", "/ana/trabalho/"), 200);
  a = agenda(Date(2024, 5, 1), Date(2024, 5, 30));  // another range: not from the cache
  EXPECT_EQ(titles(a), std::vector<std::string>{"Mercado"});
  const std::string problem = "Trabalho: O servidor CalDAV recusou a chamada. (HTTP 404)";
  EXPECT_EQ(labelled(a), (Problems{{"Radicale", problem}}));
  EXPECT_EQ(state(id).text(0), problem);
  ASSERT_EQ(a.connections.size(), 1u);
  EXPECT_EQ(a.connections[0].last_error, problem);
}

}  // namespace
