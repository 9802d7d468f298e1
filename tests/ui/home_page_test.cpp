// The home page: its data as meetings::home reads it and keeps it between reads (kept::Memory, the
// data following commits and the clock), the agenda's own meetings, the page and its route.
//
// Covers src/ui/home_page.cpp and the home data of src/meetings/meetings.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <regex>

#include "calendars/calendars.hpp"
#include "meetings/meetings.hpp"
#include "notes/review.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "ui/home_page.hpp"

using core::Session;

namespace {

using testsupport::TestApp;

// A meeting row as the tests want it, written straight into the database.
struct Row {
  // Also serves as the title when a test gives none, and the note of the meeting takes it as "n-"
  // plus this id.
  std::string id;
  std::string owner = "u-ana";
  std::string status = "draft";
  // Left empty, the column is NULL and the meeting counts as undated; the lists then place it by
  // other means, such as created_at.
  std::optional<std::string> starts_at = std::nullopt;
  std::optional<std::string> ends_at = std::nullopt;
  std::optional<std::string> folder = std::nullopt;
  std::optional<std::string> archived_at = std::nullopt;
  // Three days before the fixture's clock, so a default row looks neither new nor ancient. It is
  // also written as updated_at, and as the consent time of a live meeting.
  std::string created_at = "2025-03-01T10:00:00.000Z";
  std::string timezone = "UTC";
  // The value "calendar" makes the insert fill in a provider and an external event id as well;
  // with any other value both stay NULL.
  std::string source = "manual";
};

// Base for the tests that go through the database: two users with a folder each, so that every
// query can be checked against rows of somebody else. The users are inserted first because the
// folders name them as owners.
struct Fixture {
  TestApp t;  // now is 2025-03-04T12:00:00Z

  Fixture() {
    user("u-ana", "America/Sao_Paulo");
    user("u-bia", "UTC");
    sql("INSERT INTO folders (id, owner_id, name, created_at) VALUES ('f-ana', 'u-ana', 'Clientes', ?1)",
        {t->now_stamp()});
    sql("INSERT INTO folders (id, owner_id, name, created_at) VALUES ('f-bia', 'u-bia', 'Da Bia', ?1)",
        {t->now_stamp()});
  }

  // Throws on a failed statement, since a gtest ASSERT cannot be used in a constructor and a
  // half-built fixture would make later expectations misleading. The message carries the statement
  // together with the database's own detail.
  void sql(std::string_view statement, std::initializer_list<db::Value> params) {
    auto c = t->conn();
    auto r = c->execute(statement, params);
    if (!r) throw std::runtime_error(std::string(statement) + ": " + r.error().detail());
  }

  void user(const std::string& id, const std::string& tz) {
    sql("INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) VALUES (?1, ?2, ?1, 'x', ?3, ?4)",
        {id, id + "@example.com", tz, t->now_stamp()});
  }

  // Built by hand without signing in; the id and the zone are what the agenda tests need from it.
  Session session(const std::string& id, const std::string& tz) {
    Session s;
    s.id = id;
    s.timezone = tz;
    return s;
  }

  // Inserts the meeting and its note together, because action() later refers to the note by the id
  // "n-" plus the meeting's id. ?14 is used twice, which makes updated_at equal to created_at.
  void meeting(const Row& r, const std::string& title = "") {
    bool calendar = r.source == "calendar";
    sql("INSERT INTO meetings (id, owner_id, folder_id, title, starts_at, ends_at, timezone, source, calendar_provider, "
        "external_event_id, status, consent_confirmed_at, archived_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)",
        {r.id, r.owner, r.folder, title.empty() ? r.id : title, r.starts_at, r.ends_at, r.timezone, r.source,
         calendar ? db::Value("fake") : db::Value(), calendar ? db::Value("ev-" + r.id) : db::Value(), r.status,
         r.status == "live" ? db::Value(r.created_at) : db::Value(), r.archived_at, r.created_at});
    sql("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'draft', ?4)",
        {"n-" + r.id, r.id, r.owner, r.created_at});
  }

  // The meeting must have been inserted before, with the same owner as given here. The row id
  // comes from the body, so two items in one test need different bodies.
  void action(const std::string& meeting, const std::string& body, std::optional<std::string> due, bool done = false,
              const std::string& owner = "u-ana") {
    sql("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, due_date, done_at, origin, position, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'manual', 0, ?8)",
        {"a-" + body, "n-" + meeting, meeting, owner, body, due, done ? db::Value(t->now_stamp()) : db::Value(),
         t->now_stamp()});
  }

  // The id comes from the name, so names must differ within a test. The owner is fixed to u-ana,
  // so this suits her meetings alone.
  void attendee(const std::string& meeting, const std::string& name, bool consented) {
    sql("INSERT INTO attendees (id, meeting_id, owner_id, name, source, consent_confirmed_at, created_at) "
        "VALUES (?1, ?2, 'u-ana', ?3, 'manual', ?4, ?5)",
        {"p-" + name, meeting, name, consented ? db::Value(t->now_stamp()) : db::Value(), t->now_stamp()});
  }

