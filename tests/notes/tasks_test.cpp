// The task list on a real database, the task feeds byte for byte, and both feeds read back by
// independent readers (python3-icalendar, Python's csv module).
#include "notes/tasks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "notes/export.hpp"
#include "support/support.hpp"

using base::ErrorKind;
using core::Session;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::time::Instant;
using tasks::DueGroup;

// A bad literal is recorded as a failure, yet the caller goes on with a default Instant:
// ASSERT_TRUE cannot be used in a function that returns a value.
Instant at(std::string_view rfc3339) {
  auto i = domain::time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(i) << rfc3339;
  return i.value_or(Instant{});
}

// Callers compare the result as one string, so a changed line ending or encoding in a golden file
// fails the test just as changed code does.
std::string golden(const std::string& name) {
  return testsupport::read_file(fs::path(TALLYROOM_SOURCE_DIR) / "tests" / "golden" / name);
}

// ---- escaping and folding ----

TEST(TaskIcalEscape, TextValueCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-character input is pasted from pieces for two reasons. A NUL inside a literal
  // would end the string there, and a hex escape swallows the hex digits after it, so "\x7f"
  // followed directly by "c1" would be read as one number. Each control character becomes one
  // space, including C2 85, which is two octets but one character. Only the line feed survives, as
  // a backslash and an n.
  const Case cases[] = {
      {"a,b", "a\\,b"},
      {"a;b", "a\\;b"},
      {"a\\b", "a\\\\b"},
      {"linha\nlinha", "linha\\nlinha"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "del\x7f" + "c1\xc2\x85" + "fim", "cr tab nul del c1 fim"},
      {"Reunião: 10:00 \"x\" ção", "Reunião: 10:00 \"x\" ção"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tasks::ical_escape(c.in), c.out) << c.in;
}

TEST(TaskIcalFold, SeventyFiveOctetsAndNeverInsideACharacter) {
  // Exactly the limit, so a case that appends one more octet shows the first fold.
  const std::string a75(75, 'a');
  struct Case {
    std::string in;
    std::string out;
  };
  // The limit counts octets, not characters, and leaves out the CRLF: "ç" is two octets and the
  // emoji four. After 73 letters the emoji would end at octet 77, so it moves whole to the next
  // line. The fold writes the final CRLF itself, even for an empty line, so a caller must not add
  // another.
  const Case cases[] = {
      {"", "\r\n"},
      {a75, a75 + "\r\n"},
      {a75 + "b", a75 + "\r\n b\r\n"},
      {a75 + "bcdef", a75 + "\r\n bcdef\r\n"},
      // Octets 75 and 76 are one "ç": the first line stops after octet 74.
      {std::string(74, 'a') + "ç" + "x", std::string(74, 'a') + "\r\n çx\r\n"},
      // A two-octet character ending exactly at octet 75 stays.
      {std::string(73, 'a') + "ç" + "x", std::string(73, 'a') + "ç\r\n x\r\n"},
      // Continuation lines hold 74 octets after their space.
      {std::string(75 + 74 + 3, 'a'), a75 + "\r\n " + std::string(74, 'a') + "\r\n aaa\r\n"},
      // A four-octet character never splits either.
      {std::string(73, 'a') + "😀", std::string(73, 'a') + "\r\n 😀\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tasks::ical_fold(c.in), c.out) << c.in;

  // Every physical line of a long mixed text is at most 75 octets and unfolds to the original.
  std::string long_text;
  // One round is 10 octets (2 + 2 + 1 + 4 + 1), 600 in all. Because 75 and 74 are not multiples of
  // 10, the cuts wander through the pattern: the third line has room up to octet 223, which is the
  // middle of an "ã", so it has to stop at 222.
  for (int i = 0; i < 60; ++i) long_text += "ção😀a";
  const std::string folded = tasks::ical_fold(long_text);
  std::string unfolded;
  std::size_t start = 0;
  while (start < folded.size()) {
    std::size_t end = folded.find("\r\n", start);
    // Must end the test here: npos + 2 wraps around to 1, and the loop would then run forever.
    ASSERT_NE(end, std::string::npos);
    std::string_view physical(folded.data() + start, end - start);
    EXPECT_LE(physical.size(), 75u);
    // Only the first line has no leading space. The space is taken off after the length check
    // because it counts towards the 75 octets.
    if (start > 0) {
      ASSERT_EQ(physical.front(), ' ');
      physical.remove_prefix(1);
    }
    unfolded += physical;
    start = end + 2;
  }
  EXPECT_EQ(unfolded, long_text);
}

// ---- calendar text from values ----

tasks::Entry entry(DueGroup group, std::optional<cctz::civil_day> due, std::string body = "Tarefa",
                   std::optional<std::string> assignee = std::nullopt) {
  // The group is taken as given and is not checked against the due date. The fixed id and title
  // reappear in the expected UID and DESCRIPTION lines, so every event built here has the same
  // UID.
  return {group, tasks::Task{"t-1", std::move(body), due, std::move(assignee), "m-1", "Reunião", false}};
}

TEST(TaskCalendar, WithoutDatedTasksOnlyTheFrame) {
  const std::string frame =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orlim Quorla//Tallyroom//PT\r\nCALSCALE:GREGORIAN\r\n"
      "X-WR-CALNAME:Tarefas do Tallyroom\r\nEND:VCALENDAR\r\n";
  // Compared as a whole, so the instant passed in must leave no trace when there is no event to
  // stamp.
  EXPECT_EQ(tasks::calendar({}, at("2026-03-10T14:30:05Z")), frame);
  // An undated task has no day to stand on and is skipped, which leaves the same text as an empty
  // list.
  const std::vector<tasks::Entry> undated = {entry(DueGroup::Undated, std::nullopt)};
  EXPECT_EQ(tasks::calendar(undated, at("2026-03-10T14:30:05Z")), frame);
}

TEST(TaskCalendar, OneEvent) {
  // Both dates are chosen for the day after them, since the end of an all-day event is exclusive:
  // 31 December 2026 ends on 1 January 2027, and 28 February 2028 ends on the 29th because that is
  // a leap year.
  const std::vector<tasks::Entry> entries = {
      entry(DueGroup::Later, cctz::civil_day(2026, 12, 31), "Fechar, revisar; enviar =x"),
      entry(DueGroup::Later, cctz::civil_day(2028, 2, 28), "Bissexto", "Ana"),
  };
  // The fraction is cut, not rounded: 14:30:05.999 is stamped 143005.
  const std::string text = tasks::calendar(entries, at("2026-03-10T14:30:05.999Z"));
  // The search text covers the event from BEGIN to END, so an additional or reordered property
  // breaks it. No "Responsável" line appears because this task has no assignee, and "=x" stays as
  // it is, for calendar text has no formula guard.
  EXPECT_NE(text.find("BEGIN:VEVENT\r\nUID:t-1@tallyroom\r\nDTSTAMP:20260310T143005Z\r\n"
                      "DTSTART;VALUE=DATE:20261231\r\nDTEND;VALUE=DATE:20270101\r\n"
                      "SUMMARY:Tarefa: Fechar\\, revisar\\; enviar =x\r\nDESCRIPTION:Da reunião: Reunião\r\n"
                      "TRANSP:TRANSPARENT\r\nEND:VEVENT\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("DTSTART;VALUE=DATE:20280228\r\nDTEND;VALUE=DATE:20280229\r\n"), std::string::npos);
  // The line break between meeting and assignee is an escaped one, so both stay in a single
  // DESCRIPTION property.
  EXPECT_NE(text.find("DESCRIPTION:Da reunião: Reunião\\nResponsável: Ana\r\n"), std::string::npos);
}

// ---- CSV ----

TEST(Csv, Cells) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Every cell is quoted, even an empty one, and inner quotes are doubled. A cell whose first
  // character is =, +, -, @, tab or carriage return gets an apostrophe in front, so that a
  // spreadsheet takes it as text and not as a formula. Only the first raw character decides: " =1"
  // starts with a space and "\"=" with a quote, so neither gets one. Line feeds stay raw inside
  // the quotes.
  const Case cases[] = {
      {"", "\"\""},
      {"texto", "\"texto\""},
      {"=SUM(A1)", "\"'=SUM(A1)\""},
      {"+1", "\"'+1\""},
      {"-5", "\"'-5\""},
      {"@cmd", "\"'@cmd\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {" =1", "\" =1\""},
      {"x=1", "\"x=1\""},
      {"diz \"oi\"", "\"diz \"\"oi\"\"\""},
      {"\"=", "\"\"\"=\""},
      {"linha 1\nlinha 2, mais", "\"linha 1\nlinha 2, mais\""},
      {"Situação", "\"Situação\""},
  };
  for (const Case& c : cases) EXPECT_EQ(exports::csv_cell(c.in), c.out) << c.in;
}

TEST(Csv, RowsAfterTheByteOrderMark) {
  // The mark is written even without rows; it tells spreadsheet programs that the bytes are UTF-8.
  EXPECT_EQ(exports::csv({}), "\xEF\xBB\xBF");
  // The empty row in the middle must still give its own CRLF, so row numbers stay in step with the
  // input.
  const std::vector<std::vector<std::string>> rows = {{"=1+1", "um \"x\"", ""}, {}, {"Situação"}};
  EXPECT_EQ(exports::csv(rows), "\xEF\xBB\xBF\"'=1+1\",\"um \"\"x\"\"\",\"\"\r\n\r\n\"Situação\"\r\n");
}

// ---- on a real database ----

constexpr const char* kCreated = "2026-01-01T12:00:00.000Z";

// Gives each test two people in different time zones and helpers that write rows straight into the
// tables, so a test can set up states and dates at will. The tests then call the task functions
// with one of the sessions, whose id selects the rows and whose timezone decides which day is
// today.
struct Tasks : ::testing::Test, testsupport::AppFixture {
  Session owner{"owner-1", "owner-1@example.com", "Dona", "America/Sao_Paulo", "csrf-1", false, std::nullopt};
  Session other{"owner-2", "owner-2@example.com", "Outro", "UTC", "csrf-2", false, std::nullopt};
  // Shared by all meetings of one test. It supplies both the item id and the default position, so
  // ids follow insertion order: the first item is item-1, which the calendar test relies on.
  int position = 0;

  Tasks() {
    for (const auto* s : {&owner, &other}) add_user(s->id, s->email, "x");
    // Noon in São Paulo and 15:00 in UTC, so both people start on the same date, 10 March.
    t.clock->set(at("2026-03-10T15:00:00Z"));
  }

  std::string meeting(const std::string& title, const std::string& status = "review",
                      std::optional<std::string> starts_at = std::nullopt, const Session* s = nullptr,
                      const char* created_at = kCreated) {
    // A null session stands for the owner; pass the other one to build a meeting the owner must
    // not see.
    const std::string owner_id = (s ? *s : owner).id;
    std::string id = app::new_id();
    run("INSERT INTO meetings (id, owner_id, title, starts_at, timezone, source, status, consent_confirmed_at, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'UTC', 'manual', ?5, ?6, ?6, ?6)",
        {id, owner_id, title, starts_at, status, created_at});
    // Each meeting gets its note at once, under an id derived from the meeting's, because item()
    // rebuilds that id instead of looking it up.
    run("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'draft', ?4)",
        {"note-" + id, id, owner_id, kCreated});
    return id;
  }
  std::string attendee(const std::string& meeting_id, const std::string& name) {
    std::string id = app::new_id();
    // The owner is copied from the meeting's row. With an unknown meeting id the SELECT gives no
    // row, nothing is inserted, and the returned id names nobody.
    run("INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) SELECT ?1, id, owner_id, ?2, "
        "'manual', ?3 FROM meetings WHERE id = ?4",
        {id, name, kCreated, meeting_id});
    return id;
  }
  std::string item(const std::string& meeting_id, const std::string& body,
                   std::optional<std::string> due = std::nullopt, std::optional<std::string> assignee = std::nullopt,
                   std::optional<std::string> done_at = std::nullopt, std::optional<int> at_position = std::nullopt) {
    // The counter moves on even when a position is given, so ids stay unique.
    std::string id = "item-" + std::to_string(++position);
    // Note, meeting and owner are all derived from the one meeting row, so an item cannot end up
    // with an owner other than its meeting's.
    run("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, due_date, done_at, "
        "origin, position, updated_at) SELECT ?1, 'note-' || id, id, owner_id, ?2, ?3, ?4, ?5, 'manual', ?6, ?7 "
        "FROM meetings WHERE id = ?8",
        {id, body, assignee, due, done_at, at_position.value_or(position), kCreated, meeting_id});
    return id;
  }

  // Joins body and group label, as in "atrasada|Atrasadas", so one comparison checks order,
  // content and grouping together. A failed query is recorded and then read as an empty list.
  std::vector<std::string> open_bodies(const Session& s) {
    auto entries = tasks::open(app().store(), s, t->now());
    EXPECT_TRUE(entries);
    std::vector<std::string> out;
    for (const auto& e : entries.value_or(std::vector<tasks::Entry>{}))
      out.push_back(e.task.body + "|" + std::string(domain::tasks::label(e.group)));
    return out;
  }
  std::vector<std::string> done_bodies(const Session& s) {
    auto done = tasks::recently_done(app().store(), s, t->now());
    EXPECT_TRUE(done);
    std::vector<std::string> out;
    for (const auto& task : done.value_or(std::vector<tasks::Task>{})) out.push_back(task.body);
    return out;
  }
  std::optional<std::string> column(const std::string& item_id, const char* name) {
    // A column name cannot be bound as a parameter, so it is spliced into the SQL; pass only fixed
    // names written in a test. NULL comes back as nullopt, which is how a test tells an open item
    // from a done one.
    return row(std::string("SELECT ") + name + " FROM action_items WHERE id = ?1", {item_id}).opt_text(0);
  }
};

TEST_F(Tasks, OpenListOrderGroupsAndFields) {
  const std::string newer = meeting("Mais nova", "published", "2026-03-05T10:00:00.000Z");
  const std::string older = meeting("Mais antiga", "review", "2026-02-01T10:00:00.000Z");
  // Without a start the creation time places the meeting.
  const std::string unstarted = meeting("Sem início", "draft", std::nullopt, nullptr, "2026-03-01T00:00:00.000Z");
  const std::string ana = attendee(newer, "Ana");

  // The data separates the sort keys. "nova hoje 2" is inserted before "nova hoje 1" but has the
  // higher position, so insertion order cannot pass for position order. The days 9, 10, 17 and 18
  // March lie on both sides of each group boundary: the 17th, today plus seven, is still in the
  // next seven days, and the 18th is later.
  item(older, "antiga hoje", "2026-03-10");
  item(newer, "nova hoje 2", "2026-03-10", std::nullopt, std::nullopt, 2);
  item(newer, "nova hoje 1", "2026-03-10", ana, std::nullopt, 1);
  item(unstarted, "sem início hoje", "2026-03-10");
  item(older, "atrasada", "2026-03-09");
  item(older, "semana", "2026-03-17");
  item(older, "depois", "2026-03-18");
  item(older, "impossível", "2026-02-30");
  item(older, "sem prazo antiga");
  item(newer, "sem prazo nova");

  // Dated items come first by their date text, undated ones last. Within one date the newer
  // meeting leads (5 March, then 1 March by creation, then 1 February), and within one meeting the
  // position decides.
  EXPECT_EQ(
      open_bodies(owner),
      (std::vector<std::string>{// Not a real date: no due date, but placed by its raw text.
                                "impossível|Sem prazo", "atrasada|Atrasadas", "nova hoje 1|Hoje", "nova hoje 2|Hoje",
                                "sem início hoje|Hoje", "antiga hoje|Hoje", "semana|Próximos 7 dias", "depois|Depois",
                                "sem prazo nova|Sem prazo", "sem prazo antiga|Sem prazo"}));

  auto entries = tasks::open(app().store(), owner, t->now());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 10u);
  // Index 2, because the impossible date and the overdue item sort ahead of it.
  const tasks::Task& first = (*entries)[2].task;
  EXPECT_EQ(first.body, "nova hoje 1");
  EXPECT_EQ(first.assignee, "Ana");
  EXPECT_EQ(first.assignee_label(), "Ana");
  EXPECT_EQ(first.due, cctz::civil_day(2026, 3, 10));
  EXPECT_EQ(first.meeting_id, newer);
  EXPECT_EQ(first.meeting_title, "Mais nova");
  EXPECT_TRUE(first.published);
  EXPECT_FALSE((*entries)[1].task.published);
  EXPECT_EQ((*entries)[1].task.assignee_label(), "Sem responsável");
  EXPECT_EQ((*entries)[1].task.due, cctz::civil_day(2026, 3, 9));
  EXPECT_FALSE((*entries)[0].task.due);
}

TEST_F(Tasks, TodayIsThePersonsDate) {
  const std::string m = meeting("Reunião");
  item(m, "dia 10", "2026-03-10");
  // 22:30 on the 10th in São Paulo but already the 11th in UTC, so the same item is due today for
  // one and overdue for the other.
  t.clock->set(at("2026-03-11T01:30:00Z"));
  EXPECT_EQ(open_bodies(owner), std::vector<std::string>{"dia 10|Hoje"});
  Session utc = owner;
  utc.timezone = "UTC";
  EXPECT_EQ(open_bodies(utc), std::vector<std::string>{"dia 10|Atrasadas"});
  // Spaces around the zone name are ignored; otherwise this would land in the same group as the
  // unknown zone.
  Session padded = owner;
  padded.timezone = " America/Sao_Paulo ";
  EXPECT_EQ(open_bodies(padded), std::vector<std::string>{"dia 10|Hoje"});
  // An unknown zone causes no error. The item is overdue, the same result as in UTC; a fallback to
  // São Paulo would have given "Hoje".
  Session unknown = owner;
  unknown.timezone = "Lua/Crateras";
  EXPECT_EQ(open_bodies(unknown), std::vector<std::string>{"dia 10|Atrasadas"});
}

TEST_F(Tasks, StatusesArchivedMeetingsAndOtherOwners) {
  // Each status gets an open and a done item. The done ones lie one day back, well inside the
  // recent window, so a missing one is missing because of its meeting and not its age.
  for (const char* status : {"draft", "live", "processing", "failed", "review", "published", "deleting"}) {
    const std::string m = meeting(status, status);
    item(m, std::string("aberta ") + status);
    item(m, std::string("feita ") + status, std::nullopt, std::nullopt, "2026-03-09T00:00:00.000Z");
  }
  const std::string archived = meeting("Arquivada");
  run("UPDATE meetings SET archived_at = ?1 WHERE id = ?2", {kCreated, archived});
  item(archived, "aberta arquivada");
  item(archived, "feita arquivada", std::nullopt, std::nullopt, "2026-03-09T00:00:00.000Z");
  const std::string foreign = meeting("Alheia", "review", std::nullopt, &other);
  item(foreign, "aberta alheia");
  item(foreign, "feita alheia", std::nullopt, std::nullopt, "2026-03-09T00:00:00.000Z");

  auto open = open_bodies(owner);
  auto done = done_bodies(owner);
  // The same list without "deleting". Together with the two sizes of six below, it shows that the
  // deleting, archived and foreign meetings add nothing to either list.
  for (const char* status : {"draft", "live", "processing", "failed", "review", "published"}) {
    EXPECT_NE(std::ranges::find(open, std::string("aberta ") + status + "|Sem prazo"), open.end()) << status;
    EXPECT_NE(std::ranges::find(done, std::string("feita ") + status), done.end()) << status;
  }
  EXPECT_EQ(open.size(), 6u);
  EXPECT_EQ(done.size(), 6u);
  EXPECT_EQ(open_bodies(other), std::vector<std::string>{"aberta alheia|Sem prazo"});
}

TEST_F(Tasks, NothingGivesTwoEmptyLists) {
  EXPECT_TRUE(open_bodies(owner).empty());
  EXPECT_TRUE(done_bodies(owner).empty());
}

TEST_F(Tasks, RecentlyDoneWindowToTheMillisecondAndItsCap) {
  t.clock->set(at("2026-03-10T15:00:00.500Z"));
  const std::string m = meeting("Reunião");
  // Exactly seven days before the clock, and still included; one millisecond earlier is out.
  item(m, "no limite", std::nullopt, std::nullopt, "2026-03-03T15:00:00.500Z");
  item(m, "um ms antes", std::nullopt, std::nullopt, "2026-03-03T15:00:00.499Z");
  EXPECT_EQ(done_bodies(owner), std::vector<std::string>{"no limite"});

  const std::string busy = meeting("Cheia");
  // With "no limite" 26 items are now inside the window, but only the 20 newest are returned:
  // minutes 24 down to 5. The minute is padded to two digits because the timestamps are text, and
  // unpadded ones would not sort by time.
  for (int i = 0; i < 25; ++i)
    item(busy, "feita " + std::to_string(i), std::nullopt, std::nullopt, fmt::format("2026-03-10T10:{:02}:00.000Z", i));
  auto done = done_bodies(owner);
  ASSERT_EQ(done.size(), 20u);
  EXPECT_EQ(done.front(), "feita 24");
  EXPECT_EQ(done.back(), "feita 5");
}

TEST_F(Tasks, CompletingTwiceKeepsTheFirstInstant) {
  const std::string m = meeting("Reunião", "published");
  const std::string id = item(m, "concluir");
  ASSERT_TRUE(tasks::set_done(app().store(), owner, id, true));
  const auto first = column(id, "done_at");
  EXPECT_EQ(first, "2026-03-10T15:00:00.000Z");
  // Without the hour in between, a second stamp would equal the first and the test could not tell
  // them apart.
  t.clock->advance(1h);
  ASSERT_TRUE(tasks::set_done(app().store(), owner, id, true));
  // The repeated call succeeds and touches updated_at, but the first completion time stays, so
  // completing again does not move a task within the recent list.
  EXPECT_EQ(column(id, "done_at"), first);
  EXPECT_EQ(column(id, "updated_at"), "2026-03-10T16:00:00.000Z");
  EXPECT_EQ(done_bodies(owner), std::vector<std::string>{"concluir"});

  ASSERT_TRUE(tasks::set_done(app().store(), owner, id, false));
  EXPECT_EQ(column(id, "done_at"), std::nullopt);
  // Reopening an open item succeeds and keeps it open.
  ASSERT_TRUE(tasks::set_done(app().store(), owner, id, false));
  EXPECT_EQ(column(id, "done_at"), std::nullopt);
}

TEST_F(Tasks, SetDoneOnlyOnTheOwnersItemsOfMeetingsNotBeingDeleted) {
  const std::string archived = meeting("Arquivada");
  run("UPDATE meetings SET archived_at = ?1 WHERE id = ?2", {kCreated, archived});
  const std::string in_archive = item(archived, "arquivada");
  // Archiving hides an item from the lists but does not lock it.
  EXPECT_TRUE(tasks::set_done(app().store(), owner, in_archive, true));

  const std::string deleting = item(meeting("Apagando", "deleting"), "apagando");
  const std::string foreign = item(meeting("Alheia", "review", std::nullopt, &other), "alheia");
  // An item of another owner gets the same answer as an id that does not exist.
  for (const std::string& id : {deleting, foreign, std::string("nada")}) {
    auto r = tasks::set_done(app().store(), owner, id, true);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  }
  // The one done item is the archived one, so the refused calls wrote nothing.
  EXPECT_EQ(count("SELECT count(*) FROM action_items WHERE done_at IS NOT NULL"), 1);
}

TEST_F(Tasks, SnoozeMovesTheDueDate) {
  const std::string m = meeting("Reunião");
  struct Case {
    const char* choice;
    std::optional<std::string> due;
    const char* expected;
  };
  // "amanha" gives tomorrow unless the due date is already later: 1 April stays 1 April. "semana"
  // adds seven days to the later of today and the due date: 20 March becomes the 27th, while 1
  // March counts from today, the 10th, and becomes the 17th. An impossible date such as 30
  // February is treated as none.
  const Case cases[] = {
      {"amanha", "2026-03-01", "2026-03-11"}, {"amanha", std::nullopt, "2026-03-11"},
      {"amanha", "2026-04-01", "2026-04-01"}, {"semana", "2026-03-01", "2026-03-17"},
      {"semana", std::nullopt, "2026-03-17"}, {"semana", "2026-03-10", "2026-03-17"},
      {"semana", "2026-03-20", "2026-03-27"}, {"semana", "2026-02-30", "2026-03-17"},
  };
  for (const Case& c : cases) {
    const std::string id = item(m, "adiar", c.due);
    auto snoozed = tasks::snooze(app().store(), owner, id, c.choice, t->now());
    ASSERT_TRUE(snoozed) << c.choice;
    EXPECT_EQ(tasks::date_text(snoozed->due), c.expected);
    // An empty due date compares unequal to every text, so undated cases count as moved. Only the
    // 1 April case expects false.
    EXPECT_EQ(snoozed->moved, c.due != c.expected) << c.choice << " " << c.due.value_or("undated");
    EXPECT_EQ(column(id, "due_date"), c.expected);
    // Holds for the unmoved case too: the row is touched although its date stays the same.
    EXPECT_EQ(column(id, "updated_at"), "2026-03-10T15:00:00.000Z");
  }

  // Today in São Paulo at 01:30 UTC on the 11th is still the 10th.
  const std::string late = item(m, "tarde", "2026-03-01");
  // Here the instant passed in decides the day, not the test clock. Counting in UTC would give the
  // 12th.
  auto snoozed = tasks::snooze(app().store(), owner, late, "amanha", at("2026-03-11T01:30:00Z"));
  ASSERT_TRUE(snoozed);
  EXPECT_EQ(tasks::date_text(snoozed->due), "2026-03-11");

  // An archived meeting's item can be snoozed although the list leaves it out.
  const std::string archived = meeting("Arquivada");
  run("UPDATE meetings SET archived_at = ?1 WHERE id = ?2", {kCreated, archived});
  EXPECT_TRUE(tasks::snooze(app().store(), owner, item(archived, "arquivada"), "semana", t->now()));
}

TEST_F(Tasks, SnoozeRefusals) {
  const std::string m = meeting("Reunião");
  const std::string open_item = item(m, "aberta", "2026-03-01");
  const std::string done_item = item(m, "feita", "2026-03-01", std::nullopt, "2026-03-09T00:00:00.000Z");
  const std::string deleting = item(meeting("Apagando", "deleting"), "apagando", "2026-03-01");
  const std::string foreign = item(meeting("Alheia", "review", std::nullopt, &other), "alheia", "2026-03-01");

  struct Case {
    std::string id;
    const char* choice;
    ErrorKind kind;
  };
  // The choice must match exactly: another case, an accent or a leading space is refused.
  const Case cases[] = {
      // The lookup comes first: an item that does not qualify is not found whatever the choice.
      {done_item, "amanha", ErrorKind::NotFound}, {done_item, "talvez", ErrorKind::NotFound},
      {deleting, "semana", ErrorKind::NotFound},  {foreign, "semana", ErrorKind::NotFound},
      {foreign, "", ErrorKind::NotFound},         {"nada", "amanha", ErrorKind::NotFound},
      {open_item, "", ErrorKind::Invalid},        {open_item, "Amanha", ErrorKind::Invalid},
      {open_item, "amanhã", ErrorKind::Invalid},  {open_item, " semana", ErrorKind::Invalid},
  };
  for (const Case& c : cases) {
    auto r = tasks::snooze(app().store(), owner, c.id, c.choice, t->now());
    ASSERT_FALSE(r) << c.id << " " << c.choice;
    EXPECT_EQ(r.error().kind(), c.kind) << c.id << " " << c.choice;
    if (c.kind == ErrorKind::Invalid) {
      EXPECT_EQ(r.error().detail(), "Escolha amanhã ou daqui a uma semana.");
    }
  }
  // Every item in this test starts with 1 March, so any refused call that still wrote a date would
  // show up here.
  EXPECT_EQ(count("SELECT count(*) FROM action_items WHERE due_date <> '2026-03-01'"), 0);
}

// ---- the feeds of one fixture ----

// A run of a Python reader over a file; its standard output parsed as JSON.
nlohmann::json python_json(const std::string& script, const fs::path& file) {
  // With -c the file path arrives in the script as sys.argv[1].
  auto r = testsupport::run_program({"/usr/bin/python3", "-c", script, file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // With exceptions turned off, unreadable output gives a discarded value instead of a throw, and
  // the caller's next check on the value then fails with a readable message.
  return nlohmann::json::parse(r.out, nullptr, false);
}

// One set of tasks for both feeds. The base constructor has already set the clock and added the
// users when this one runs, so the list is read once here and each test only formats it.
struct Feeds : Tasks {
  std::vector<tasks::Entry> entries;

  Feeds() {
    const std::string plan = meeting("Planejamento, Q2; revisão", "published", "2026-03-05T13:00:00.000Z");
    const std::string retro = meeting("=Retro \\ semanal", "review", "2026-03-02T13:00:00.000Z");
    const std::string ana = attendee(plan, "Ana Luíza");
    // Comma, semicolon and backslash each need escaping in the calendar but only quoting in the
    // CSV. The items are numbered in this order, which fixes the UIDs in the golden file.
    item(plan, "Enviar proposta, revisada; com anexos \\ final", "2026-03-09", ana);
    // Long enough, with multi-octet letters, to make the SUMMARY line fold.
    item(retro, "Consolidar as decisões de preço e a comunicação com os clientes de São Paulo e do Rio de Janeiro",
         "2026-12-31");
    item(retro, "Linha 1\nLinha 2\tcom tab\rcom CR, \"aspas\"", "2028-02-28");
    // Undated and starting with a minus: left out of the calendar, and given an apostrophe in the
    // CSV.
    item(plan, "-1 ponto sem prazo", std::nullopt, ana);
    auto open = tasks::open(app().store(), owner, t->now());
    EXPECT_TRUE(open);
    entries = open.value_or(std::vector<tasks::Entry>{});
  }
};

TEST_F(Feeds, CalendarGoldenAndReadBackByIcalendar) {
  // A different instant from the fixture's clock, so the stamp in the golden file can only come
  // from this argument.
  const std::string text = tasks::calendar(entries, at("2026-03-10T15:00:05.250Z"));
  EXPECT_EQ(text, golden("tasks.ics"));

  testsupport::TempDir dir;
  const fs::path file = dir.path() / "tarefas.ics";
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before Python opens it. Binary mode keeps the CRLFs as they are.
  std::ofstream(file, std::ios::binary) << text;
  const auto events = python_json(R"PY(
import json, sys
from icalendar import Calendar
cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())
out = []
for e in cal.walk('VEVENT'):
    out.append({'uid': str(e['UID']), 'summary': str(e['SUMMARY']), 'description': str(e['DESCRIPTION']),
                'start': e.decoded('DTSTART').isoformat(), 'end': e.decoded('DTEND').isoformat(),
                'transp': str(e['TRANSP'])})
print(json.dumps({'name': str(cal['X-WR-CALNAME']), 'events': out}))
)PY",
                                  file);
  ASSERT_TRUE(events.is_object()) << events;
  EXPECT_EQ(events["name"], "Tarefas do Tallyroom");
  // Three events from four entries, since the undated one has none.
  ASSERT_EQ(events["events"].size(), 3u);
  const auto& first = events["events"][0];
  EXPECT_EQ(first["uid"], "item-1@tallyroom");
  EXPECT_EQ(first["summary"], "Tarefa: Enviar proposta, revisada; com anexos \\ final");
  EXPECT_EQ(first["description"], "Da reunião: Planejamento, Q2; revisão\nResponsável: Ana Luíza");
  EXPECT_EQ(first["start"], "2026-03-09");
  EXPECT_EQ(first["end"], "2026-03-10");
  EXPECT_EQ(first["transp"], "TRANSPARENT");
  const auto& second = events["events"][1];
  EXPECT_EQ(second["summary"],
            "Tarefa: Consolidar as decisões de preço e a comunicação com os clientes de São Paulo e do Rio de Janeiro");
  // No assignee, so the description ends after the meeting title; its backslash and leading "="
  // come back unchanged.
  EXPECT_EQ(second["description"], "Da reunião: =Retro \\ semanal");
  EXPECT_EQ(second["end"], "2027-01-01");
  // Tab and carriage return became spaces; the line feed came back.
  EXPECT_EQ(events["events"][2]["summary"], "Tarefa: Linha 1\nLinha 2 com tab com CR, \"aspas\"");
  EXPECT_EQ(events["events"][2]["end"], "2028-02-29");
}

TEST_F(Feeds, SheetReadBackByPythonsCsv) {
  const std::string text = exports::csv(tasks::sheet(entries));
  EXPECT_EQ(text, golden("tasks.csv"));

  testsupport::TempDir dir;
  const fs::path file = dir.path() / "tarefas.csv";
  std::ofstream(file, std::ios::binary) << text;
  // newline='' stops Python from translating the line breaks inside cells, and utf-8-sig drops the
  // byte order mark, which would otherwise stick to the first heading.
  const auto rows = python_json(R"PY(
import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    print(json.dumps(list(csv.reader(f))))
)PY",
                                file);
  // The apostrophes are part of the cell for any CSV reader, so they show up here. Unlike the
  // calendar, the sheet keeps tab and carriage return, and it has a row for the undated task. Each
  // row has six cells; the JSON library would read a list of two-item lists that start with a
  // string as an object instead.
  const nlohmann::json expected = {
      {"Tarefa", "Responsável", "Prazo", "Situação", "Reunião", "Nota"},
      {"Enviar proposta, revisada; com anexos \\ final", "Ana Luíza", "2026-03-09", "Atrasadas",
       "Planejamento, Q2; revisão", "publicada"},
      {"Consolidar as decisões de preço e a comunicação com os clientes de São Paulo e do Rio de Janeiro", "",
       "2026-12-31", "Depois", "'=Retro \\ semanal", "em revisão"},
      {"Linha 1\nLinha 2\tcom tab\rcom CR, \"aspas\"", "", "2028-02-28", "Depois", "'=Retro \\ semanal", "em revisão"},
      {"'-1 ponto sem prazo", "Ana Luíza", "", "Sem prazo", "Planejamento, Q2; revisão", "publicada"},
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
