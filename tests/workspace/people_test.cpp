/*
 * Checks how a user's meeting attendees are gathered into persons, and what is read back about
 * them: the list, one person's page, a meeting's history and the filter of upcoming events. For
 * the first three, a test fills a workspace database with meetings, attendee rows, items and
 * decisions, then reads as `me`. A person's key is "e:" plus the lower-case e-mail, or "n:" plus
 * the lower-case name when no e-mail is known. The upcoming filter needs no database: it takes
 * events, a Person and the current instant, which the tests build by hand.
 */
#include "workspace/people.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/workspace_support.hpp"

using people::Person;

namespace {

using Texts = std::vector<std::string>;
using std::chrono::hours;
using std::chrono::minutes;

// "2025-03-{day}T10:00:00.000Z"
std::string day(int d) { return fmt::format("2025-03-{:02}T10:00:00.000Z", d); }

// The wrappers serve tests that expect success: a refusal records a failure with its text and
// yields an empty value, so the test goes on. A test that expects a refusal has to call
// people::page itself.
struct PeopleWorld : testsupport::Workspace {
  std::vector<Person> list() {
    auto r = people::list(app().store(), me);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<Person>{};
  }
  people::Page page(const std::string& key) {
    auto r = people::page(app().store(), me, key);
    EXPECT_TRUE(r) << key << ": " << (r ? "" : r.error().display());
    return r ? *r : people::Page{};
  }
  people::History history(const std::string& meeting_id) {
    auto r = people::history(app().store(), me, meeting_id);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : people::History{};
  }
};

// Ana has three meetings, but the one being deleted must not count. It is her newest and holds an
// open item, so reading it would give 3 meetings, 2 open items and day(9) as the last. The
// archived one does count: days 1 and 2 make 2 meetings, and its item is the single open one,
// since the item of day 1 is done.
TEST(PeopleList, LeavesOutTheUserAndMeetingsBeingDeleted) {
  PeopleWorld w;
  auto m1 = w.meeting("Kickoff", "published", day(1));
  auto ana1 = w.attendee(m1, "Ana", "ana@acme.com");
  // The user's own row is recognised by its e-mail whatever the case, so it makes no person.
  w.attendee(m1, "Eu mesmo", "ME@acme.com");
  w.attendee(m1, "Bia", std::nullopt);
  w.item(m1, "feito", ana1, std::nullopt, /*done=*/true);

  auto gone = w.meeting("Apagando", "deleting", day(9));
  auto ana_gone = w.attendee(gone, "Ana Nova", "ana@acme.com");
  // Carla appears only in the meeting being deleted, so she must not become a person.
  w.attendee(gone, "Carla", "carla@x.org");
  w.item(gone, "some junto", ana_gone);

  auto old = w.meeting("Arquivada", "published", day(2), /*archived=*/true);
  auto ana_old = w.attendee(old, "Ana", "ana@acme.com");
  w.item(old, "conta mesmo arquivada", ana_old);

  w.add_user("u-other", "other@acme.com");
  auto foreign = w.meeting("Dos outros", "published", day(3), false, "u-other");
  w.attendee(foreign, "Dora", "dora@x.org", "u-other");

  auto list = w.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "e:ana@acme.com");
  EXPECT_EQ(list[0].meetings, 2u);
  EXPECT_EQ(list[0].open_items, 1);
  EXPECT_EQ(list[0].last_meeting, day(2));
  EXPECT_EQ(list[0].name, "Ana");
  EXPECT_EQ(list[0].company, "acme.com");
  EXPECT_EQ(list[1].key, "n:bia");
}

// Without a start, the last meeting falls back to the creation stamp, the 2025-01-01 value
// expected below.
TEST(PeopleList, MeetingWithoutStartUsesItsCreation) {
  PeopleWorld w;
  auto m = w.meeting("Sem data", "draft", std::nullopt);
  w.attendee(m, "Ana", "ana@acme.com");
  auto list = w.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].last_meeting, "2025-01-01T00:00:00.000Z");
}

