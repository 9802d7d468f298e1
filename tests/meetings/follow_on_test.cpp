// The next meeting prepared from a reviewed note: what it takes from the source, its agenda of
// open items, who may ask for it, and its form route.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/auth.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "support/support.hpp"
#include "top/route_table.hpp"
#include "web/router.hpp"

using base::ErrorKind;
using core::Session;

namespace {

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals. Offsets
// other than Z are accepted, as the next_week cases show.
domain::time::Instant at(std::string_view text) { return *domain::time::parse_rfc3339(text); }

TEST(NextWeek, AddsSevenDaysOnTheUtcLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-03T14:00:00.000Z", "2025-03-10T14:00:00.000Z"},   // across a daylight-saving change
      {"2024-12-28T23:30:00.5Z", "2025-01-04T23:30:00.500Z"},     // across the year
      {"2024-02-26T10:00:00-03:00", "2024-03-04T13:00:00.000Z"},  // a leap day inside
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(meetings::next_week(at(from)), to) << from;
}

// Member order matters: t must be declared before ana and bia, because their initialisers insert
// user rows through it.
struct FollowOn : ::testing::Test {
  testsupport::TestApp t;
  Session ana = user("u-ana", "ana@example.com");
  Session bia = user("u-bia", "bia@example.com");

  // Inserts the users row and builds the matching Session by hand, without a login. ?1 is bound
  // once and used twice, so the id also serves as the display name.
  Session user(const std::string& id, const std::string& email) {
    sql("INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES (?1, ?2, ?1, 'h', ?3)",
        {id, email, t->now_stamp()});
    Session s;
    s.id = id;
    s.email = email;
    s.timezone = "America/Sao_Paulo";
    s.csrf = "csrf";
    return s;
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper. The
  // calling test records the failure but runs on.
  void sql(std::string_view statement, const std::vector<db::Value>& params) {
    auto r = t->conn()->execute(statement, params);
    ASSERT_TRUE(r) << r.error().detail() << "\n" << statement;
  }
  // This helper returns a value, so it can only use EXPECT. A failed query marks the test as
  // failed and hands back a row without columns.
  db::Row one(std::string_view query, const std::vector<db::Value>& params = {}) {
    auto r = t->conn()->query_one(query, params);
    EXPECT_TRUE(r) << query;
    return r ? *r : db::Row({});
  }
  std::int64_t count(std::string_view query, const std::vector<db::Value>& params = {}) {
    return one(query, params).i64(0);
  }

  // A meeting of the owner in the status, with its note.
  std::string source(const Session& owner, std::string_view status, const std::string& agenda = "") {
    // The meeting is created through the real call, so its note comes with it; item() depends on
    // that note. Only the title is filled in, which leaves the start empty unless a test sets it.
    auto id = meetings::create(t->store(), owner, {"Semanal de produto", "", "", "", ""});
    EXPECT_TRUE(id);
    // The status is written straight into the row, so a test can start from any state without
    // walking through the steps that lead there. The CASE has no ELSE: only 'live' gets a consent
    // time, and every other status gets null.
    sql("UPDATE meetings SET status = ?1, agenda = ?2, consent_confirmed_at = CASE WHEN ?1 = 'live' THEN updated_at END "
        "WHERE id = ?3",
        {std::string(status), agenda, *id});
    return *id;
  }
  // The id is built from the name alone, not from the meeting, so names must differ within a test
  // even across meetings. created_at is given by the caller because follow_on picks people by it;
  // with consent set, the same value becomes the consent time.
  std::string attendee(const std::string& meeting, const std::string& name, const std::string& created_at,
                       bool consent = false, std::optional<std::string> email = std::nullopt) {
    std::string id = "a-" + name;
    sql("INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, consent_confirmed_at, created_at) "
        "VALUES (?1, ?2, (SELECT owner_id FROM meetings WHERE id = ?2), ?3, ?4, 'calendar', ?5, ?6)",
        {id, meeting, name, email, consent ? db::Value(created_at) : db::Value(), created_at});
    return id;
  }
  void item(const std::string& meeting, int position, const std::string& body,
            std::optional<std::string> assignee = std::nullopt, std::optional<std::string> due = std::nullopt,
            bool done = false) {
    // The note id, meeting and owner are read from the meeting's note by INSERT ... SELECT. For a
    // meeting without a note this would insert nothing and still succeed, so the meeting should
    // come from source().
    sql("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, due_date, done_at, "
        "origin, position, updated_at) SELECT ?1, n.id, n.meeting_id, n.owner_id, ?2, ?3, ?4, ?5, 'manual', ?6, ?7 "
        "FROM notes n WHERE n.meeting_id = ?8",
        {app::new_id(), body, assignee, due, done ? db::Value(t->now_stamp()) : db::Value(), position, t->now_stamp(),
         meeting});
  }
  std::string agenda_of(const std::string& meeting) {
    return one("SELECT agenda FROM meetings WHERE id = ?1", {meeting}).text(0);
  }
};

TEST_F(FollowOn, APublishedMeetingGivesADraftAWeekLater) {
  sql("INSERT INTO folders (id, owner_id, name, created_at) VALUES ('f1', 'u-ana', 'Produto', ?1)", {t->now_stamp()});
  sql("INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES ('t1', 'u-ana', 'Geral', "
      "'Resumo', ?1, ?1)",
      {t->now_stamp()});
  auto from = source(ana, "published", "Orçamento");
  // The values are chosen to tell copying from defaulting: Lisbon differs from the session's São
  // Paulo zone, and the source has an end time so that its absence in the new meeting means
  // something.
  sql("UPDATE meetings SET folder_id = 'f1', template_id = 't1', timezone = 'Europe/Lisbon', "
      "starts_at = '2025-03-03T14:00:00.000Z', ends_at = '2025-03-03T15:00:00.000Z' WHERE id = ?1",
      {from});
  // Moved after the source exists, so the new meeting's stamps can only come from the follow_on
  // call. It also separates the two possible bases for the start: a week from the source's start
  // is 10 March, a week from now would be 12 March.
  t.clock->set(at("2025-03-05T09:30:00.250Z"));

  auto id = meetings::follow_on(t->store(), ana, from);
  ASSERT_TRUE(id) << id.error().detail();
  auto m = one(
      "SELECT owner_id, folder_id, template_id, title, starts_at, ends_at, timezone, source, status, calendar_provider, "
      "external_event_id, consent_confirmed_at, archived_at, status_detail, created_at, updated_at FROM meetings "
      "WHERE id = ?1",
      {*id});
  EXPECT_EQ(m.text(0), "u-ana");
  EXPECT_EQ(m.text(1), "f1");
  EXPECT_EQ(m.text(2), "t1");
  EXPECT_EQ(m.text(3), "Semanal de produto");
  EXPECT_EQ(m.text(4), "2025-03-10T14:00:00.000Z");
  // The end is not carried over, although the source has one; only the start moves by a week.
  EXPECT_TRUE(m.is_null(5));
  EXPECT_EQ(m.text(6), "Europe/Lisbon");
  EXPECT_EQ(m.text(7), "manual");
  EXPECT_EQ(m.text(8), "draft");
  // Columns 9 to 13 are the calendar provider, external event id, consent time, archive time and
  // status detail. A follow-on starts without any of them, so consent has to be given again. Keep
  // the indexes in step with the SELECT above.
  for (std::size_t i = 9; i <= 13; ++i) EXPECT_TRUE(m.is_null(i)) << i;
  EXPECT_EQ(m.text(14), "2025-03-05T09:30:00.250Z");
  EXPECT_EQ(m.text(15), "2025-03-05T09:30:00.250Z");
  EXPECT_EQ(agenda_of(*id), "Orçamento");

  // The new meeting has a note of its own in the empty state, not a copy of the reviewed one.
  EXPECT_EQ(one("SELECT status, owner_id FROM notes WHERE meeting_id = ?1", {*id}).text(0), "empty");
  EXPECT_EQ(count("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {*id}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE meeting_id = ?1 AND action = 'meeting.created' AND "
                  "detail = 'follow-on' AND owner_id = 'u-ana'",
                  {*id}),
            1);
  EXPECT_EQ(one("SELECT status FROM meetings WHERE id = ?1", {from}).text(0), "published") << "the source stays";
}

// With no start to count from, the new start stays null rather than falling back to the current
// time. This also shows that 'review' is accepted as a source status, not just 'published'.
TEST_F(FollowOn, ASourceWithoutStartGivesNoStart) {
  auto from = source(ana, "review");
  auto id = meetings::follow_on(t->store(), ana, from);
  ASSERT_TRUE(id);
  EXPECT_TRUE(one("SELECT starts_at FROM meetings WHERE id = ?1", {*id}).is_null(0));
  EXPECT_EQ(agenda_of(*id), "");
}

TEST_F(FollowOn, OpenItemsComeBeforeTheOldAgenda) {
  // Blank space around the old agenda is trimmed, but the line break and indent inside it must
  // survive into the result.
  auto from = source(ana, "review", "  \n Orçamento\n  e prazos \n\n");
  auto bea = attendee(from, "Bea", "2025-03-01T00:00:00.000Z");
  auto caio = attendee(from, "Caio", "2025-03-01T00:00:01.000Z");
  // Items are inserted as positions 3, 0, 1, 2, 4, so the expected list can only come out right if
  // it is sorted by position and not by insertion.
  item(from, 3, "Sem ninguém nem prazo");
  // The double space and the line break inside the body collapse to single spaces, which keeps
  // each item on one bullet line.
  item(from, 0, "Enviar  proposta\n ao cliente", bea, "2025-03-12");
  item(from, 1, "Revisar contrato", caio);
  item(from, 2, "Fechar orçamento", std::nullopt, "2025-03-20");
  // Has an assignee and a due date like the first item, so its done_at is the only reason for it
  // to be missing from the agenda.
  item(from, 4, "Já resolvido", bea, "2025-03-01", true);

  auto id = meetings::follow_on(t->store(), ana, from);
  ASSERT_TRUE(id);
  // The four bullets cover each form of the suffix: person and deadline, person only, deadline
  // only, and no parentheses at all. One blank line separates the items from the old agenda.
  EXPECT_EQ(agenda_of(*id),
            "Pendências da última reunião:\n"
            "- Enviar proposta ao cliente (Bea, prazo 2025-03-12)\n"
            "- Revisar contrato (Caio)\n"
            "- Fechar orçamento (prazo 2025-03-20)\n"
            "- Sem ninguém nem prazo\n"
            "\n"
            "Orçamento\n  e prazos");
}

TEST_F(FollowOn, AgendaEdges) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string agenda;
    std::string expected;
  };
  // 36 characters (39 bytes) of heading and item, then the agenda; the cut falls after "abc ".
  const std::string head = "Pendências da última reunião:\n- Um\n\n";
  // 36 + 3960 = 3996, so four more characters fit: "abc" and one space. The final trim drops that
  // space, leaving 3999. A limit counted in bytes would start from 39 and stop after "a", so this
  // case tells the two apart.
  const std::string long_agenda = std::string(3960, 'x') + "abc   final";
  // An agenda of blanks only counts as none: the first case must end on its last item, with no
  // blank line after it.
  const std::vector<Case> cases = {
      {"items without agenda end on the last item",
       {"Um", "Dois"},
       " \n ",
       "Pendências da última reunião:\n- Um\n- Dois"},
      {"neither", {}, "", ""},
      {"only the agenda, trimmed", {}, "\n  Pauta  \n", "Pauta"},
      {"cut at 4000 characters in all, then trimmed", {"Um"}, long_agenda, head + std::string(3960, 'x') + "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = source(ana, "published", c.agenda);
    for (std::size_t i = 0; i < c.items.size(); ++i) item(from, static_cast<int>(i), c.items[i]);
    auto id = meetings::follow_on(t->store(), ana, from);
    ASSERT_TRUE(id);
    EXPECT_EQ(agenda_of(*id), c.expected);
  }
}

TEST_F(FollowOn, FiftyAttendeesWithoutConsent) {
  auto from = source(ana, "published");
  // People are inserted newest first, with created_at minutes running from 54 down to 0. The limit
  // of 50 must keep the oldest, 00 to 49; following insertion order would keep 54 down to 05
  // instead. Even numbers carry consent, so the null check below has something to disprove.
  for (int i = 54; i >= 0; --i)
    attendee(from, fmt::format("Pessoa {:02}", i), fmt::format("2025-03-01T00:{:02}:00.000Z", i), i % 2 == 0,
             i == 3 ? std::optional<std::string>("p3@example.com") : std::nullopt);
  auto id = meetings::follow_on(t->store(), ana, from);
  ASSERT_TRUE(id);
  // The two-digit names make text order equal to numeric order, so row i is person i.
  auto rows = t->conn()->query(
      "SELECT name, email, source, consent_confirmed_at, owner_id FROM attendees WHERE meeting_id = ?1 ORDER BY name",
      {*id});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 50u);
  for (int i = 0; i < 50; ++i) {
    const db::Row& r = (*rows)[i];
    EXPECT_EQ(r.text(0), fmt::format("Pessoa {:02}", i));
    EXPECT_EQ(r.opt_text(1), i == 3 ? std::optional<std::string>("p3@example.com") : std::nullopt);
    // The source rows say 'calendar'; the copies are marked 'manual', like the new meeting itself.
    EXPECT_EQ(r.text(2), "manual");
    EXPECT_TRUE(r.is_null(3));
    EXPECT_EQ(r.text(4), "u-ana");
  }
  EXPECT_EQ(count("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {from}), 55) << "the source keeps its people";
}

TEST_F(FollowOn, OnlyReviewedNotesOfTheOwner) {
  struct Case {
    std::string status;
    bool owner;
    ErrorKind kind;
  };
  // Wrong status gives Conflict only to the owner. A meeting being deleted is reported as not
  // found even to its owner, and a stranger gets the same answer for a published one, whose status
  // would otherwise allow the request.
  const std::vector<Case> refused = {
      {"draft", true, ErrorKind::Conflict},      {"live", true, ErrorKind::Conflict},
      {"processing", true, ErrorKind::Conflict}, {"failed", true, ErrorKind::Conflict},
      {"deleting", true, ErrorKind::NotFound},   {"published", false, ErrorKind::NotFound},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.status);
    auto from = source(ana, c.status);
    attendee(from, "Bea " + c.status, "2025-03-01T00:00:00.000Z");
    // Counted after source() has added its own meeting, so any difference below comes from the
    // refused call.
    const auto meetings_before = count("SELECT count(*) FROM meetings");
    const auto audits_before = count("SELECT count(*) FROM audit_events");
    auto r = meetings::follow_on(t->store(), c.owner ? ana : bia, from);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == ErrorKind::Conflict) {
      EXPECT_EQ(r.error().display(), "A próxima reunião sai de uma nota já revisada.");
    }
    EXPECT_EQ(count("SELECT count(*) FROM meetings"), meetings_before);
    EXPECT_EQ(count("SELECT count(*) FROM audit_events"), audits_before);
  }
  EXPECT_EQ(meetings::follow_on(t->store(), ana, "no-such-meeting").error().kind(), ErrorKind::NotFound);
}

