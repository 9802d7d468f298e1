/*
 * Checks which meetings the home page lists and in what order, what its cards and overdue items
 * carry, and how the agenda picks the meetings of a range of local days. The database tests share
 * a fixture whose clock stands at noon UTC on 4 March 2025 and which starts with two users and one
 * folder for each. Helpers insert rows with plain SQL, and a meeting has to be written before its
 * action items and attendees, since those refer to it by id. The tests then read through
 * meetings::home or calendars::agenda and compare ids in order, so both selection and sorting are
 * covered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calendars.hpp"
#include "meetings.hpp"
#include "support.hpp"

namespace {

using testsupport::TestApp;

// A meeting row as the tests want it, written straight into the database.
struct Row {
  // Also the title when none is given, and the base of the note's id. Calls name these fields with
  // designated initializers, which C++ accepts only in declaration order, so moving a field breaks
  // them.
  std::string id;
  std::string owner = "u-ana";
  std::string status = "draft";
  std::optional<std::string> starts_at = std::nullopt;
  std::optional<std::string> ends_at = std::nullopt;
  std::optional<std::string> folder = std::nullopt;
  std::optional<std::string> archived_at = std::nullopt;
  // Used for updated_at too, and it places a meeting without a start in the recent list.
  std::string created_at = "2025-03-01T10:00:00.000Z";
  std::string timezone = "UTC";
  // With "calendar", meeting() also fills in a provider and an event id.
  std::string source = "manual";
};

// The helpers throw on a failed statement, because gtest's ASSERT macros cannot be used in a
// constructor or in a function that returns a value. gtest reports the exception as a failure of
// the test.
struct Fixture {
  TestApp t;  // now is 2025-03-04T12:00:00Z

  Fixture() {
    user("u-ana", "America/Sao_Paulo");
    user("u-bia", "UTC");
    sql("INSERT INTO folders (id, owner_id, name, created_at) VALUES ('f-ana', 'u-ana', 'Clientes', ?1)", {t->now_stamp()});
    sql("INSERT INTO folders (id, owner_id, name, created_at) VALUES ('f-bia', 'u-bia', 'Da Bia', ?1)", {t->now_stamp()});
  }

  void sql(std::string_view statement, std::initializer_list<db::Value> params) {
    auto c = t->conn();
    auto r = c->execute(statement, params);
    if (!r) throw std::runtime_error(std::string(statement) + ": " + r.error().detail());
  }

  // The first parameter is used twice, so the id is also the display name.
  void user(const std::string& id, const std::string& tz) {
    sql("INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) VALUES (?1, ?2, ?1, 'x', ?3, ?4)",
        {id, id + "@example.com", tz, t->now_stamp()});
  }

  // Builds the session in memory only; its zone may differ from the one stored for the user.
  Session session(const std::string& id, const std::string& tz) {
    Session s;
    s.id = id;
    s.timezone = tz;
    return s;
  }

  // Writes the meeting and then its note, which action() needs. An empty title falls back to the
  // id.
  void meeting(const Row& r, const std::string& title = "") {
    bool calendar = r.source == "calendar";
    // A live meeting takes its creation time as consent time, other statuses get null. Parameter
    // 14 fills both created_at and updated_at.
    sql("INSERT INTO meetings (id, owner_id, folder_id, title, starts_at, ends_at, timezone, source, calendar_provider, "
        "external_event_id, status, consent_confirmed_at, archived_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)",
        {r.id, r.owner, r.folder, title.empty() ? r.id : title, r.starts_at, r.ends_at, r.timezone, r.source,
         calendar ? db::Value("fake") : db::Value(), calendar ? db::Value("ev-" + r.id) : db::Value(), r.status,
         r.status == "live" ? db::Value(r.created_at) : db::Value(), r.archived_at, r.created_at});
    // The note stays a draft whatever the meeting's status. Its id, "n-" plus the meeting's id, is
    // rebuilt in action().
    sql("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'draft', ?4)",
        {"n-" + r.id, r.id, r.owner, r.created_at});
  }

  // The item's id comes from its body, so two items of one test need different bodies. The meeting
  // must exist already, as its note is referred to by the derived id.
  void action(const std::string& meeting, const std::string& body, std::optional<std::string> due, bool done = false,
              const std::string& owner = "u-ana") {
    sql("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, due_date, done_at, origin, position, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'manual', 0, ?8)",
        {"a-" + body, "n-" + meeting, meeting, owner, body, due, done ? db::Value(t->now_stamp()) : db::Value(),
         t->now_stamp()});
  }

  // The id comes from the name, and the owner is fixed to u-ana, so this suits only her meetings.
  void attendee(const std::string& meeting, const std::string& name, bool consented) {
    sql("INSERT INTO attendees (id, meeting_id, owner_id, name, source, consent_confirmed_at, created_at) "
        "VALUES (?1, ?2, 'u-ana', ?3, 'manual', ?4, ?5)",
        {"p-" + name, meeting, name, consented ? db::Value(t->now_stamp()) : db::Value(), t->now_stamp()});
  }

  // Asks as u-ana and throws on an error, so a test that gets a value knows the call succeeded.
  meetings::Home home(std::optional<std::string> folder = std::nullopt, bool archived = false) {
    auto h = meetings::home(*t, "u-ana", std::move(folder), archived);
    if (!h) throw std::runtime_error(h.error().display());
    return *h;
  }
};

// Keeps the order of the cards, so comparing the result checks sorting as well.
std::vector<std::string> ids(const std::vector<meetings::Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.meeting.id);
  return out;
}

using Ids = std::vector<std::string>;

// The meetings of one owner in every list of the page, in the three views.
struct ViewsFixture : Fixture {
  // Now is 12:00Z, so three hours back is 09:00Z. The last two rows would start in an hour, but
  // one is being deleted and the other belongs to someone else: neither may appear in a list.
  ViewsFixture() {
    meeting({.id = "soon", .starts_at = "2025-03-04T10:00:00.000Z"});               // started 2 h ago
    meeting({.id = "stale", .starts_at = "2025-03-04T08:00:00.000Z"});              // started 4 h ago
    meeting({.id = "edge", .starts_at = "2025-03-04T09:00:00.000Z"});               // exactly 3 h ago
    meeting({.id = "tomorrow", .starts_at = "2025-03-05T09:00:00.000Z"});
    meeting({.id = "undated", .created_at = "2025-03-04T11:00:00.000Z"});
    meeting({.id = "reviewed", .status = "review", .starts_at = "2025-03-03T15:00:00.000Z"});
    meeting({.id = "published", .status = "published", .created_at = "2025-03-02T08:00:00.000Z"});
    meeting({.id = "failed", .status = "failed", .starts_at = "2025-02-01T08:00:00.000Z"});
    meeting({.id = "recording", .status = "live", .starts_at = "2025-03-04T11:30:00.000Z"});
    meeting({.id = "in-folder", .starts_at = "2025-03-06T09:00:00.000Z", .folder = "f-ana"});
    meeting({.id = "old-archived", .status = "published", .starts_at = "2025-01-06T09:00:00.000Z",
             .archived_at = "2025-02-01T00:00:00.000Z"});
    meeting({.id = "draft-archived", .starts_at = "2025-03-07T09:00:00.000Z", .folder = "f-ana",
             .archived_at = "2025-02-01T00:00:00.000Z"});
    meeting({.id = "live-archived", .status = "live", .archived_at = "2025-02-01T00:00:00.000Z"});
    meeting({.id = "going", .status = "deleting", .starts_at = "2025-03-04T13:00:00.000Z"});
    meeting({.id = "bias", .owner = "u-bia", .starts_at = "2025-03-04T13:00:00.000Z"});
  }
};

TEST(HomeViews, AllMeetingsSplitAtThreeHours) {
  ViewsFixture f;
  auto h = f.home();
  auto live = ids(h.live);
  // The order of the live list is left open, so it is sorted before the comparison.
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (Ids{"live-archived", "recording"}));
  // Soonest start first and undated last. "edge", started exactly three hours ago, still counts as
  // upcoming.
  EXPECT_EQ(ids(h.upcoming), (Ids{"edge", "soon", "tomorrow", "in-folder", "undated"}));
  // Latest first. The draft "stale" is past the three hours and moves here; "published" has no
  // start, so its creation on 2 March puts it between 3 March and 1 February.
  EXPECT_EQ(ids(h.recent), (Ids{"stale", "reviewed", "published", "failed"}));
  // The three ids ending in "archived" are counted, including the one that is also in the live
  // list.
  EXPECT_EQ(h.archived, 3);
}

TEST(HomeViews, OneFolder) {
  ViewsFixture f;
  auto h = f.home("f-ana");
  EXPECT_TRUE(h.live.empty());
  EXPECT_EQ(ids(h.upcoming), (Ids{"in-folder"}));
  EXPECT_TRUE(h.recent.empty());
  // The count ignores the folder filter: only one of the three archived meetings is in f-ana.
  EXPECT_EQ(h.archived, 3);

  // An empty folder id is no filter; another owner's folder shows nothing, without an error.
  EXPECT_EQ(ids(f.home("").upcoming), ids(f.home().upcoming));
  auto foreign = f.home("f-bia");
  EXPECT_TRUE(foreign.live.empty() && foreign.upcoming.empty() && foreign.recent.empty());
}

TEST(HomeViews, ArchivedViewKeepsRecordingMeetings) {
  ViewsFixture f;
  auto h = f.home(std::nullopt, true);
  // Both live meetings stay in the archived view, although "recording" is not archived.
  EXPECT_EQ(h.live.size(), 2u);
  EXPECT_EQ(ids(h.upcoming), (Ids{"draft-archived"}));
  EXPECT_EQ(ids(h.recent), (Ids{"old-archived"}));
  EXPECT_EQ(h.archived, 3);
  auto in_folder = f.home("f-ana", true);
  EXPECT_EQ(ids(in_folder.upcoming), (Ids{"draft-archived"}));
  EXPECT_TRUE(in_folder.recent.empty());
}

TEST(HomeCards, CarryCountsAndTheOwnersFolderName) {
  Fixture f;
  f.meeting({.id = "m", .starts_at = "2025-03-05T09:00:00.000Z", .folder = "f-ana"}, "Planejamento");
  // A folder of another owner is never named on the card.
  f.meeting({.id = "odd", .starts_at = "2025-03-05T10:00:00.000Z", .folder = "f-bia"});
  f.attendee("m", "Ana", true);
  f.attendee("m", "Bruno", false);
  f.attendee("m", "Caio", true);
  f.action("m", "aberta", std::nullopt);
  f.action("m", "feita", std::nullopt, true);
  auto h = f.home();
  // A hard stop, since the cards are read by index below.
  ASSERT_EQ(h.upcoming.size(), 2u);
  const auto& card = h.upcoming[0];
  EXPECT_EQ(card.meeting.title, "Planejamento");
  EXPECT_EQ(card.meeting.owner_id, "u-ana");
  EXPECT_EQ(card.meeting.starts_at, "2025-03-05T09:00:00.000Z");
  EXPECT_EQ(card.attendees, 3);
  // Three attendees, of whom one has not consented.
  EXPECT_EQ(card.consented, 2);
  EXPECT_EQ(card.folder_name, "Clientes");
  // The finished item is left out of the count.
  EXPECT_EQ(card.open_actions, 1);
  // The meeting is still listed; only the name of the foreign folder is missing.
  EXPECT_EQ(h.upcoming[1].folder_name, std::nullopt);
}

// An item is overdue when its date lies before today in the meeting's zone. Noon UTC is 02:00 on 5
// March in Kiritimati, fourteen hours ahead, so an item due on 4 March is late there but not in
// the UTC meeting "r".
TEST(HomeDue, OverdueInTheMeetingsOwnZone) {
  Fixture f;
  f.meeting({.id = "r", .status = "review"});
  f.meeting({.id = "kiritimati", .status = "published", .timezone = "Pacific/Kiritimati"});  // already 5 March there
  f.meeting({.id = "draft"});
  f.meeting({.id = "archived", .status = "review", .archived_at = "2025-03-01T00:00:00.000Z"});
  f.meeting({.id = "bias", .owner = "u-bia", .status = "review"});
  f.action("r", "ontem", "2025-03-03");
  f.action("r", "hoje", "2025-03-04");
  f.action("r", "sem prazo", std::nullopt);
  f.action("r", "feita", "2025-03-01", true);
  f.action("r", "mês passado", "2025-02-10");
  f.action("kiritimati", "hoje lá é ontem", "2025-03-04");
  f.action("draft", "de rascunho", "2025-03-01");
  f.action("archived", "arquivada", "2025-03-01");
  f.action("bias", "da bia", "2025-03-01", false, "u-bia");
  auto h = f.home("f-ana", true);  // neither the folder nor the archived view changes the list
  std::vector<std::string> bodies;
  for (const auto& d : h.due) bodies.push_back(d.body);
  // Sorted by due date across meetings: 10 February, 3 March, 4 March. Items without a date, done,
  // or on draft, archived or foreign meetings are left out.
  EXPECT_EQ(bodies, (Ids{"mês passado", "ontem", "hoje lá é ontem"}));
  EXPECT_EQ(h.due[1].due_date, "2025-03-03");
  EXPECT_EQ(h.due[1].meeting_id, "r");
  EXPECT_EQ(h.due[1].meeting_title, "r");
}

// ---- Agenda ----

TEST(CalendarWindow, OneLocalDay) {
  using namespace std::chrono;
  auto sp = domain::time::zone_or_utc("America/Sao_Paulo");
  // The same date twice means one whole day: the end is the start of the day after the last date.
  // São Paulo is three hours behind UTC here, so the day starts at 03:00Z.
  auto [start, end] = calendars::window(sp, calendars::Date(2025, 3, 4), calendars::Date(2025, 3, 4));
  EXPECT_EQ(domain::time::stamp(start), "2025-03-04T03:00:00.000Z");
  EXPECT_EQ(end - start, hours(24));
  // Clocks jumped from 00:00 to 01:00 on that day: the day starts at 01:00 and lasts 23 hours.
  auto [gap_start, gap_end] = calendars::window(sp, calendars::Date(2018, 11, 4), calendars::Date(2018, 11, 4));
  // 01:00 at the new offset of two hours behind UTC is 03:00Z; the next midnight is 02:00Z, which
  // gives 23 hours.
  EXPECT_EQ(domain::time::stamp(gap_start), "2018-11-04T03:00:00.000Z");
  EXPECT_EQ(gap_end - gap_start, hours(23));
}

TEST(CalendarAgenda, WindowOfAtMost62Days) {
  Fixture f;
  auto s = f.session("u-ana", "UTC");
  using D = calendars::Date;
  EXPECT_TRUE(calendars::agenda(*f.t, s, D(2024, 1, 1), D(2024, 1, 1)));
  // 1 January to 3 March 2024 is 30 + 29 + 3 = 62 days apart, leap day included, and is accepted;
  // 4 March is 63 apart and refused. A range that runs backwards gets the same message.
  EXPECT_TRUE(calendars::agenda(*f.t, s, D(2024, 1, 1), D(2024, 3, 3)));
  for (auto [from, to] : {std::pair{D(2024, 1, 1), D(2024, 3, 4)}, std::pair{D(2024, 1, 2), D(2024, 1, 1)}}) {
    auto r = calendars::agenda(*f.t, s, from, to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Escolha um período de até 62 dias.");
  }
}

TEST(CalendarAgenda, OwnManualMeetingsOfTheWindow) {
  Fixture f;
  // The window is 2025-03-04 in São Paulo: 03:00Z to 03:00Z the next day.
  f.meeting({.id = "b-late", .starts_at = "2025-03-04T20:00:00.000Z", .ends_at = "2025-03-04T21:00:00.000Z"}, "Beta");
  f.meeting({.id = "a-early", .starts_at = "2025-03-04T12:00:00.000Z"}, "Alfa");
  f.meeting({.id = "same-end", .starts_at = "2025-03-04T20:00:00.000Z", .ends_at = "2025-03-04T20:00:00.000Z"}, "Alpha");
  // Starts before the window but ends an hour into it, so the overlap is enough to list it.
  f.meeting({.id = "spanning", .starts_at = "2025-03-03T23:00:00.000Z", .ends_at = "2025-03-04T04:00:00.000Z"});
  f.meeting({.id = "before", .starts_at = "2025-03-04T02:00:00.000Z"});
  // Starts exactly at the window's end, which is exclusive.
  f.meeting({.id = "after", .starts_at = "2025-03-05T03:00:00.000Z"});
  f.meeting({.id = "undated"});
  // Hour 99 cannot be read as a time; the row is skipped and does not show up among the problems.
  f.meeting({.id = "bad-start", .starts_at = "2025-03-04T99:00:00.000Z"});
  f.meeting({.id = "imported", .starts_at = "2025-03-04T15:00:00.000Z", .source = "calendar"});
  f.meeting({.id = "going", .status = "deleting", .starts_at = "2025-03-04T15:00:00.000Z"});
  f.meeting({.id = "bias", .owner = "u-bia", .starts_at = "2025-03-04T15:00:00.000Z"});

  auto a = calendars::agenda(*f.t, f.session("u-ana", "America/Sao_Paulo"), calendars::Date(2025, 3, 4),
                             calendars::Date(2025, 3, 4));
  ASSERT_TRUE(a) << a.error().display();
  std::vector<std::string> keys;
  for (const auto& s : a->shown) keys.push_back(s.key);
  // "same-end" and "b-late" start together, and "same-end" comes first although its id sorts
  // later; its title and its end both sort earlier.
  EXPECT_EQ(keys, (Ids{"notes~spanning", "notes~a-early", "notes~same-end", "notes~b-late"}));
  const auto& alfa = a->shown[1];
  EXPECT_EQ(alfa.calendar, "Suas notas");
  EXPECT_EQ(alfa.provider, "manual");
  EXPECT_EQ(alfa.meeting_id, "a-early");
  EXPECT_EQ(alfa.color, 8);
  EXPECT_EQ(alfa.event.id, "a-early");
  EXPECT_EQ(alfa.event.title, "Alfa");
  EXPECT_EQ(alfa.event.calendar, "Tallyroom");
  EXPECT_FALSE(alfa.event.all_day);
  // A meeting without an end is given 30 minutes; the next line shows the same for an end equal to
  // the start.
  EXPECT_EQ(domain::time::stamp(alfa.event.ends_at), "2025-03-04T12:30:00.000Z");
  EXPECT_EQ(domain::time::stamp(a->shown[2].event.ends_at), "2025-03-04T20:30:00.000Z");
  EXPECT_EQ(domain::time::stamp(a->shown[3].event.ends_at), "2025-03-04T21:00:00.000Z");
  EXPECT_TRUE(a->problems.empty());
  EXPECT_TRUE(a->source_titles.empty());
}

}  // namespace
