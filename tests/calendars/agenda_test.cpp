// The agenda against a real database: the host bridge as a scripted stub on 127.0.0.1, the demo
// calendar, the calendar cache under the manual clock, the owner's own notes, and the host
// calendar connection.
//
// Covers src/calendars/cache.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calendars/calendars.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "support/agenda_problems.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

using app::AppParts;
using base::AppError;
using core::Session;

namespace {

using calendars::Agenda;
using calendars::Date;
using std::chrono::seconds;

// The label the tests expect for the device connection, both as the calendar of an event read from
// the bridge and as the label beside a bridge problem.
constexpr std::string_view kDeviceLabel = "Mac e Orlim Quorla";

// The result is unwrapped without a check, so only well-formed RFC 3339 text may be passed.
domain::time::Instant at(std::string_view text) { return domain::time::parse_rfc3339(text).value(); }

// A bridge answer with the given events ("id", "title", "starts_at", "ends_at", all day) and sources.
struct BridgeItem {
  // Comes back as the part after "~" in the key of the shown entry.
  std::string id;
  std::string title;
  std::string starts_at;
  std::string ends_at;
  bool all_day = false;
};
// The values are pasted into the JSON without escaping, so a quote or backslash in a title would
// make the body malformed. Called with no items and no sources it gives
// {"events":[],"sources":[]}, which the agenda accepts as a good, empty answer.
std::string bridge_body(const std::vector<BridgeItem>& items, const std::vector<std::string>& sources = {}) {
  std::string events, titles;
  for (const BridgeItem& i : items) {
    // The text is empty only before the first item, so commas fall between items and none leads or
    // trails.
    if (!events.empty()) events += ",";
    // Doubled braces are fmt's way to write one literal brace; the single pairs are the
    // placeholders.
    events += fmt::format(R"({{"id":"{}","title":"{}","starts_at":"{}","ends_at":"{}","all_day":{}}})", i.id, i.title,
                          i.starts_at, i.ends_at, i.all_day ? "true" : "false");
  }
  for (const std::string& s : sources) {
    if (!titles.empty()) titles += ",";
    titles += fmt::format(R"({{"title":"{}"}})", s);
  }
  return fmt::format(R"({{"events":[{}],"sources":[{}]}})", events, titles);
}

teststub::Answer json(int status, std::string body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Joins the application fixture with a stub server. GoogleTest builds a new object for each test,
// so answers queued on the stub and the requests it has counted do not carry over from one test to
// the next. A test that calls neither use_bridge() nor remake() runs with the demo calendar.
struct AgendaTest : ::testing::Test, testsupport::AppFixture {
  teststub::StubServer bridge;
  // The base classes are constructed before the members, which is why user() can already be called
  // in this initializer.
  Session ana = user("u-ana");

  // The host bridge at the stub's address instead of the demo calendar.
  void use_bridge(std::string path = "/cal/events", std::optional<std::string> token = "segredo",
                  std::chrono::milliseconds timeout = testsupport::patient(seconds(5))) {
    // The callback captures by reference and moves the token out, so it can supply the token only
    // once; a later change of configuration needs its own call of use_bridge().
    t.remake([&](AppParts& parts) {
      parts.calendar.demo = false;
      parts.calendar.bridge =
          providers::calendar::Bridge{bridge.url(path), std::move(token), timeout, outbound::http_client()};
    });
  }

  // A fatal assertion cannot be used in a function that returns a value, so a refusal is recorded
  // as a failure and an empty Agenda is returned. The test then runs on, which is why callers
  // assert the size of a list before they index into it.
  Agenda agenda(const Session& s, Date from, Date to) {
    auto r = calendars::agenda(app().calendars(), s, from, to);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail());
    return r.value_or(Agenda{});
  }

  // The device row is made while an agenda is read with a bridge configured, so call this after
  // the first agenda() of the test. It reads one row, which assumes a single device connection for
  // the owner.
  std::string device_id(const Session& s) {
    return row("SELECT id FROM calendar_connections WHERE owner_id = ?1 AND kind = 'device'", {s.id}).text(0);
  }

  // A meeting row of the owner; an empty starts_at or ends_at is stored as NULL.
  void meeting(const Session& s, const std::string& id, const std::string& title, const std::string& starts_at,
               const std::string& ends_at, std::string source = "manual", std::string status = "draft",
               std::optional<std::string> provider = std::nullopt, std::optional<std::string> event = std::nullopt) {
    auto text_or_null = [](const std::string& v) { return v.empty() ? db::Value() : db::Value(v); };
    auto opt = [](const std::optional<std::string>& v) { return v ? db::Value(*v) : db::Value(); };
    // The values are bound in the order of the columns, not of this function's parameters: status
    // comes before provider and event in the signature but is bound last, as ?9.
    run("INSERT INTO meetings (id, owner_id, title, starts_at, ends_at, timezone, source, calendar_provider, "
        "external_event_id, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'UTC', ?6, ?7, ?8, ?9, "
        "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
        {id, s.id, title, text_or_null(starts_at), text_or_null(ends_at), source, opt(provider), opt(event), status});
  }
};

// Keeps the order of the agenda, so a comparison with a literal list also checks the sorting. A
// key is the connection's id, or "notes" for an own note, then "~" and the id of the event or
// meeting.
std::vector<std::string> keys_of(const Agenda& a) {
  std::vector<std::string> out;
  for (const auto& s : a.shown) out.push_back(s.key);
  return out;
}

using testsupport::labelled;
using testsupport::Problems;

// ---- the bridge ----

TEST_F(AgendaTest, BridgeGetsTheDatesAfterItsQueryAndTheToken) {
  // The address already carries a query, so the dates must be joined to it with "&" and
  // account=casa must stay in front.
  use_bridge("/cal/events?account=casa");
  bridge.push(json(200, bridge_body({{"ev-1", "Reunião", "2024-05-02T13:00:00Z", "2024-05-02T14:00:00Z"}},
                                    {"Casa", "Casa", "Trabalho", "Casa"})));
  Agenda a = agenda(ana, Date(2024, 5, 1), Date(2024, 5, 7));

  ASSERT_EQ(bridge.count(), 1u);
  auto seen = bridge.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path(), "/cal/events");
  EXPECT_EQ(seen.query(), "account=casa&from=2024-05-01&to=2024-05-07");
  EXPECT_EQ(seen.header("authorization"), "Bearer segredo");