TEST_F(FollowOn, ADatabaseFailureLeavesNothing) {
  auto from = source(ana, "published");
  attendee(from, "Bea", "2025-03-01T00:00:00.000Z");
  // Installed after the source and its attendee exist, so it strikes only what follow_on writes.
  // ABORT undoes just the failing statement; rows already written disappear only if the whole
  // operation shares one transaction that is rolled back.
  ASSERT_TRUE(t->conn()->execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  const auto meetings_before = count("SELECT count(*) FROM meetings");
  EXPECT_FALSE(meetings::follow_on(t->store(), ana, from));
  EXPECT_EQ(count("SELECT count(*) FROM meetings"), meetings_before);
  // The single attendee, note and search row counted here belong to the source.
  EXPECT_EQ(count("SELECT count(*) FROM attendees"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM notes"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM note_search"), 1);
}

// ---- the form route ----

struct FollowOnRoute : ::testing::Test {
  testsupport::TestApp t;
  router::Table table = http::router(*t);
  std::string token, csrf;
  Session session;

  FollowOnRoute() {
    auto id = auth::signup(t->accounts(), "ana@example.com", "Ana", "correct horse battery", "UTC");
    // A constructor cannot use ASSERT, so a failed signup throws to stop the test before the
    // dereferences below.
    if (!id) throw std::runtime_error(id.error().display());
    token = *auth::login(t->accounts(), "ana@example.com", "correct horse battery", "local");
    session = *auth::session(t->store(), token);
    csrf = session.csrf;
  }
  std::string meeting(std::string_view status) {
    auto id = meetings::create(t->store(), session, {"Semanal", "", "", "", ""});
    EXPECT_TRUE(id);
    EXPECT_TRUE(t->conn()->execute("UPDATE meetings SET status = ?1 WHERE id = ?2", {std::string(status), *id}));
    return *id;
  }
  // Sends the same form either way; json changes only the Accept header. The session's own csrf
  // value is used unless csrf_field replaces it, and it goes into the body without URL encoding.
  http::Response post(const std::string& id, bool json, std::optional<std::string> csrf_field = std::nullopt) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/meetings/" + id + "/next";
    req.headers.add("Cookie", "tr_session=" + token);
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (json) req.headers.add("Accept", "application/json");
    req.body = "csrf=" + csrf_field.value_or(csrf);
    return table.handle(req);
  }
  std::int64_t meetings_count() { return t->conn()->query_one("SELECT count(*) FROM meetings")->i64(0); }
};