  // Asks for the page data of u-ana and returns a copy, so a test can hold on to one result while
  // later commits or clock changes lead to another. A failed read throws and ends the test.
  meetings::Home home(std::optional<std::string> folder = std::nullopt, bool archived = false) {
    auto h = meetings::home(t->store(), "u-ana", std::move(folder), archived);
    if (!h) throw std::runtime_error(h.error().display());
    return **h;
  }
};

// Keeps the order of the cards, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> ids(const std::vector<meetings::Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.meeting.id);
  return out;
}

using Ids = std::vector<std::string>;

// The meetings of one owner in every list of the page, in the three views.
struct ViewsFixture : Fixture {
  // The clock stands at 12:00, which puts the three-hour limit for drafts at 09:00. Each row below
  // stands for one rule about which list, if any, a meeting belongs to.
  ViewsFixture() {
    meeting({.id = "soon", .starts_at = "2025-03-04T10:00:00.000Z"});   // started 2 h ago
    meeting({.id = "stale", .starts_at = "2025-03-04T08:00:00.000Z"});  // started 4 h ago
    meeting({.id = "edge", .starts_at = "2025-03-04T09:00:00.000Z"});   // exactly 3 h ago
    meeting({.id = "tomorrow", .starts_at = "2025-03-05T09:00:00.000Z"});
    // With no start, it goes behind the dated drafts in Upcoming however recently it was made.
    meeting({.id = "undated", .created_at = "2025-03-04T11:00:00.000Z"});
    meeting({.id = "reviewed", .status = "review", .starts_at = "2025-03-03T15:00:00.000Z"});
    // Has no start, so its place in Recent comes from created_at: 2 March falls between "reviewed"
    // of 3 March and "failed" of 1 February.
    meeting({.id = "published", .status = "published", .created_at = "2025-03-02T08:00:00.000Z"});
    meeting({.id = "failed", .status = "failed", .starts_at = "2025-02-01T08:00:00.000Z"});
    meeting({.id = "recording", .status = "live", .starts_at = "2025-03-04T11:30:00.000Z"});
    meeting({.id = "in-folder", .starts_at = "2025-03-06T09:00:00.000Z", .folder = "f-ana"});
    // The first of three archived rows. They differ in status and folder to show which filters
    // apply to the lists and which to the archived count.
    meeting({.id = "old-archived",
             .status = "published",
             .starts_at = "2025-01-06T09:00:00.000Z",
             .archived_at = "2025-02-01T00:00:00.000Z"});
    meeting({.id = "draft-archived",
             .starts_at = "2025-03-07T09:00:00.000Z",
             .folder = "f-ana",
             .archived_at = "2025-02-01T00:00:00.000Z"});
    // Archived while still recording: it counts as archived and yet stays in the live list.
    meeting({.id = "live-archived", .status = "live", .archived_at = "2025-02-01T00:00:00.000Z"});
    // Its start would put it in Upcoming, but a meeting being deleted must be missing from every
    // list.
    meeting({.id = "going", .status = "deleting", .starts_at = "2025-03-04T13:00:00.000Z"});
    meeting({.id = "bias", .owner = "u-bia", .starts_at = "2025-03-04T13:00:00.000Z"});
  }
};

TEST(HomeViews, AllMeetingsSplitAtThreeHours) {
  ViewsFixture f;
  auto h = f.home();
  auto live = ids(h.live);
  // Sorted here because the test makes no claim about the order of the live list.
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (Ids{"live-archived", "recording"}));
  // "edge" started exactly three hours ago and still belongs here, so the limit is inclusive.
  // Dated drafts run from the earliest start, and the undated one closes the list.
  EXPECT_EQ(ids(h.upcoming), (Ids{"edge", "soon", "tomorrow", "in-folder", "undated"}));
  // The latest comes first, by start or else by creation: 4 March 08:00, 3 March 15:00, 2 March
  // 08:00, 1 February. "stale" is a draft that got here by age alone.
  EXPECT_EQ(ids(h.recent), (Ids{"stale", "reviewed", "published", "failed"}));
  EXPECT_EQ(h.archived, 3);
}

TEST(HomeViews, OneFolder) {
  ViewsFixture f;
  auto h = f.home("f-ana");
  // Neither of the recording meetings has a folder, so the folder filter holds for the live list
  // too.
  EXPECT_TRUE(h.live.empty());
  EXPECT_EQ(ids(h.upcoming), (Ids{"in-folder"}));
  EXPECT_TRUE(h.recent.empty());
  // The count ignores the folder: just one of the three archived meetings is in f-ana, and the
  // result is still 3.
  EXPECT_EQ(h.archived, 3);

  // An empty folder id is no filter; another owner's folder shows nothing, without an error.
  EXPECT_EQ(ids(f.home("").upcoming), ids(f.home().upcoming));
  auto foreign = f.home("f-bia");
  EXPECT_TRUE(foreign.live.empty() && foreign.upcoming.empty() && foreign.recent.empty());
}

