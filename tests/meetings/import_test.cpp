// Meetings made from calendar events: what is copied, what is left out, one meeting per event,
// and nothing left behind by a failed import.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "meetings/meetings.hpp"
#include "support/support.hpp"

using core::Session;

namespace {

using providers::calendar::CalendarEvent;
using providers::calendar::EventAttendee;
using namespace std::chrono_literals;

// Built from sys_days, so this is 13:00 UTC on 10 March 2025 whatever the machine's own zone.
const auto kStart = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + 13h;

// The AppFixture base is constructed before ana, whose initialiser already needs it to add the
// user row.
struct Import : ::testing::Test, testsupport::AppFixture {
  Session ana = user("u-ana", "ana@example.com", "America/Sao_Paulo");

  // The zone is set only on the Session, which is where import looks when the event has no usable
  // zone.
  Session user(const std::string& id, const std::string& email, const std::string& zone) {
    add_user(id, email);
    Session s;
    s.id = id;
    s.email = email;
    s.timezone = zone;
    return s;
  }

  static CalendarEvent event(std::string id, std::string title = "Planejamento") {
    CalendarEvent e = CalendarEvent::timed(std::move(id), std::move(title), kStart, kStart + 1h);
    e.description = "Pauta";
    return e;
  }

  // A null who means ana. A failed import marks the test as failed and returns an empty id, so the
  // caller carries on; tests that expect failure call meetings::import directly.
  std::string import(const CalendarEvent& e, const std::string& provider = "fake", const Session* who = nullptr) {
    auto id = meetings::import(app().store(), who ? *who : ana, provider, e);
    EXPECT_TRUE(id) << (id ? "" : id.error().detail());
    return id.value_or("");
  }
};

TEST_F(Import, CopiesTheEventIntoADraftWithItsNoteSearchAndAudit) {
  // Each field is given untidy on purpose: the title collapses to one line with single spaces, the
  // description keeps its line break as a plain \n and loses the zero-width space, and the zone is
  // trimmed before it is looked up.
  CalendarEvent e = event("ev-1", "  Plano\n trimestral ");
  e.description = "Linha 1\r\nLinha 2\u200B";
  e.time_zone = " Europe/Lisbon ";
  const std::string id = import(e);
  auto m =
      row("SELECT title, agenda, starts_at, ends_at, timezone, source, calendar_provider, external_event_id, status, "
          "created_at, updated_at, consent_confirmed_at FROM meetings WHERE id = ?1",
          {id});
  EXPECT_EQ(m.text(0), "Plano trimestral");
  EXPECT_EQ(m.text(1), "Linha 1\nLinha 2");
  EXPECT_EQ(m.text(2), "2025-03-10T13:00:00.000Z");
  EXPECT_EQ(m.text(3), "2025-03-10T14:00:00.000Z");
  EXPECT_EQ(m.text(4), "Europe/Lisbon");
  EXPECT_EQ(m.text(5), "calendar");
  EXPECT_EQ(m.text(6), "fake");
  EXPECT_EQ(m.text(7), "ev-1");
  EXPECT_EQ(m.text(8), "draft");
  EXPECT_EQ(m.text(9), "2025-03-04T12:00:00.000Z");
  EXPECT_EQ(m.text(10), "2025-03-04T12:00:00.000Z");
  EXPECT_TRUE(m.is_null(11));
  EXPECT_EQ(count("SELECT count(*) FROM notes WHERE meeting_id = ?1 AND status = 'empty'", {id}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {id}), 1);
  // The audit detail holds the provider key that was passed to import.
  EXPECT_EQ(row("SELECT detail FROM audit_events WHERE meeting_id = ?1 AND action = 'meeting.imported'", {id}).text(0),
            "fake");
}

TEST_F(Import, TextLimitsAndDefaults) {
  struct Case {
    std::string title;
    std::string description;
    std::optional<std::string> zone;
    std::string stored_title;
    std::size_t agenda_chars;
    std::string stored_zone;
  };
  // A title of blanks gets the default, and a missing, empty or unknown zone falls back to the
  // owner's. The last case puts a two-byte ç first in the description: 4101 characters are cut to
  // 4000 characters, not 4000 bytes.
  const std::vector<Case> cases = {
      {"", "", std::nullopt, "Sem título", 0, "America/Sao_Paulo"},
      {" \t ", "", "Not/AZone", "Sem título", 0, "America/Sao_Paulo"},
      {std::string(200, 'a'), std::string(5000, 'b'), "UTC", std::string(160, 'a'), 4000, "UTC"},
      {std::string(170, 'x') + "ç", "ç" + std::string(4100, 'd'), "", std::string(160, 'x'), 4000, "America/Sao_Paulo"},
  };
  // The counter gives each case its own event id. With a repeated id, import would return the
  // earlier meeting and the case would check the wrong row.
  int n = 0;
  for (const Case& c : cases) {
    CalendarEvent e = event("limit-" + std::to_string(++n), c.title);
    e.description = c.description;
    e.time_zone = c.zone;
    const std::string id = import(e);
    // SQLite's length() counts characters for text, which matches the unit of the limit.
    auto m = row("SELECT title, length(agenda), timezone FROM meetings WHERE id = ?1", {id});
    EXPECT_EQ(m.text(0), c.stored_title) << n;
    EXPECT_EQ(static_cast<std::size_t>(m.i64(1)), c.agenda_chars) << n;
    EXPECT_EQ(m.text(2), c.stored_zone) << n;
  }
  // Neither the event's nor the owner's zone: UTC.
  Session lost = user("u-lost", "lost@example.com", "Mars/Base");
  EXPECT_EQ(row("SELECT timezone FROM meetings WHERE id = ?1", {import(event("z"), "fake", &lost)}).text(0), "UTC");
}

TEST_F(Import, AttendeesWithoutConsent) {
  CalendarEvent e = event("people");
  e.attendees = {
      {"Bia", std::string("  BIA@Example.com ")},
      {"Ana (eu)", std::string("ana@example.com")},     // the owner
      {"Caio", std::string("não é e-mail")},            // kept without the address
      {"", std::string("sem-nome@example.com")},        // no name: left out
      {"Bia de novo", std::string("bia@example.com")},  // repeated address: left out
      {"Duda", std::nullopt},
      {std::string(130, 'n'), std::string("   ")},
  };
  const std::string id = import(e);
  // Ordering by rowid gives insertion order, which must follow the order of the event's list.
  auto people = rows(
      "SELECT name, email, source, consent_confirmed_at FROM attendees WHERE meeting_id = ?1 ORDER BY rowid", {id});
  ASSERT_EQ(people.size(), 4u);
  EXPECT_EQ(people[0].text(0), "Bia");
  EXPECT_EQ(people[0].text(1), "bia@example.com");
  EXPECT_EQ(people[1].text(0), "Caio");
  EXPECT_TRUE(people[1].is_null(1));
  EXPECT_EQ(people[2].text(0), "Duda");
  EXPECT_EQ(people[3].text(0), std::string(120, 'n'));
  for (const auto& p : people) {
    EXPECT_EQ(p.text(2), "calendar");
    EXPECT_TRUE(p.is_null(3));
  }

  // All 60 addresses differ, so none is dropped as a repeat.
  CalendarEvent crowd = event("crowd");
  for (int i = 0; i < 60; ++i)
    crowd.attendees.push_back(EventAttendee{fmt::format("P{}", i), fmt::format("p{}@example.com", i)});
  EXPECT_EQ(count("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {import(crowd)}), 60) << "no limit of 50";
}

TEST_F(Import, OneMeetingPerOwnerProviderAndEvent) {
  const std::string first = import(event("same"));
  // Edits the meeting as a user might, so a second import that rewrote the title would be noticed.
  run("UPDATE meetings SET title = 'Mudado', status = 'published' WHERE id = ?1", {first});
  CalendarEvent changed = event("same", "Outro título");
  changed.attendees = {{"Nova", std::string("nova@example.com")}};
  EXPECT_EQ(import(changed), first);
  EXPECT_EQ(row("SELECT title FROM meetings WHERE id = ?1", {first}).text(0), "Mudado") << "left as it was";
  // Nova appears only in the second version of the event, so a repeat import adds no people
  // either, and the audit count below stays at one.
  EXPECT_EQ(count("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {first}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE action = 'meeting.imported'"), 1);

  EXPECT_NE(import(event("same"), "cal:other"), first) << "another provider key";
  Session bia = user("u-bia", "bia@example.com", "UTC");
  EXPECT_NE(import(event("same"), "fake", &bia), first) << "another owner";
  // The first meeting, the one under the other provider key, and bia's.
  EXPECT_EQ(count("SELECT count(*) FROM meetings"), 3);
}

TEST_F(Import, RacingImportsOfOneEventEndWithOneMeeting) {
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> ids(4);
  {
    // The jthreads join when this inner scope ends, so ids is complete before it is read below.
    std::vector<std::jthread> racers;
    for (std::size_t i = 0; i < ids.size(); ++i)
      racers.emplace_back(
          [&, i] { ids[i] = meetings::import(app().store(), ana, "fake", event("raced")).value_or("failed"); });
  }
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  // Needed besides the comparison above: if every import failed, all ids would be the equal text
  // "failed", and only this count would show it.
  EXPECT_EQ(count("SELECT count(*) FROM meetings"), 1);
}

TEST_F(Import, AFailureLeavesNothingBehind) {
  // Fires only for the import's own audit event. The abort makes the call fail, and rows already
  // written must be rolled back with it.
  run("CREATE TRIGGER refuse AFTER INSERT ON audit_events WHEN NEW.action = 'meeting.imported' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  CalendarEvent e = event("doomed");
  e.attendees = {{"Bia", std::string("bia@example.com")}};
  auto id = meetings::import(app().store(), ana, "fake", e);
  ASSERT_FALSE(id);
  // A table name cannot be a bound parameter, so it is formatted in from this fixed list. Whole
  // tables can be expected empty because the fixture has added only a user.
  for (std::string_view table : {"meetings", "notes", "attendees", "note_search", "audit_events"})
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
}

}  // namespace