TEST_F(FollowOnRoute, RedirectsToTheNewMeetingEvenForJson) {
  auto from = meeting("published");
  std::vector<std::string> made;
  for (bool json : {true, false}) {
    auto r = post(from, json);
    ASSERT_EQ(r.status, 303) << r.body;
    const std::string location(r.headers.first("location").value_or(""));
    ASSERT_TRUE(location.starts_with("/meetings/") && location.ends_with("?ok=created-next")) << location;
    // "/meetings/" is 10 characters long, and the id after it is taken as 36 characters, ahead of
    // the query string.
    made.push_back(location.substr(10, 36));
  }
  EXPECT_NE(made[0], made[1]) << "each post makes another meeting";
  // The source and one new meeting for each of the two posts.
  EXPECT_EQ(meetings_count(), 3);
}

TEST_F(FollowOnRoute, FailuresGoToTheErrorAnswer) {
  auto draft = meeting("draft");
  // The same refusal is posted twice: a client accepting JSON gets the message as an error object,
  // the other gets it inside an HTML page. The status is 409 both times.
  auto r = post(draft, true);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"A próxima reunião sai de uma nota já revisada."})");
  r = post(draft, false);
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("A próxima reunião sai de uma nota já revisada."), std::string::npos);
  EXPECT_EQ(r.headers.first("content-type"), "text/html; charset=utf-8");

  EXPECT_EQ(post("someone-elses", false).status, 404);
  // A published source would be accepted, so the 403 can only come from the wrong csrf value.
  auto published = meeting("published");
  EXPECT_EQ(post(published, false, "wrong").status, 403);
  // Only the draft and published sources exist; none of the four failed posts added a meeting.
  EXPECT_EQ(meetings_count(), 2);
}

}  // namespace