TEST(HomeViews, ArchivedViewKeepsRecordingMeetings) {
  ViewsFixture f;
  auto h = f.home(std::nullopt, true);
  // Both recording meetings appear, including the one that is not archived, because the archived
  // filter leaves the live list alone.
  EXPECT_EQ(h.live.size(), 2u);
  // The archived view splits by the same rule as the normal one: a draft for 7 March is upcoming
  // and a published meeting is recent.
  EXPECT_EQ(ids(h.upcoming), (Ids{"draft-archived"}));
  EXPECT_EQ(ids(h.recent), (Ids{"old-archived"}));
  EXPECT_EQ(h.archived, 3);
  auto in_folder = f.home("f-ana", true);
  EXPECT_EQ(ids(in_folder.upcoming), (Ids{"draft-archived"}));
  EXPECT_TRUE(in_folder.recent.empty());
}

// GCC 12 wrongly reports an overlap inside std::string's operator+ in this test, at its last line.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// Upcoming takes every dated draft by start before the undated ones (in the order they were made)
// up to 50; Recent takes the 60 newest. Equal starts keep a fixed order: upcoming drafts as made,
// the others the last made first.
TEST(HomeViews, ListsStopAtTheirLimits) {
  Fixture f;
  // Pads to two digits, which the dates need to be valid and which keeps the ids in numeric order
  // when read as text.
  auto two = [](int i) { return fmt::format("{:02}", i); };
  // The start day is 10 + (29 - i) / 2 with integer division: i = 0 gives 24 March, while i = 28
  // and i = 29 both give 10 March. All of them lie after the fixture's 4 March, so none drops into
  // Recent.
  for (int i = 0; i < 30; ++i)  // dated drafts, made latest-first; two share each start
    f.meeting({.id = "d" + two(i), .starts_at = "2025-03-" + two(10 + (29 - i) / 2) + "T09:00:00.000Z"});
  // Thirty undated drafts compete for the 20 places that the 30 dated ones leave free.
  for (int i = 0; i < 30; ++i) f.meeting({.id = "u" + two(i)});
  // Using 28 days per month keeps every date valid in February. The last one, i = 69, gives month
  // 1 + 2 and day 1 + 13, which is 14 March 2024.
  for (int i = 0; i < 70; ++i)  // past meetings, one a day, plus a pair on the newest day
    f.meeting({.id = "p" + two(i),
               .status = "published",
               .starts_at = fmt::format("2024-{:02}-{:02}T09:00:00.000Z", 1 + i / 28, 1 + i % 28)});
  // Has the same start as p69 but was made after it, so it must come first.
  f.meeting({.id = "q1", .status = "review", .starts_at = "2024-03-14T09:00:00.000Z"});

  auto h = f.home();
  Ids upcoming;
  // Builds the expected order from the formula: starts ascending, and within one start the lower i
  // first, as that draft was made earlier. For 10 March this gives d28, then d29.
  for (int start = 0; start < 15; ++start)
    for (int i = 0; i < 30; ++i)
      if ((29 - i) / 2 == start) upcoming.push_back("d" + two(i));
  for (int i = 0; i < 20; ++i) upcoming.push_back("u" + two(i));
  EXPECT_EQ(ids(h.upcoming), upcoming);

  Ids recent{"q1", "p69"};
  // Two entries are there already, so this adds 58, from p68 down to p11. The eleven oldest, p00
  // to p10, fall beyond the limit.
  for (int i = 68; recent.size() < 60; --i) recent.push_back("p" + two(i));
  EXPECT_EQ(ids(h.recent), recent);
}
#pragma GCC diagnostic pop

TEST(HomeCards, CarryCountsAndTheOwnersFolderName) {
  Fixture f;
  f.meeting({.id = "m", .starts_at = "2025-03-05T09:00:00.000Z", .folder = "f-ana"}, "Planejamento");
  // A folder of another owner is never named on the card.
  f.meeting({.id = "odd", .starts_at = "2025-03-05T10:00:00.000Z", .folder = "f-bia"});
  f.attendee("m", "Ana", true);
  f.attendee("m", "Bruno", false);
  f.attendee("m", "Caio", true);
  // One open item and one finished item, so that a count of 1 shows finished work is left out.
  f.action("m", "aberta", std::nullopt);
  f.action("m", "feita", std::nullopt, true);
  auto h = f.home();
  // Stops here on a wrong size, as the lines below index both cards. Their order is known from the
  // starts, 09:00 before 10:00.
  ASSERT_EQ(h.upcoming.size(), 2u);
  const auto& card = h.upcoming[0];
  EXPECT_EQ(card.meeting.title, "Planejamento");
  EXPECT_EQ(card.meeting.owner_id, "u-ana");
  EXPECT_EQ(card.meeting.starts_at, "2025-03-05T09:00:00.000Z");
  EXPECT_EQ(card.attendees, 3);
  EXPECT_EQ(card.consented, 2);
  EXPECT_EQ(card.folder_name, "Clientes");
  EXPECT_EQ(card.open_actions, 1);
  EXPECT_EQ(h.upcoming[1].folder_name, std::nullopt);
}