// Ten published meetings have two decisions each, so the five newest, days 10 to 6, fill the ten
// places. The archived meeting and the draft are newer but give no decisions, though both still
// count among the person's meetings.
TEST(PeoplePage, TenDecisionsOfTheFiveNewestReviewedMeetings) {
  PeopleWorld w;
  std::vector<std::string> ana_rows, meetings_of_ana;
  for (int d = 1; d <= 10; ++d) {
    auto m = w.meeting(fmt::format("Reunião {}", d), "published", day(d));
    meetings_of_ana.push_back(m);
    ana_rows.push_back(w.attendee(m, "Ana", "ana+pm@acme.com"));
    // Position 2 is stored before position 1, so the expected order d10-1, d10-2 shows that the
    // position sorts, not the insertion.
    w.decision(m, fmt::format("d{}-2", d), 2);
    w.decision(m, fmt::format("d{}-1", d), 1);
  }
  auto archived = w.meeting("Arquivada", "published", day(11), true);
  w.attendee(archived, "Ana", "ana+pm@acme.com");
  w.decision(archived, "arquivada", 1);
  auto draft = w.meeting("Rascunho", "draft", day(12));
  w.attendee(draft, "ana", std::nullopt);  // merged by name into the e-mail key
  w.decision(draft, "rascunho", 1);
  // Day 13 would put this meeting at the front of the list and raise the count to 13 if it were
  // read.
  auto deleting = w.meeting("Apagando", "deleting", day(13));
  w.attendee(deleting, "Ana", "ana+pm@acme.com");

  w.item(w.meeting("x", "draft", day(14)), "de outra pessoa", std::nullopt);
  // Within one attendee row: by due date, undated last; done items are left out.
  w.item(meetings_of_ana[0], "sem prazo", ana_rows[0]);
  w.item(meetings_of_ana[0], "prazo", ana_rows[0], "2025-03-20");
  w.item(meetings_of_ana[0], "feito", ana_rows[0], "2025-03-01", true);

  auto p = w.page("e:ana+pm@acme.com");
  EXPECT_EQ(p.person.key, "e:ana+pm@acme.com");
  Texts decisions;
  for (const auto& d : p.decisions) decisions.push_back(d.body);
  EXPECT_EQ(decisions, (Texts{"d10-1", "d10-2", "d9-1", "d9-2", "d8-1", "d8-2", "d7-1", "d7-2", "d6-1", "d6-2"}));
  ASSERT_FALSE(p.decisions.empty());
  EXPECT_EQ(p.decisions[0].meeting_title, "Reunião 10");

  Texts meetings;
  for (const auto& m : p.meetings) meetings.push_back(m.title);
  EXPECT_EQ(meetings.size(), 12u) << "every meeting but the one being deleted";
  // The draft knows her only as "ana" without an e-mail, so finding it here also proves the merge
  // by name.
  EXPECT_EQ(meetings.front(), "Rascunho");
  EXPECT_EQ(p.meetings.front().status, "draft");
  EXPECT_EQ(meetings.back(), "Reunião 1");

  Texts open;
  for (const auto& i : p.open_items) open.push_back(i.body);
  EXPECT_EQ(open, (Texts{"prazo", "sem prazo"}));
  EXPECT_EQ(p.open_items[0].due_date, "2025-03-20");
  EXPECT_EQ(p.open_items[0].meeting_title, "Reunião 1");
}

// Three meetings of four decisions make 12, two over the limit. Newest first, day 3 fills places 0
// to 3 and day 2 places 4 to 7, which leaves two places for day 1. The cut falls inside a meeting
// instead of dropping it whole.
TEST(PeoplePage, CutsTheMeetingThatPassesTen) {
  PeopleWorld w;
  for (int d = 1; d <= 3; ++d) {
    auto m = w.meeting(fmt::format("R{}", d), d == 2 ? "review" : "published", day(d));
    w.attendee(m, "Bia", std::nullopt);
    for (int k = 1; k <= 4; ++k) w.decision(m, fmt::format("d{}-{}", d, k), k);
  }
  auto p = w.page("n:bia");
  ASSERT_EQ(p.decisions.size(), 10u);
  EXPECT_EQ(p.decisions[8].body, "d1-1");
  EXPECT_EQ(p.decisions[9].body, "d1-2");
}