  ASSERT_EQ(a.shown.size(), 1u);
  const auto& item = a.shown[0];
  EXPECT_EQ(item.key, device_id(ana) + "~ev-1");
  EXPECT_EQ(item.calendar, kDeviceLabel);
  EXPECT_EQ(item.provider, "mac");
  EXPECT_EQ(item.event.title, "Reunião");
  EXPECT_EQ(item.meeting_id, std::nullopt);
  // Only neighbouring repeats are dropped: Casa, Casa, Trabalho, Casa becomes Casa, Trabalho,
  // Casa. Removing every duplicate would lose the last one.
  EXPECT_EQ(a.source_titles, (std::vector<std::string>{"Casa", "Trabalho", "Casa"}));
  EXPECT_TRUE(a.problems.empty());
  ASSERT_EQ(a.connections.size(), 1u);
  // The stamp is the manual clock's time of the read and has nothing to do with the window asked
  // for, which lies in May 2024.
  EXPECT_EQ(a.connections[0].synced_at, "2025-03-04T12:00:00.000Z");
  EXPECT_EQ(a.connections[0].last_error, std::nullopt);
}

TEST_F(AgendaTest, BridgeWithoutATokenSendsNoAuthorization) {
  use_bridge("/events", std::nullopt);
  bridge.push(json(201, bridge_body({})));  // any 2xx is an answer
  Agenda a = agenda(ana, Date(2024, 5, 1), Date(2024, 5, 1));
  ASSERT_EQ(bridge.count(), 1u);
  EXPECT_EQ(bridge.requests().at(0).header("authorization"), std::nullopt);
  // With no query in the address the dates form the whole query, with no "&" in front.
  EXPECT_EQ(bridge.requests().at(0).query(), "from=2024-05-01&to=2024-05-01");
  EXPECT_TRUE(a.problems.empty());
}

TEST_F(AgendaTest, BridgeFailuresAreListedAndStored) {
  use_bridge();
  struct Case {
    teststub::Answer answer;
    std::string message;
  };
  // A status outside 2xx is reported with its number, and that includes the redirect. A 200 whose
  // body is not JSON, or is JSON without the expected lists, is a format problem and carries no
  // number.
  const Case cases[] = {
      {json(401, "{}"), "O calendário do Mac recusou a chamada. (HTTP 401)"},
      {json(200, "{}"), "O calendário do Mac devolveu um formato inesperado."},
      {json(200, "not json"), "O calendário do Mac devolveu um formato inesperado."},
      {json(302, ""), "O calendário do Mac recusou a chamada. (HTTP 302)"},
  };
  // The same window is asked for each time. This works because a failure is not cached; otherwise
  // the second round would be served from the cache and its queued answer would never be fetched.
  for (const Case& c : cases) {
    bridge.push(c.answer);
    Agenda a = agenda(ana, Date(2024, 5, 1), Date(2024, 5, 1));
    EXPECT_EQ(labelled(a), (Problems{{std::string(kDeviceLabel), c.message}})) << c.message;
    EXPECT_TRUE(a.shown.empty());
    ASSERT_EQ(a.connections.size(), 1u);
    EXPECT_EQ(a.connections[0].last_error, c.message);
    // No read has succeeded for this owner yet, so the time of the last sync stays empty while the
    // error is stored.
    EXPECT_EQ(a.connections[0].synced_at, std::nullopt);
  }
}