// An item is overdue once its due date lies before today's date in the zone of its meeting. The
// other rows check what keeps an item off the list: no due date, being done, a draft or archived
// meeting, or another owner.
TEST(HomeDue, OverdueInTheMeetingsOwnZone) {
  Fixture f;
  f.meeting({.id = "r", .status = "review"});
  // This zone is 14 hours ahead of UTC, so noon UTC is 02:00 on 5 March there and an item due on
  // the 4th is already late.
  f.meeting({.id = "kiritimati", .status = "published", .timezone = "Pacific/Kiritimati"});  // already 5 March there
  f.meeting({.id = "draft"});
  f.meeting({.id = "archived", .status = "review", .archived_at = "2025-03-01T00:00:00.000Z"});
  f.meeting({.id = "bias", .owner = "u-bia", .status = "review"});
  f.action("r", "ontem", "2025-03-03");
  // The same due date as the Kiritimati item, but in a UTC meeting the 4th is still running, so
  // this one must not appear.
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
  // The order is by due date, oldest first: 10 February, 3 March, 4 March. It differs from the
  // order of insertion.
  EXPECT_EQ(bodies, (Ids{"mês passado", "ontem", "hoje lá é ontem"}));
  EXPECT_EQ(h.due[1].due_date, "2025-03-03");
  EXPECT_EQ(h.due[1].meeting_id, "r");
  EXPECT_EQ(h.due[1].meeting_title, "r");
}

// The data is read once and then kept: what a commit or the passing time changes must still show
// at once, and a clock set back must not see what was read later.
TEST(HomeViews, KeptDataFollowsCommitsAndTheClock) {
  using namespace std::chrono_literals;
  ViewsFixture f;
  const auto noon = f.t->now();
  EXPECT_EQ(ids(f.home().upcoming), (Ids{"edge", "soon", "tomorrow", "in-folder", "undated"}));
  // Written after the first read, so the next one must notice the commit. Its start at 10:00 puts
  // it between "tomorrow" at 09:00 and "in-folder" a day later.
  f.meeting({.id = "new", .starts_at = "2025-03-05T10:00:00.000Z"});
  EXPECT_EQ(ids(f.home().upcoming), (Ids{"edge", "soon", "tomorrow", "new", "in-folder", "undated"}));

  // "edge" started at 09:00: one millisecond after noon it is more than three hours old.
  f.t.clock->advance(1ms);
  EXPECT_EQ(ids(f.home().upcoming), (Ids{"soon", "tomorrow", "new", "in-folder", "undated"}));
  EXPECT_EQ(ids(f.home().recent), (Ids{"edge", "stale", "reviewed", "published", "failed"}));
  // At 13:00:00.001 the limit is 10:00:00.001, so "soon", which started at 10:00, has just dropped
  // out as well.
  f.t.clock->set(noon + 1h + 1ms);
  EXPECT_EQ(ids(f.home().upcoming), (Ids{"tomorrow", "new", "in-folder", "undated"}));
  // Back at noon, "edge" and "soon" are inside the three hours again, so the lists read for the
  // later time must not be reused.
  f.t.clock->set(noon);
  EXPECT_EQ(ids(f.home().upcoming), (Ids{"edge", "soon", "tomorrow", "new", "in-folder", "undated"}));

  // Each view and each owner has its own.
  EXPECT_EQ(ids(f.home("f-ana").upcoming), (Ids{"in-folder"}));
  // Called directly because the fixture's helper is tied to u-ana. It comes after several reads
  // for her, which must not leak into this answer.
  auto bia = meetings::home(f.t->store(), "u-bia", std::nullopt, false);
  ASSERT_TRUE(bia);
  EXPECT_EQ(ids((*bia)->upcoming), (Ids{"bias"}));
}

// Nothing is written after the first read, so the passing of time alone has to bring the items up,
// at the midnight of each meeting's zone.
TEST(HomeDue, AnItemTurnsOverdueWhenItsDayEndsWithNothingCommitted) {
  using namespace std::chrono_literals;
  Fixture f;  // noon of 4 March, UTC
  f.meeting({.id = "r", .status = "review"});
  f.meeting({.id = "sp", .status = "review", .timezone = "America/Sao_Paulo"});
  f.action("r", "hoje", "2025-03-04");
  f.action("sp", "hoje em São Paulo", "2025-03-04");
  EXPECT_TRUE(f.home().due.empty());
  // The last millisecond of 4 March in UTC: an item may still be done on its due day, so neither
  // is late yet.
  f.t.clock->set(domain::time::parse_rfc3339("2025-03-04T23:59:59.999Z").value());
  EXPECT_TRUE(f.home().due.empty());
  f.t.clock->advance(1ms);  // midnight in UTC, 21:00 in São Paulo
  ASSERT_EQ(f.home().due.size(), 1u);
  EXPECT_EQ(f.home().due[0].body, "hoje");
  // São Paulo is three hours behind UTC, so its 4 March ends at 03:00Z and the second item joins
  // the first.
  f.t.clock->set(domain::time::parse_rfc3339("2025-03-05T03:00:00.000Z").value());  // midnight in São Paulo
  EXPECT_EQ(f.home().due.size(), 2u);
}

// ---- Agenda ----