TEST(PeoplePage, UnknownEmptyAndOwnKeysAreNotFound) {
  PeopleWorld w;
  auto m = w.meeting("R", "published", day(1));
  w.attendee(m, "Eu", "me@acme.com");
  w.attendee(m, "Ana", "ana@acme.com");
  for (std::string key : {"", "e:me@acme.com", "e:nobody@acme.com", "e:ANA@acme.com", "n:ana"}) {
    auto r = people::page(w.app().store(), w.me, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::NotFound) << key;
  }
}

// The history names the three newest reviewed meetings shared with somebody other than the user,
// but takes open items more widely: from older shared meetings and from drafts too. Archived
// meetings give neither.
TEST(PeopleHistory, OtherReviewedMeetingsWithTheSamePeopleAndTheirOpenItems) {
  PeopleWorld w;
  auto now = w.meeting("Agora", "draft", day(20));
  auto ana_now = w.attendee(now, "Ana", "ana@acme.com");
  w.attendee(now, "Bia", std::nullopt);
  w.attendee(now, "Eu", "me@acme.com");
  // Due before the items expected below, so it would come first if the meeting's own items were
  // read.
  w.item(now, "da própria reunião", ana_now, "2025-01-01");

  std::vector<std::string> ana_rows, ana_meetings;
  for (int d = 1; d <= 5; ++d) {
    auto m = w.meeting(fmt::format("P{}", d), d % 2 ? "published" : "review", day(d));
    ana_meetings.push_back(m);
    ana_rows.push_back(w.attendee(m, "Ana", "ana@acme.com"));
  }
  auto archived = w.meeting("Arquivada", "published", day(6), true);
  auto ana_archived = w.attendee(archived, "Ana", "ana@acme.com");
  w.item(archived, "de arquivada", ana_archived, "2025-01-02");
  auto draft = w.meeting("Rascunho", "draft", day(7));
  // The lower-case "bia" is still the Bia of the current meeting, since names match whatever their
  // case.
  auto bia_draft = w.attendee(draft, "bia", std::nullopt);
  auto unrelated = w.meeting("Só Carla", "published", day(8));
  auto carla = w.attendee(unrelated, "Carla", "carla@x.org");
  w.item(unrelated, "de Carla", carla, "2025-01-03");
  // Published and newer than P5, this would head the list if the user counted as a shared person.
  auto own_only = w.meeting("Só eu", "published", day(9));
  w.attendee(own_only, "Eu", "me@acme.com");

  // Eleven open items with the same people in other meetings, besides a done and an unassigned one.
  for (int k = 0; k < 5; ++k)
    w.item(ana_meetings[k], fmt::format("ana{}", k), ana_rows[k], fmt::format("2025-04-{:02}", 10 - k));
  w.item(ana_meetings[0], "sem responsável", std::nullopt, "2025-01-01");
  for (int k = 0; k < 5; ++k) w.item(draft, fmt::format("bia{}", k), bia_draft, std::nullopt);
  w.item(draft, "bia datado", bia_draft, "2025-04-20");
  w.item(draft, "bia feito", bia_draft, "2025-03-01", true);

  auto h = w.history(now);
  Texts meetings;
  for (const auto& m : h.meetings) meetings.push_back(m.title);
  EXPECT_EQ(meetings, (Texts{"P5", "P4", "P3"}));
  EXPECT_EQ(h.meetings[0].date, day(5));

  Texts items;
  for (const auto& i : h.open_items) items.push_back(i.body);
  // ana4 is due on 04-06 and ana0 on 04-10, so the dates run backwards from the insertion. The
  // dated item of Bia follows, then her undated ones; ten places leave bia4 out.
  EXPECT_EQ(items, (Texts{"ana4", "ana3", "ana2", "ana1", "ana0", "bia datado", "bia0", "bia1", "bia2", "bia3"}));
  EXPECT_EQ(h.open_items[0].assignee, "Ana");
  EXPECT_EQ(h.open_items[5].assignee, "bia");
  EXPECT_EQ(h.open_items[5].meeting_title, "Rascunho");

  EXPECT_TRUE(w.history(own_only).meetings.empty());
  EXPECT_TRUE(w.history(own_only).open_items.empty());
  // An unknown meeting gives an empty history, not a refusal: the wrapper would record a failure
  // on an error.
  EXPECT_TRUE(w.history("no-such-meeting").meetings.empty());
}