TEST_F(AgendaTest, DeviceRowLeftFromABridgeConfigurationUnderTheDemoOne) {
  // The row is put in by hand because the demo configuration does not make a device connection.
  // Reading it must give a problem for that connection alone and leave the rest of the agenda
  // intact.
  run("INSERT INTO calendar_connections (id, owner_id, kind, label, color, created_at) "
      "VALUES ('dev', ?1, 'device', 'Mac e Orlim Quorla', 3, '2024-01-01T00:00:00.000Z')",
      {ana.id});
  Agenda a = agenda(ana, Date(2025, 3, 4), Date(2025, 3, 10));
  EXPECT_EQ(labelled(a), (Problems{{"Mac e Orlim Quorla", "O Orlim Quorla não está ligado a este servidor."}}));
  EXPECT_EQ(row("SELECT last_error FROM calendar_connections WHERE id = 'dev'").text(0),
            "O Orlim Quorla não está ligado a este servidor.");
  // The demo calendar still gives its three meetings, one, two and four days ahead.
  ASSERT_EQ(a.shown.size(), 3u);
  for (const auto& s : a.shown) EXPECT_EQ(s.provider, "fake");
  // The id holds the date of the event: the clock stands at 2025-03-04 and the first meeting is
  // one day ahead.
  EXPECT_EQ(a.shown[0].event.id, "fake-investor-2025-03-05");
  EXPECT_EQ(a.connections.size(), 2u);
}

TEST_F(AgendaTest, DemoKeepsOnlyEventsOverlappingTheWindow) {
  EXPECT_TRUE(agenda(ana, Date(2025, 3, 4), Date(2025, 3, 4)).shown.empty());  // the first is tomorrow
  // The demo events fall on 5, 6 and 8 March, so this window takes in the second and the third,
  // the latter on its last day.
  EXPECT_EQ(keys_of(agenda(ana, Date(2025, 3, 6), Date(2025, 3, 8))).size(), 2u);
}

// ---- the cache ----