TEST(CalendarWindow, OneLocalDay) {
  using namespace std::chrono;
  auto sp = domain::time::zone_or_utc("America/Sao_Paulo");
  // Both dates are inclusive, so giving the same one twice means one whole day. Local midnight at
  // three hours behind UTC is 03:00Z.
  auto [start, end] = calendars::window(sp, calendars::Date(2025, 3, 4), calendars::Date(2025, 3, 4));
  EXPECT_EQ(domain::time::stamp(start), "2025-03-04T03:00:00.000Z");
  EXPECT_EQ(end - start, hours(24));
  // Clocks jumped from 00:00 to 01:00 on that day: the day starts at 01:00 and lasts 23 hours.
  auto [gap_start, gap_end] = calendars::window(sp, calendars::Date(2018, 11, 4), calendars::Date(2018, 11, 4));
  // The first moment of that day is 01:00 at two hours behind UTC, which is again 03:00Z. The next
  // midnight is 02:00Z, hence 23 hours.
  EXPECT_EQ(domain::time::stamp(gap_start), "2018-11-04T03:00:00.000Z");
  EXPECT_EQ(gap_end - gap_start, hours(23));
}

// The limit applies to the distance between the dates. In the leap year 2024, 1 January to 3 March
// is 31 + 29 + 2 = 62 days and is accepted; one day more is refused.
TEST(CalendarAgenda, WindowOfAtMost62Days) {
  Fixture f;
  auto s = f.session("u-ana", "UTC");
  using D = calendars::Date;
  EXPECT_TRUE(calendars::agenda(f.t->calendars(), s, D(2024, 1, 1), D(2024, 1, 1)));
  EXPECT_TRUE(calendars::agenda(f.t->calendars(), s, D(2024, 1, 1), D(2024, 3, 3)));
  // A range that is too long and one that ends before it starts get the same message.
  for (auto [from, to] : {std::pair{D(2024, 1, 1), D(2024, 3, 4)}, std::pair{D(2024, 1, 2), D(2024, 1, 1)}}) {
    auto r = calendars::agenda(f.t->calendars(), s, from, to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Escolha um período de até 62 dias.");
  }
}

TEST(CalendarAgenda, OwnManualMeetingsOfTheWindow) {
  Fixture f;
  // The window is 2025-03-04 in São Paulo: 03:00Z to 03:00Z the next day.
  f.meeting({.id = "b-late", .starts_at = "2025-03-04T20:00:00.000Z", .ends_at = "2025-03-04T21:00:00.000Z"}, "Beta");
  f.meeting({.id = "a-early", .starts_at = "2025-03-04T12:00:00.000Z"}, "Alfa");
  // Ends at the moment it starts, which is treated like having no end. It also shares its start
  // with b-late, and must precede it although it was made later and its id sorts after.
  f.meeting({.id = "same-end", .starts_at = "2025-03-04T20:00:00.000Z", .ends_at = "2025-03-04T20:00:00.000Z"},
            "Alpha");
  // Began on the previous local day but ends at 01:00 on this one, so overlapping the window is
  // enough to be listed.
  f.meeting({.id = "spanning", .starts_at = "2025-03-03T23:00:00.000Z", .ends_at = "2025-03-04T04:00:00.000Z"});
  // Without an end it is taken to last 30 minutes, until 02:30Z, and so is over before the window
  // opens at 03:00Z.
  f.meeting({.id = "before", .starts_at = "2025-03-04T02:00:00.000Z"});
  // Starts exactly when the window ends, and the end is exclusive.
  f.meeting({.id = "after", .starts_at = "2025-03-05T03:00:00.000Z"});
  f.meeting({.id = "undated"});
  // There is no hour 99, so the stamp cannot be parsed. The row is skipped without failing the
  // whole agenda or adding an entry to its problems.
  f.meeting({.id = "bad-start", .starts_at = "2025-03-04T99:00:00.000Z"});
  // Came from a calendar, so it must not be listed among the person's own notes.
  f.meeting({.id = "imported", .starts_at = "2025-03-04T15:00:00.000Z", .source = "calendar"});
  f.meeting({.id = "going", .status = "deleting", .starts_at = "2025-03-04T15:00:00.000Z"});
  f.meeting({.id = "bias", .owner = "u-bia", .starts_at = "2025-03-04T15:00:00.000Z"});

  // The day is taken in the zone of the session; the meetings themselves are stored with UTC as
  // their zone.
  auto a = calendars::agenda(f.t->calendars(), f.session("u-ana", "America/Sao_Paulo"), calendars::Date(2025, 3, 4),
                             calendars::Date(2025, 3, 4));
  ASSERT_TRUE(a) << a.error().display();
  std::vector<std::string> keys;
  for (const auto& s : a->shown) keys.push_back(s.key);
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
  // No end was stored, so 30 minutes are added to the 12:00Z start. The next two lines show the
  // same for an end equal to the start, and a real end being kept.
  EXPECT_EQ(domain::time::stamp(alfa.event.ends_at), "2025-03-04T12:30:00.000Z");
  EXPECT_EQ(domain::time::stamp(a->shown[2].event.ends_at), "2025-03-04T20:30:00.000Z");
  EXPECT_EQ(domain::time::stamp(a->shown[3].event.ends_at), "2025-03-04T21:00:00.000Z");
  EXPECT_TRUE(a->problems.empty());
  EXPECT_TRUE(a->source_titles.empty());
}

// ---- The page ----

std::chrono::system_clock::time_point at(const std::string& stamp) { return *domain::time::parse_rfc3339(stamp); }

// A card built in memory for the page tests, with no database behind it. The status must be one
// that the parser knows, because its result is dereferenced too.
meetings::Card card(const std::string& id, std::optional<std::string> starts_at, const std::string& created_at,
                    const std::string& status = "draft") {
  meetings::Card c;
  c.meeting.id = id;
  c.meeting.title = "Título " + id;
  c.meeting.starts_at = std::move(starts_at);
  c.meeting.created_at = created_at;
  c.meeting.timezone = "America/Sao_Paulo";
  c.meeting.source = "manual";
  c.meeting.status = *domain::status::MeetingStatus::parse(status);
  return c;
}

// Renders the page from plain values, so the HTML can be checked without a database or a server. A
// test changes the fields first and then calls render(), as often as it likes.
struct PageFixture {
  Session session;
  meetings::Home data;
  // The second folder has a space in its id and an ampersand in its name, so that links need URL
  // encoding and text needs HTML escaping.
  std::vector<review::Choice> folders{{"f1", "Clientes"}, {"f 2", "Interno & RH"}};
  std::vector<review::Choice> templates{{"t1", "Semanal"}};
  std::vector<calendars::Shown> today;
  domain::time::Instant now = at("2025-03-04T12:00:00.000Z");  // 09:00 in São Paulo

  PageFixture() {
    session.id = "u";
    session.email = "ana@example.com";
    session.timezone = "America/Sao_Paulo";
    session.csrf = "tok";
  }

  // Follows the two steps of the page: the lists are worked out from the data, the zone and the
  // time, then passed on with that same data and time so that both agree.
  std::string render(std::optional<std::string_view> folder = std::nullopt, bool archived = false) {
    ui::HomeContext context{folders, templates, today, folder, archived};
    const ui::HomeLists lists = ui::home_lists(data, domain::time::zone_or_utc(session.timezone), now);
    return ui::home(session, nullptr, data, lists, context, now, std::nullopt, std::nullopt);
  }
};

using testsupport::has;

TEST(HomePage, FreshAccount) {
  PageFixture f;
  f.folders.clear();
  std::string html = f.render();
  EXPECT_TRUE(has(html, "<title>Reuniões · Tallyroom</title>"));
  EXPECT_TRUE(
      has(html,
          R"(<nav class="chips" aria-label="Pastas"><a class="chip on" href="/" aria-current="page">Todas</a></nav>)"));
  EXPECT_TRUE(has(
      html,
      R"(<h2 id="up-h">Próximas</h2><p class="empty">Nenhuma reunião marcada. Crie uma nota ou importe do calendário.</p>)"));
  EXPECT_TRUE(has(html, R"(<p class="empty">Ainda não há notas. Depois da primeira reunião, elas aparecem aqui.</p>)"));
  // Panels without content vanish completely, heading included, and so does the archive chip at a
  // count of zero. Upcoming and Recent stay and show a hint instead.
  for (std::string_view absent : {"overdue-h", "live-h", "today-h", "Arquivadas", "export.tar"})
    EXPECT_FALSE(has(html, absent)) << absent;
}

TEST(HomePage, NewNoteFormStartsFiveMinutesFromNowInTheViewerZone) {
  PageFixture f;
  std::string html = f.render();
  EXPECT_TRUE(has(html, R"(<form method="post" action="/meetings" class="stack">)"
                        "\n"
                        R"(<input type="hidden" name="csrf" value="tok">)"));
  // 12:00Z is 09:00 for the viewer, plus five minutes. An input of this type carries no zone,
  // which is why the zone is written next to it.
  EXPECT_TRUE(has(html, R"(<label>Quando <span class="hint">America/Sao_Paulo</span><input type="datetime-local" )"
                        R"(name="starts_local" value="2025-03-04T09:05"></label>)"));
  EXPECT_TRUE(has(
      html,
      R"(<select name="template_id"><option value="">Sem modelo (só Resumo)</option><option value="t1">Semanal</option>)"));
  EXPECT_TRUE(has(
      html,
      R"(<select name="folder_id"><option value="">Escolher ao publicar</option><option value="f1">Clientes</option>)"));
}

TEST(HomePage, ChipsOfTheThreeViews) {
  PageFixture f;
  std::string folder_view = f.render("f 2");
  // With a folder chosen, the chip for everything loses both its "on" class and its aria-current
  // mark.
  EXPECT_TRUE(has(folder_view, R"(<a class="chip" href="/">Todas</a>)"));
  EXPECT_TRUE(has(
      folder_view,
      R"(<a class="chip on" href="/?folder=f+2" aria-current="page"><span aria-hidden="true">▤</span> Interno &amp; RH</a>)"));
  EXPECT_TRUE(has(
      folder_view,
      R"(<p><a class="btn ghost small" href="/settings/export.tar?folder=f+2" download>Exportar a pasta Interno &amp; RH (.tar)</a></p>)"));
  // The form preselects the folder being viewed. In an attribute value the space stays as it is,
  // unlike in the links above where it becomes a plus sign.
  EXPECT_TRUE(has(folder_view, R"(<option value="f 2" selected>)"));

  // A folder that is not one of the person's marks nothing and offers no export.
  std::string foreign = f.render("f9");
  EXPECT_FALSE(has(foreign, "chip on"));
  EXPECT_FALSE(has(foreign, "export.tar"));
  EXPECT_FALSE(has(foreign, " selected"));

  std::string archived = f.render(std::nullopt, true);
  EXPECT_TRUE(has(archived, R"(<a class="chip" href="/">Todas</a>)"));
  // The chip of the view being shown appears even with a count of zero, whereas the fresh account
  // above has none.
  EXPECT_TRUE(has(archived, R"(<a class="chip on" href="/?archived=1">Arquivadas (0)</a>)"));
  EXPECT_TRUE(has(archived, R"(<h2 id="up-h">Arquivadas</h2>)"));
  f.data.archived = 4;
  EXPECT_TRUE(has(f.render(), R"(<a class="chip" href="/?archived=1">Arquivadas (4)</a>)"));
}

TEST(HomePage, PanelsAndGroupedRecentCards) {
  PageFixture f;
  f.data.due.push_back({"Enviar <proposta>", "2025-03-01", "m1", "Cliente & Co"});
  f.data.live.push_back(card("rec", "2025-03-04T11:00:00.000Z", "2025-03-01T00:00:00.000Z", "live"));
  // The cards are deliberately not in date order, since the page groups neighbours and does not
  // sort. The second has no start and is grouped by created_at, 08:00 local time on the 4th, so it
  // joins the first under today.
  f.data.recent = {card("a", "2025-03-04T10:00:00.000Z", "2025-03-01T00:00:00.000Z", "review"),
                   card("b", std::nullopt, "2025-03-04T11:00:00.000Z", "published"),
                   card("c", "2025-03-03T12:00:00.000Z", "2025-03-01T00:00:00.000Z", "review"),
                   card("d", "2025-02-10T12:00:00.000Z", "2025-02-01T00:00:00.000Z", "failed"),
                   card("e", "2024-12-10T12:00:00.000Z", "2024-12-01T00:00:00.000Z", "published"),
                   card("f", "2025-03-06T12:00:00.000Z", "2025-03-01T00:00:00.000Z", "review"),
                   card("g", "2025-03-04T02:00:00.000Z", "2025-03-01T00:00:00.000Z", "review")};
  std::string html = f.render();
  EXPECT_TRUE(has(
      html,
      R"(<li><a href="/meetings/m1">Enviar &lt;proposta&gt;</a> <span class="muted">— Cliente &amp; Co · venceu em 01/03/2025</span></li>)"));
  EXPECT_TRUE(has(
      html,
      R"(<section aria-labelledby="live-h"><h2 id="live-h">Gravando agora</h2><ul class="cards"><li class="card">)"));
  std::vector<std::string> headings;
  // Captures the width class and the heading text, and the loop joins them as heading then width,
  // so one comparison checks the order, names and sizes of the groups.
  std::regex heading(R"re(<div class="day-group (g\d)"><h3 class="day-h">([^<]*)</h3>)re");
  for (std::sregex_iterator it(html.begin(), html.end(), heading), end; it != end; ++it)
    headings.push_back(std::string((*it)[2]) + " " + std::string((*it)[1]));
  // 02:00Z on the 4th is still the 3rd in São Paulo, so it opens a second "Ontem" group. Each
  // group says how many cards wide it is, so that groups stand side by side.
  EXPECT_EQ(headings, (std::vector<std::string>{"Hoje g2", "Ontem g1", "Fevereiro g1", "Dezembro de 2024 g1",
                                                "quinta-feira, 6 de março g1", "Ontem g1"}));
  EXPECT_TRUE(has(html, R"(<div class="day-groups"><div class="day-group g2">)"));
}

TEST(HomePage, TodayPanel) {
  PageFixture f;
  // The key stands in for the event's id as well; meeting_id stays unset, meaning that no note
  // exists for the event yet.
  auto item = [&](const std::string& key, const std::string& title, const std::string& start, const std::string& end) {
    calendars::Shown s;
    s.key = key;
    s.calendar = "Trabalho";
    s.event = providers::calendar::CalendarEvent::timed(key, title, at(start), at(end));
    return s;
  };
  // Runs from 08:50 to 09:15 local time, so the page's 09:00 falls inside it and it gets the mark
  // for being under way.
  f.today.push_back(item("c1~running", "Daily <time>", "2025-03-04T11:50:00.000Z", "2025-03-04T12:15:00.000Z"));
  f.today.push_back(item("c1~later", "Revisão", "2025-03-04T13:00:00.000Z", "2025-03-04T14:00:00.000Z"));
  // With a note already linked, the row offers a link to it in place of the import form.
  f.today.back().meeting_id = "m9";
  std::string html = f.render();
  EXPECT_TRUE(has(
      html,
      R"(<li><span class="seg-time">08:50–09:15</span> <strong>Daily &lt;time&gt;</strong> <span class="ready">agora</span> <span class="muted">· Trabalho</span>  )"
      R"(<form method="post" action="/calendar/import" class="inline"><input type="hidden" name="csrf" value="tok">)"
      R"(<input type="hidden" name="event_id" value="c1~running"><input type="hidden" name="date" value="2025-03-04">)"
      R"(<button class="btn primary small" type="submit" aria-label="Preparar notas: Daily &lt;time&gt;">Preparar notas</button></form></li>)"));
  EXPECT_TRUE(has(
      html,
      R"(<li><span class="seg-time">10:00–11:00</span> <strong>Revisão</strong> <span class="muted">· Trabalho</span>  )"
      R"(<a class="btn small" href="/meetings/m9">Abrir nota</a></li>)"));
  EXPECT_TRUE(has(html, R"(<p><a href="/calendar?view=day">Ver o dia na agenda</a></p>)"));
}

// ---- The three views against the real server ----

TEST(HomeRoute, ThreeViewsListTheRightMeetings) {
  using namespace testsupport;
  ServerProcess server;
  auto up = http_post_form(
      server.url(), "/signup",
      form_body(
          {{"email", "ana@example.com"}, {"name", "Ana"}, {"password", "correct horse battery"}, {"timezone", "UTC"}}));
  ASSERT_EQ(up.status, 303);
  // The session cookie is passed on by hand with each later request.
  HeaderList me{{"Cookie", "tr_session=" + up.cookie("tr_session").value_or("")}};
  auto first = http_get(server.url(), "/", me);
  ASSERT_EQ(first.status, 200);
  std::smatch m;
  // The match refers to text inside first.body, so the response has to stay alive until the token
  // has been copied out.
  ASSERT_TRUE(std::regex_search(first.body, m, std::regex(R"re(name="csrf" value="([^"]+)")re")));
  std::string csrf = m[1];

  auto db = db::open(server.database());
  ASSERT_TRUE(db);
  // Reads the id straight from the server's database file. The test has created no folder, so this
  // one exists as a result of signing up.
  std::string folder = db->query_one("SELECT id FROM folders WHERE name = 'Notas'")->text(0);
  auto create = [&](const std::string& title, const std::string& starts, const std::string& in_folder) {
    auto r = http_post_form(
        server.url(), "/meetings",
        form_body({{"csrf", csrf}, {"title", title}, {"starts_local", starts}, {"folder_id", in_folder}}), me);
    EXPECT_EQ(r.status, 303) << r.body;
    // The redirect goes to "/meetings/" plus the id: the prefix is 10 characters long and the id
    // 36.
    return r.header("location").value_or("").substr(10, 36);
  };
  create("Amanhã cedo", "2099-01-01T09:00", "");
  create("Pasta própria", "2099-01-02T09:00", folder);
  std::string old = create("Há muito tempo", "2020-01-01T09:00", "");
  std::string archived = create("Guardada", "2099-01-03T09:00", folder);
  ASSERT_EQ(http_post_form(server.url(), "/meetings/" + archived + "/archive",
                           form_body({{"csrf", csrf}, {"archived", "1"}}), me)
                .status,
            303);

  // Cuts out the text between two markers so that a title is looked for in the right list. A
  // missing first marker gives an empty string, and a missing second one gives the rest of the
  // page.
  auto section = [](const std::string& html, std::string_view from, std::string_view to) {
    auto a = html.find(from);
    auto b = html.find(to, a);
    return a == std::string::npos ? std::string() : html.substr(a, b - a);
  };
  auto all = http_get(server.url(), "/", me).body;
  std::string upcoming = section(all, R"(id="up-h")", R"(id="recent-h")");
  EXPECT_TRUE(has(upcoming, "Amanhã cedo") && has(upcoming, "Pasta própria"));
  EXPECT_FALSE(has(upcoming, "Guardada") || has(upcoming, "Há muito tempo"));
  EXPECT_TRUE(has(section(all, R"(id="recent-h")", "</section>"), "Há muito tempo"));
  EXPECT_TRUE(has(all, R"(<a class="chip" href="/?archived=1">Arquivadas (1)</a>)"));

  auto in_folder = http_get(server.url(), "/?folder=" + folder, me).body;
  upcoming = section(in_folder, R"(id="up-h")", R"(id="recent-h")");
  EXPECT_TRUE(has(upcoming, "Pasta própria"));
  EXPECT_FALSE(has(upcoming, "Amanhã cedo") || has(upcoming, "Guardada"));
  // Searches the whole page this time, as a meeting without a folder must not appear in any list
  // of the folder view.
  EXPECT_FALSE(has(in_folder, "Há muito tempo"));

  // The parameter has no value here: its presence is enough to select the archived view.
  auto archive_view = http_get(server.url(), "/?archived=", me).body;
  upcoming = section(archive_view, R"(id="up-h")", R"(id="recent-h")");
  EXPECT_TRUE(has(upcoming, "Guardada"));
  EXPECT_FALSE(has(archive_view, "Amanhã cedo") || has(archive_view, "Há muito tempo"));

  // A parameter given twice is refused as a bad request.
  EXPECT_EQ(http_get(server.url(), "/?ok=saved&ok=created", me).status, 400);
  // Without the cookie the page redirects to the login, with the requested path "/" encoded as %2F
  // so that the person can return to it.
  EXPECT_EQ(http_get(server.url(), "/").header("location"), "/login?next=%2F");
}

}  // namespace