// ---- the upcoming filter ----

calendars::Shown event(const std::string& title, domain::time::Instant start, domain::time::Instant end,
                       std::vector<providers::calendar::EventAttendee> attendees, bool all_day = false) {
  calendars::Shown s;
  s.key = "c~" + title;
  s.event = providers::calendar::CalendarEvent::timed(title, title, start, end);
  s.event.attendees = std::move(attendees);
  // Only the flag changes; start and end stay as given, so the all-day case is left out because of
  // the flag and not its times.
  s.event.all_day = all_day;
  return s;
}

// Each event is tried against both persons, one with an e-mail and one without. The e-mail decides
// when the person has one; otherwise the name counts, and only for an attendee who has no e-mail
// either. An event ending exactly at `now` is over, while one ending a minute later is kept.
TEST(PeopleUpcoming, TimedNotEndedEventsWithThePerson) {
  const domain::time::Instant now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + hours{12};
  // The mixed case here and the leading space in the first case's attendee show that e-mails are
  // normalised on both sides.
  Person with_email{"e:ana@acme.com", "Ana", "Ana@Acme.com", "acme.com", day(1), 1, 0};
  Person without{"n:bia", "Bia", std::nullopt, std::nullopt, day(1), 1, 0};
  using A = providers::calendar::EventAttendee;
  struct Case {
    std::string why;
    calendars::Shown item;
    bool ana, bia;
  };
  const std::vector<Case> cases = {
      {"e-mail matches, any name and case", event("e1", now + hours{1}, now + hours{2}, {A{"Outra", " ANA@acme.com"}}),
       true, false},
      {"name without e-mail, case and spaces ignored",
       event("e2", now + hours{1}, now + hours{2}, {A{" bia ", std::nullopt}}), false, true},
      {"same name but an e-mail is not the person without e-mail",
       event("e3", now + hours{1}, now + hours{2}, {A{"Bia", "bia@x.org"}}), false, false},
      {"a name alone never matches a person with e-mail",
       event("e4", now + hours{1}, now + hours{2}, {A{"Ana", std::nullopt}}), false, false},
      {"ended exactly now", event("e5", now - hours{1}, now, {A{"Ana", "ana@acme.com"}, A{"Bia", std::nullopt}}), false,
       false},
      {"in progress",
       event("e6", now - minutes{30}, now + minutes{1}, {A{"Ana", "ana@acme.com"}, A{"Bia", std::nullopt}}), true,
       true},
      {"all day",
       event("e7", now + hours{12}, now + hours{36}, {A{"Ana", "ana@acme.com"}, A{"Bia", std::nullopt}}, true), false,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(people::upcoming_among({c.item}, with_email, now).size(), c.ana ? 1u : 0u) << c.why;
    EXPECT_EQ(people::upcoming_among({c.item}, without, now).size(), c.bia ? 1u : 0u) << c.why;
  }
}

// Twelve events are given latest first. Sorting has to come before the cut: cutting first would
// keep e12 to e03 instead of e01 to e10.
TEST(PeopleUpcoming, TheTenEarliest) {
  const domain::time::Instant now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + hours{12};
  Person ana{"e:ana@acme.com", "Ana", "ana@acme.com", "acme.com", day(1), 1, 0};
  std::vector<calendars::Shown> items;
  for (int k = 12; k >= 1; --k)
    items.push_back(event(fmt::format("e{:02}", k), now + hours{k}, now + hours{k + 1}, {{"Ana", "ana@acme.com"}}));
  auto kept = people::upcoming_among(items, ana, now);
  Texts titles;
  for (const auto& s : kept) titles.push_back(s.event.title);
  EXPECT_EQ(titles, (Texts{"e01", "e02", "e03", "e04", "e05", "e06", "e07", "e08", "e09", "e10"}));
}

}  // namespace