TEST_F(AgendaTest, CacheServesTwoMinutesAndNeverAFailureOrAnotherRange) {
  use_bridge();
  // The fallback answers every request that has no queued answer, so the number of requests alone
  // tells whether the cache was used.
  bridge.set_fallback(json(200, bridge_body({{"ev", "A", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z"}}, {"Casa"})));
  const Date day(2024, 5, 1);
  auto start = t.clock->now();

  EXPECT_EQ(agenda(ana, day, day).shown.size(), 1u);
  EXPECT_EQ(bridge.count(), 1u);
  t.clock->set(start + seconds(100));
  Agenda cached = agenda(ana, day, day);
  EXPECT_EQ(bridge.count(), 1u);
  EXPECT_EQ(cached.shown.size(), 1u);
  EXPECT_EQ(cached.source_titles, std::vector<std::string>{"Casa"});
  // A hit changes nothing stored.
  EXPECT_EQ(cached.connections.at(0).synced_at, "2025-03-04T12:00:00.000Z");

  // One millisecond short of two minutes after the read, the entry is still served. Age counts
  // from the read and not from the last use: if this hit renewed the entry, the call at 130
  // seconds below would not reach the bridge.
  t.clock->set(start + seconds(119) + std::chrono::milliseconds(999));
  agenda(ana, day, day);
  EXPECT_EQ(bridge.count(), 1u);
  t.clock->set(start + seconds(130));
  agenda(ana, day, day);
  EXPECT_EQ(bridge.count(), 2u);
  // Both dates belong to the cache key, so a window with the same first day but another last day
  // is a read of its own.
  agenda(ana, day, Date(2024, 5, 2));
  EXPECT_EQ(bridge.count(), 3u);
  // A changed time zone is served the same dates from the cache.
  Session moved = ana;
  moved.timezone = "Asia/Tokyo";
  agenda(moved, day, day);
  EXPECT_EQ(bridge.count(), 3u);
  // An entry dated in the future counts as fresh.
  t.clock->set(start);
  // The entry was read at start + 130 s, so with the clock set back its age is negative.
  agenda(ana, day, day);
  EXPECT_EQ(bridge.count(), 3u);

  bridge.set_fallback(json(500, "{}"));
  const Date other(2024, 6, 1);
  // Each of the three rounds must reach the bridge, which takes the count from 3 to 6. A cached
  // failure would stop it at 4.
  for (int i = 0; i < 3; ++i) {
    Agenda failed = agenda(ana, other, other);
    EXPECT_EQ(failed.problems.size(), 1u);
  }
  EXPECT_EQ(bridge.count(), 6u);
  const std::vector<std::string> kept = app().calendar_cache->keys();
  // The two kept entries are the windows 1 to 1 May and 1 to 2 May; the failed window in June left
  // nothing behind.
  EXPECT_EQ(kept.size(), 2u);
  // A key is the connection id, its kind, and the first and last day, joined by "|". The time zone
  // has no place in it, which is why the moved session above was served from the cache.
  EXPECT_EQ(std::ranges::count(kept, device_id(ana) + "|device|2024-05-01|2024-05-01"), 1);
}

TEST_F(AgendaTest, CacheIsEmptiedWholePastThreeHundredEntries) {
  struct Case {
    std::size_t before;
    std::size_t after;
  };
  // The size is checked as a new entry arrives. With 300 entries the new one makes 301 and all
  // stay; with 301 already there the cache is emptied first and only the new entry remains.
  for (const Case c : {Case{300, 301}, Case{301, 1}}) {
    // Besides setting the size, this drops the demo read of the previous case. If that were still
    // cached, the agenda call below would add nothing.
    app().calendar_cache->clear();
    for (std::size_t i = 0; i < c.before; ++i)
      app().calendar_cache->keep(fmt::format("x{}|demo|2024-01-01|2024-01-01", i), {}, app().calendar_cache->mark());
    ASSERT_EQ(app().calendar_cache->size(), c.before);
    // No demo event falls on this day, yet the read adds an entry: an empty list of events is a
    // result worth keeping too.
    agenda(ana, Date(2025, 3, 4), Date(2025, 3, 4));
    EXPECT_EQ(app().calendar_cache->size(), c.after) << c.before;
  }
}

// A read may be kept unless its connection was forgotten (or the cache cleared) after it began:
// what it holds may be what the source had before "Atualizar agora".
TEST_F(AgendaTest, AReadIsRefusedByTheForgetsThatCameAfterItBegan) {
  using calendars::EventCache;
  // The action between mark and keep is a plain function pointer, so the lambdas in the table must
  // not capture anything.
  struct Case {
    const char* name;
    void (*between)(EventCache&);
    const char* key;
    bool kept;
  };
  // The third case guards the matching of ids: forgetting "ab" must not touch "a", so ids are
  // compared whole and not by their beginning. The device cases show that forget_devices() goes by
  // the kind in the key, whatever the connection.
  const Case cases[] = {
      {"nothing forgotten", [](EventCache&) {}, "a|ics|2024-05-01|2024-05-01", true},
      {"its connection forgotten", [](EventCache& c) { c.forget_connection("a"); }, "a|ics|2024-05-01|2024-05-01",
       false},
      {"a connection whose id it begins", [](EventCache& c) { c.forget_connection("ab"); },
       "a|ics|2024-05-01|2024-05-01", true},
      {"the device reads forgotten", [](EventCache& c) { c.forget_devices(); }, "d|device|2024-05-01|2024-05-01",
       false},
      {"the device reads forgotten, a feed read", [](EventCache& c) { c.forget_devices(); },
       "a|ics|2024-05-01|2024-05-01", true},
      {"the cache cleared", [](EventCache& c) { c.clear(); }, "a|ics|2024-05-01|2024-05-01", false},
      {"its connection forgotten, then more others than are remembered",
       [](EventCache& c) {
         c.forget_connection("a");
         // So many later forgets push the one of "a" out of the cache's limited memory. The old
         // read must be refused all the same: when the cache can no longer tell, it has to refuse
         // rather than keep what may be stale.
         for (int i = 0; i < 1000; ++i) c.forget_connection(fmt::format("c{}", i));
       },
       "a|ics|2024-05-01|2024-05-01", false},
  };
  for (const Case& c : cases) {
    EventCache cache;
    // The mark is taken before the forget, as a real read takes it before it asks its source.
    // Taken afterwards, it would hide the forget and every case would be kept.
    const EventCache::Mark began = cache.mark();
    c.between(cache);
    EXPECT_EQ(cache.keep(c.key, {}, began), c.kept) << c.name;
    EXPECT_EQ(cache.keys().size(), c.kept ? 1u : 0u) << c.name;
    // A read that begins after the forget is kept.
    EXPECT_TRUE(cache.keep(c.key, {}, cache.mark())) << c.name;
  }
}

// One read of an owner's sources per window: a second claim of the owner and window gets the read
// under way, which holds its outcomes once it has ended; other windows of the owner start reads of
// their own, up to four at once, after which a claim of yet another window gets the oldest read to
// wait for; other owners, however many, start reads of their own; once a read has ended, the next
// claim of its window is a new read.
TEST_F(AgendaTest, SourceReadsAreOneAnOwnerAndWindowAndNeverHoldUpAnother) {
  calendars::EventCache cache;
  const std::string may1 = "2024-05-01|2024-05-01";
  auto first = cache.claim_read("u0", may1);
  ASSERT_TRUE(first.mine);
  auto second = cache.claim_read("u0", may1);
  EXPECT_FALSE(second.mine) << "a second read of the same owner and window";
  // Both claims hold the same read object, so outcomes written through the first are seen through
  // the second.
  EXPECT_EQ(second.read, first.read);
  std::vector<calendars::EventCache::Claim> others;
  // With the read of 1 May these three make four under way for the owner, which is the limit.
  for (int day = 2; day <= 4; ++day) {
    others.push_back(cache.claim_read("u0", fmt::format("2024-05-0{}|2024-05-0{}", day, day)));
    EXPECT_TRUE(others.back().mine) << "window " << day;
    EXPECT_NE(others.back().read, first.read);
  }
  auto fifth = cache.claim_read("u0", "2024-05-05|2024-05-05");
  EXPECT_FALSE(fifth.mine) << "a fifth window waits";
  // The read handed out belongs to another window, so its outcomes are of no use to this claim.
  // The caller can only wait for its end and then claim its own window again, as is done further
  // down.
  EXPECT_EQ(fifth.read, first.read) << "for the oldest read";
  // These reads are left open on purpose: fifty owners at once show that the limit counts per
  // owner and not for the whole cache.
  for (int i = 1; i <= 50; ++i) EXPECT_TRUE(cache.claim_read(fmt::format("u{}", i), may1).mine) << "owner " << i;

  // The outcomes are filled in before end_read(), because that call opens the gate and lets the
  // waiting claims read them.
  first.read->outcomes.emplace("c|ics|2024-05-01|2024-05-01",
                               providers::calendar::failed(providers::calendar::CalendarProblem{.text = "Falhou."}));
  EXPECT_FALSE(second.read->done.is_open());
  cache.end_read("u0", first.read);
  second.read->done.wait();  // open: returns at once
  EXPECT_EQ(second.read->outcomes.at("c|ics|2024-05-01|2024-05-01").error().sentence(), "Falhou.");

  auto fifth_again = cache.claim_read("u0", "2024-05-05|2024-05-05");
  EXPECT_TRUE(fifth_again.mine) << "the ended read leaves room for another window";
  // Under way now are 2, 3, 4 and 5 May. The read of 1 May has ended, so its window has no read to
  // share and no room for a new one until one of the others ends.
  EXPECT_FALSE(cache.claim_read("u0", may1).mine) << "four reads of other windows are under way";
  cache.end_read("u0", others.front().read);
  auto third = cache.claim_read("u0", may1);
  EXPECT_TRUE(third.mine) << "a new read of the window";
  EXPECT_NE(third.read, first.read);
}

// ---- the agenda itself ----

TEST_F(AgendaTest, Window) {
  struct Case {
    Date from;
    Date to;
    bool accepted;
  };
  // The limit applies to the difference between the dates: 2024 is a leap year, so 1 January to 3
  // March is 62 days apart and accepted, and 4 March is 63 and refused. A single day is accepted,
  // and an end before the start is refused with the same message.
  const Case cases[] = {
      {Date(2024, 1, 1), Date(2024, 1, 1), true},
      {Date(2024, 1, 1), Date(2024, 3, 3), true},
      {Date(2024, 1, 1), Date(2024, 3, 4), false},
      {Date(2024, 1, 2), Date(2024, 1, 1), false},
  };
  for (const Case& c : cases) {
    auto r = calendars::agenda(app().calendars(), ana, c.from, c.to);
    EXPECT_EQ(r.has_value(), c.accepted) << c.to;
    if (!r) {
      EXPECT_EQ(r.error(), AppError::invalid("Escolha um período de até 62 dias."));
    }
  }
  // A refused window reads nothing: not even the built-in connections are made.
  Session bia = user("u-bia");
  (void)calendars::agenda(app().calendars(), bia, Date(2024, 1, 2), Date(2024, 1, 1));
  // A second owner is needed here, since the accepted windows above have already made the
  // connections of the first.
  EXPECT_EQ(count("SELECT count(*) FROM calendar_connections WHERE owner_id = ?1", {bia.id}), 0);
}

TEST_F(AgendaTest, SortsAllDayFirstThenStartThenTitleBytes) {
  use_bridge();
  // The events are sent out of order on purpose. The all-day one starts on the second day and
  // still comes first. At equal starts the titles compare by bytes: "Alph" before the longer
  // "Alpha", and upper case before lower case, so "alpha" is last.
  bridge.push(json(200, bridge_body({
                            {"late", "Tarde", "2024-05-01T18:00:00Z", "2024-05-01T19:00:00Z"},
                            {"a-low", "alpha", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z"},
                            {"a-up", "Alpha", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z"},
                            {"a-prefix", "Alph", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z"},
                            {"feriado", "Feriado", "2024-05-02T03:00:00Z", "2024-05-03T03:00:00Z", true},
                        })));
  // Same start and same title as the event "a-up", so only the tie rule decides between the two.
  meeting(ana, "m-note", "Alpha", "2024-05-01T13:00:00.000Z", "");
  Agenda a = agenda(ana, Date(2024, 5, 1), Date(2024, 5, 2));
  const std::string dev = device_id(ana);
  // Equal in all three keys, the connection's event precedes the own note.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{dev + "~feriado", dev + "~a-prefix", dev + "~a-up", "notes~m-note",
                                                  dev + "~a-low", dev + "~late"}));
}

TEST_F(AgendaTest, ManualNotes) {
  // With the demo off and no bridge set, the notes are the only source left.
  t.remake([](AppParts& parts) { parts.calendar.demo = false; });
  struct Note {
    std::string id;
    std::string starts_at;
    std::string ends_at;
    std::string status = "draft";
  };
  const Note notes[] = {
      {"no-end", "2024-05-10T12:00:00.000Z", ""},
      {"same-end", "2024-05-10T13:00:00.000Z", "2024-05-10T13:00:00.000Z"},
      {"bad-start", "amanhã", ""},
      {"from-before", "2024-05-09T20:00:00.000Z", "2024-05-10T04:00:00.000Z"},
      {"before-no-end", "2024-05-09T20:00:00.000Z", ""},
      {"deleting", "2024-05-10T14:00:00.000Z", "", "deleting"},
      {"next-day", "2024-05-11T03:00:00.000Z", ""},
  };
  for (const Note& n : notes) meeting(ana, n.id, "Nota " + n.id, n.starts_at, n.ends_at, "manual", n.status);
  // The window of 2024-05-10 in São Paulo is [03:00Z, next day 03:00Z).
  Agenda a = agenda(ana, Date(2024, 5, 10), Date(2024, 5, 10));
  // A note without an end counts as half an hour long. So "before-no-end" is over at 20:30Z the
  // day before and is left out, while "from-before" reaches an hour into the window. "next-day"
  // starts exactly at the window's end, which is exclusive. A start that cannot be parsed and a
  // meeting being deleted drop the note without an error.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"notes~from-before", "notes~no-end", "notes~same-end"}));
  for (const auto& s : a.shown) {
    EXPECT_EQ(s.calendar, "Suas notas");
    EXPECT_EQ(s.provider, "manual");
    EXPECT_EQ(s.color, 8);
    EXPECT_EQ(s.event.calendar, "Tallyroom");
    EXPECT_EQ(s.meeting_id, s.event.id);
  }
  EXPECT_EQ(a.shown[1].event.ends_at, at("2024-05-10T12:30:00Z"));
  // An end equal to the start is treated like a missing one and also gives 30 minutes.
  EXPECT_EQ(a.shown[2].event.ends_at, at("2024-05-10T13:30:00Z"));
  EXPECT_EQ(a.shown[0].event.ends_at, at("2024-05-10T04:00:00Z"));
}

TEST_F(AgendaTest, EventsShowTheMeetingImportedFromThem) {
  use_bridge();
  bridge.push(json(200, bridge_body({{"kept", "A", "2024-05-01T13:00:00Z", "2024-05-01T14:00:00Z"},
                                     {"gone", "B", "2024-05-01T15:00:00Z", "2024-05-01T16:00:00Z"},
                                     {"other", "C", "2024-05-01T17:00:00Z", "2024-05-01T18:00:00Z"}})));
  // The meeting has no start, so the link can rest only on the provider and the event's id. As its
  // source is "calendar" and not "manual", it does not show up as a note either.
  meeting(ana, "m-kept", "A", "", "", "calendar", "draft", "mac", "kept");
  // Provider and event id match here, but a meeting being deleted no longer counts as an import of
  // the event.
  meeting(ana, "m-gone", "B", "", "", "calendar", "deleting", "mac", "gone");
  meeting(ana, "m-other", "C", "", "", "calendar", "draft", "fake", "other");  // another provider
  Agenda a = agenda(ana, Date(2024, 5, 1), Date(2024, 5, 1));
  ASSERT_EQ(a.shown.size(), 3u);
  EXPECT_EQ(a.shown[0].meeting_id, "m-kept");
  EXPECT_EQ(a.shown[1].meeting_id, std::nullopt);
  EXPECT_EQ(a.shown[2].meeting_id, std::nullopt);
}

TEST_F(AgendaTest, HiddenConnectionsAreNotReadAndKeepTheirState) {
  use_bridge();
  (void)agenda(ana, Date(2024, 5, 1), Date(2024, 5, 1));
  EXPECT_EQ(bridge.count(), 1u);  // the fallback 500
  // The update has no owner filter, which is enough as the read above made the only connection.
  // The marker values let the test see whether a later agenda writes to the row.
  run("UPDATE calendar_connections SET visible = 0, last_error = 'antigo', synced_at = '2024-01-01T00:00:00.000Z'");
  meeting(ana, "m1", "Minha nota", "2024-05-02T13:00:00.000Z", "");
  // Another day than the first read, so the unchanged request count below cannot come from a
  // cached answer.
  Agenda a = agenda(ana, Date(2024, 5, 2), Date(2024, 5, 2));
  EXPECT_EQ(bridge.count(), 1u);
  EXPECT_EQ(keys_of(a), std::vector<std::string>{"notes~m1"});
  EXPECT_TRUE(a.problems.empty());
  EXPECT_TRUE(a.source_titles.empty());
  // A hidden connection is still listed, with its state as stored; only its events, source titles
  // and problems are left out.
  ASSERT_EQ(a.connections.size(), 1u);
  EXPECT_FALSE(a.connections[0].visible);
  EXPECT_EQ(a.connections[0].last_error, "antigo");
  EXPECT_EQ(a.connections[0].synced_at, "2024-01-01T00:00:00.000Z");
}

TEST_F(AgendaTest, ManyConnectionsAreReadAtOnce) {
  // Twenty feed rows without an address besides the demo one: each is a task of its own.
  for (int i = 0; i < 20; ++i)
    run("INSERT INTO calendar_connections (id, owner_id, kind, label, color, created_at) "
        "VALUES (?1, ?2, 'ics', ?3, 1, ?4)",
        {fmt::format("g{:02}", i), ana.id, fmt::format("Conta {:02}", i),
         fmt::format("2024-01-01T00:00:{:02}.000Z", i)});
  Agenda a = agenda(ana, Date(2025, 3, 4), Date(2025, 3, 10));
  // The check is fatal because the loop below indexes up to 19.
  ASSERT_EQ(a.problems.size(), 20u);
  // The problems follow the order of the connections, not the order in which the tasks happen to
  // finish.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(labelled(a)[i],
              std::make_pair(fmt::format("Conta {:02}", i), std::string("Falta o endereço do calendário.")));
  EXPECT_EQ(a.shown.size(), 3u);
}

// ---- the host calendar connection ----

TEST_F(AgendaTest, HostConnectAsksTheBridgeAndForgetsEveryDeviceRead) {
  // Ends in "events" twice to show that both segments are dropped before "connect" is added.
  use_bridge("/bridge/events/events");
  const std::vector<std::string> keys{"d1|device|2024-05-01|2024-05-01", "d2|device|2024-05-01|2024-05-07",
                                      "x|demo|2024-05-01|2024-05-01", "y|caldav|2024-05-01|2024-05-01"};
  auto fill = [&] {
    // Each mark is taken right before its keep, so no earlier forget can cause a refusal.
    for (const auto& k : keys) app().calendar_cache->keep(k, {}, app().calendar_cache->mark());
  };
  auto cached = [&] { return app().calendar_cache->keys(); };
  fill();

  // What pages kept of earlier reads (today's agenda on the home page) holds while the count of
  // changes stays.
  const std::uint64_t changes = app().database.generation();

  bridge.push(json(500, "{}"));
  auto refused = calendars::connect_host(app().calendars(), "google");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            AppError::conflict("O Orlim Quorla não respondeu: O Orlim Quorla recusou a chamada. (HTTP 500)"));
  // A refused connect forgets nothing: all four keys are still there, and the count of changes
  // stands still.
  EXPECT_EQ(cached(), keys);
  EXPECT_EQ(app().database.generation(), changes);

  bridge.push({.status = 204});
  ASSERT_TRUE(calendars::connect_host(app().calendars(), "google"));
  // The device reads of both connections are gone, whatever their window, while the reads of other
  // kinds stay.
  EXPECT_EQ(cached(), (std::vector<std::string>{"x|demo|2024-05-01|2024-05-01", "y|caldav|2024-05-01|2024-05-01"}));
  EXPECT_GT(app().database.generation(), changes) << "the device reads forgotten count as a change";
  bridge.push({.status = 200});
  ASSERT_TRUE(calendars::connect_host(app().calendars(), "microsoft"));

  auto seen = bridge.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/bridge/connect");
    EXPECT_EQ(r.header("authorization"), "Bearer segredo");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // Index 0 is the refused call, so the first accepted one is at 1. The short name given by the
  // caller is translated to the name the bridge expects.
  EXPECT_EQ(seen[1].body, R"({"provider":"google-workspace"})");
  EXPECT_EQ(seen[2].body, R"({"provider":"microsoft-365"})");

  // Names are matched exactly, case included, and an unknown or empty one is refused before
  // anything is sent, so the count stays at 3.
  for (std::string_view provider : {"icloud", "Google", ""})
    EXPECT_EQ(calendars::connect_host(app().calendars(), provider).error(), AppError::not_found()) << provider;
  EXPECT_EQ(bridge.count(), 3u);
}

TEST_F(AgendaTest, HostConnectFailures) {
  EXPECT_EQ(calendars::connect_host(app().calendars(), "google").error(),
            AppError::not_found());  // the demo calendar, no bridge

  // Nothing listens on this port, so the connection itself fails; the message then shows status
  // 503 although no answer was received.
  t.remake([](AppParts& parts) {
    parts.calendar.bridge =
        providers::calendar::Bridge{fmt::format("http://127.0.0.1:{}/events", testsupport::unused_loopback_port()),
                                    std::nullopt, seconds(5), outbound::http_client()};
  });
  EXPECT_EQ(calendars::connect_host(app().calendars(), "google").error(),
            AppError::conflict("O Orlim Quorla não respondeu: O provedor não aceitou a conexão. (HTTP 503)"));

  // The time-out is what the case waits out, so it is a fixed time, whatever the suite's patience:
  // long enough for the request to reach the bridge first on a loaded machine (with a tenth of a
  // second, the client gave up once before the bridge had read it).
  use_bridge("/events", std::nullopt, seconds(2));
  bridge.push({.status = 204, .held = true});  // never answers within the time-out
  EXPECT_EQ(calendars::connect_host(app().calendars(), "microsoft").error(),
            AppError::conflict("O Orlim Quorla não respondeu: O provedor estourou o tempo."));
  // The stub counts the held request although it was not answered. The attempt before it went to
  // another port and does not appear here.
  ASSERT_EQ(bridge.count(), 1u);
  EXPECT_EQ(bridge.requests().at(0).header("authorization"), std::nullopt);
}

TEST(BridgeAddresses, ConnectAddress) {
  struct Case {
    std::string base;
    std::string want;
  };
  // Trailing "events" segments are removed, however many there are, and "connect" is appended.
  // Only whole segments count, so "myevents" stays, and any other last segment is kept as part of
  // the path. A query moves along behind the new path.
  const Case cases[] = {
      {"http://127.0.0.1:9/bridge/events", "http://127.0.0.1:9/bridge/connect"},
      {"http://127.0.0.1:9/bridge/calendar", "http://127.0.0.1:9/bridge/calendar/connect"},
      {"http://127.0.0.1:9/events/events", "http://127.0.0.1:9/connect"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/connect"},
      {"http://127.0.0.1:9/myevents", "http://127.0.0.1:9/myevents/connect"},
      {"http://127.0.0.1:9/events?k=1", "http://127.0.0.1:9/connect?k=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(providers::calendar::bridge_connect_url(c.base).value(), c.want) << c.base;
  EXPECT_EQ(providers::calendar::bridge_connect_url("no address").error().message, "URL do calendário inválida.");
}

TEST(CalDavQuery, AsksForTheWindowInUtc) {
  // The half second in the end time is dropped: 03:00:00.5Z is sent as 030000Z, since the
  // time-range is written in whole seconds of UTC.
  EXPECT_EQ(providers::calendar::calendar_query(at("2024-05-01T03:00:00Z"), at("2024-05-08T03:00:00.5Z")),
            R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" )"
            R"(xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter>)"
            R"(<c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"><c:time-range start="20240501T030000Z" )"
            R"(end="20240508T030000Z"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>)");
}

}  // namespace
