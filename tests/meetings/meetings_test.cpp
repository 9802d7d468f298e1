/*
 * Runs the meetings functions against an app with a controllable clock, then reads the rows back
 * with plain SQL. A typical test builds a Fixture, creates a meeting through meetings::create,
 * forces a state the API does not offer through sql or set_status, calls the function under test,
 * and checks the returned Result as well as the stored rows. Refusals go through expect_error,
 * often followed by a row count or a re-read to show that nothing was written. Timestamps can be
 * compared literally because they come from the app's clock, which stands still at
 * 2025-03-04T12:00:00.000Z until a test advances it. Creating a meeting writes one audit row, so
 * the audit counts below include it.
 */
#include "meetings/meetings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"

using base::ErrorKind;
using core::Session;

namespace {

using testsupport::TestApp;

// An App with two users and helpers to shape their meetings directly in the database.
struct Fixture {
  // Must stay declared before the sessions: members are initialised in declaration order, and the
  // initialisers of ana and bia call user(), which inserts through t.
  TestApp t;
  Session ana = user("u-ana", "ana@example.com", "America/Sao_Paulo");
  Session bia = user("u-bia", "bia@example.com", "UTC");

  // Inserts the user row and builds the matching Session by hand, with no sign-in. The id doubles
  // as display name and is the owner_id that later assertions expect. The zone goes in unchecked,
  // so a test can pass an unknown one. Failures throw because gtest's ASSERT macros work only in
  // functions returning void.
  Session user(const std::string& id, const std::string& email, const std::string& tz) {
    auto c = t->conn();
    auto r = c->execute(
        "INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) VALUES (?1, ?2, ?3, 'x', ?4, ?5)",
        {id, email, id, tz, t->now_stamp()});
    if (!r) throw std::runtime_error(r.error().detail());
    Session s;
    s.id = id;
    s.email = email;
    s.display_name = id;
    s.timezone = tz;
    s.csrf = "csrf-" + id;
    return s;
  }

  // Creates a draft with no agenda, start, template or folder. A refusal throws and so ends the
  // test, since nothing after it would make sense without the id.
  std::string create(const Session& s, const std::string& title = "Reunião") {
    auto id = meetings::create(t->store(), s, {title, "", "", "", ""});
    if (!id) throw std::runtime_error(id.error().display());
    return *id;
  }

  // Writes directly, past the rules of the meetings functions, which is how tests reach states
  // such as an imported end time or a calendar attendee.
  void sql(std::string_view statement, std::initializer_list<db::Value> params) {
    auto c = t->conn();
    auto r = c->execute(statement, params);
    if (!r) throw std::runtime_error(r.error().detail());
  }

  // Going live also stamps consent_confirmed_at on the meeting; a move to another status keeps
  // whatever is there. So live followed by processing still carries the stamp from live. Only the
  // meetings row changes, so a test that wants a published note updates notes itself.
  void set_status(const std::string& id, std::string_view status) {
    sql("UPDATE meetings SET status = ?1, consent_confirmed_at = CASE WHEN ?1 = 'live' THEN ?2 ELSE consent_confirmed_at END "
        "WHERE id = ?3",
        {status, t->now_stamp(), id});
  }

  // Throws if the query reports an error, so callers can read columns without checking a result
  // first.
  db::Row one(std::string_view query, std::initializer_list<db::Value> params) {
    auto c = t->conn();
    auto r = c->query_one(query, params);
    if (!r) throw std::runtime_error(r.error().detail());
    return *r;
  }

  // Reads column 0 as an integer, so the query has to select the count first.
  std::int64_t count(std::string_view query, std::initializer_list<db::Value> params) {
    return one(query, params).i64(0);
  }

  // The id is derived from the name: "Semanal" becomes "t-Semanal". Use distinct names within one
  // test, even for different owners, or the ids coincide.
  std::string template_for(const Session& s, const std::string& name) {
    std::string id = "t-" + name;
    sql("INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES (?1, ?2, ?3, 'Resumo', ?4, ?4)",
        {id, s.id, name, t->now_stamp()});
    return id;
  }

  // Ids follow the same scheme as templates, with the prefix "f-". An archived folder gets the
  // current clock time in archived_at.
  std::string folder_for(const Session& s, const std::string& name, bool archived = false) {
    std::string id = "f-" + name;
    sql("INSERT INTO folders (id, owner_id, name, created_at, archived_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        {id, s.id, name, t->now_stamp(), archived ? db::Value(t->now_stamp()) : db::Value()});
    return id;
  }

  // Looks the id up by name because the tests add attendees without keeping an id from the call.
  // The name should be unique within the meeting.
  std::string attendee_id(const std::string& meeting, const std::string& name) {
    return one("SELECT id FROM attendees WHERE meeting_id = ?1 AND name = ?2", {meeting, name}).text(0);
  }
};

// The ASSERT comes first because error() has no meaning on a successful result. It leaves only
// this helper, not the calling test, which goes on with its next statement.
void expect_error(const auto& result, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  // An empty text means the caller cares about the kind alone.
  if (!text.empty()) {
    EXPECT_EQ(result.error().display(), text);
  }
}

// n counts units, not bytes: repeat("ã", 160) is 160 characters but 320 bytes in UTF-8, which lets
// the limit tests tell character counting from byte counting.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// ---- Creation ----

TEST(MeetingCreate, TitleOnlyMakesAnEmptyManualDraft) {
  Fixture f;
  // The title has outer spaces, a run of three spaces and a newline followed by a space. Each
  // inner run must collapse to one space and the ends must be trimmed.
  auto id = meetings::create(f.t->store(), f.ana, {"  Conversa   com\n a Acme ", "", "", "", ""});
  ASSERT_TRUE(id) << id.error().display();
  auto m = f.one(
      "SELECT title, agenda, starts_at, template_id, folder_id, timezone, source, status, created_at "
      "FROM meetings WHERE id = ?1",
      {*id});
  EXPECT_EQ(m.text(0), "Conversa com a Acme");
  EXPECT_EQ(m.text(1), "");
  // Empty start, template and folder fields are stored as NULL, while the empty agenda above stays
  // an empty string.
  EXPECT_TRUE(m.is_null(2));
  EXPECT_TRUE(m.is_null(3));
  EXPECT_TRUE(m.is_null(4));
  EXPECT_EQ(m.text(5), "America/Sao_Paulo");
  EXPECT_EQ(m.text(6), "manual");
  EXPECT_EQ(m.text(7), "draft");
  EXPECT_EQ(m.text(8), "2025-03-04T12:00:00.000Z");
  // Creation also inserts the note row, at revision 0, so later saves have a row to update and a
  // revision to compare with.
  auto note = f.one("SELECT status, rough_notes, revision, owner_id FROM notes WHERE meeting_id = ?1", {*id});
  EXPECT_EQ(note.text(0), "empty");
  EXPECT_EQ(note.text(1), "");
  EXPECT_EQ(note.i64(2), 0);
  EXPECT_EQ(note.text(3), "u-ana");
  // The max() calls let the text columns sit beside count(*) in a single result row. As the count
  // must be 1, each maximum is simply that row's value.
  auto audit =
      f.one("SELECT count(*), max(action), max(detail), max(owner_id) FROM audit_events WHERE meeting_id = ?1", {*id});
  EXPECT_EQ(audit.i64(0), 1);
  EXPECT_EQ(audit.text(1), "meeting.created");
  EXPECT_EQ(audit.text(2), "manual");
  EXPECT_EQ(audit.text(3), "u-ana");
  // The search entry exists from creation on, before there is any note text, and carries the
  // owner.
  EXPECT_EQ(f.count("SELECT count(*) FROM note_search WHERE meeting_id = ?1 AND owner_id = 'u-ana'", {*id}), 1);
}

TEST(MeetingCreate, UnknownSessionZoneIsStoredAsUtc) {
  Fixture f;
  // The user row accepts this zone name as it is; the fallback happens when the meeting is
  // created.
  Session s = f.user("u-cid", "cid@example.com", "Mars/Olympus");
  // The start is read in the fallback zone too, so 09:30 comes back as 09:30Z, unshifted.
  auto id = meetings::create(f.t->store(), s, {"x", "", "2025-03-05T09:30", "", ""});
  ASSERT_TRUE(id);
  auto m = f.one("SELECT timezone, starts_at FROM meetings WHERE id = ?1", {*id});
  EXPECT_EQ(m.text(0), "UTC");
  EXPECT_EQ(m.text(1), "2025-03-05T09:30:00.000Z");
}

TEST(MeetingCreate, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* why;
    meetings::NewMeeting form;
    std::string text;
  };
  // With one "a" appended this is 161 characters, one over the limit; on its own it is exactly at
  // the limit and is used for the accepted case at the end.
  const std::string accented160 = repeat("ã", 160);
  Fixture f;
  std::string other_template = f.template_for(f.bia, "Modelo da Bia");
  std::string other_folder = f.folder_for(f.bia, "Pasta da Bia");
  // Each form breaks a single rule. The 2018 start falls where São Paulo clocks jumped from 00:00
  // to 01:00, so 00:30 never occurred there. Another user's template gets the same message as an
  // unknown one, so the answer does not reveal that it exists.
  std::vector<Case> cases = {
      {"title of 161 characters", {accented160 + "a", "", "", "", ""}, "o título passa de 160 caracteres."},
      {"title of spaces and controls", {" \t\x01\u200b\n ", "", "", "", ""}, "Preencha o título."},
      {"agenda of 4001 characters", {"t", repeat("é", 4001), "", "", ""}, "A pauta passa de 4000 caracteres."},
      {"start in no accepted form",
       {"t", "", "05/03/2025 10:00", "", ""},
       "Use data e hora no formato AAAA-MM-DDTHH:MM."},
      {"start in the zone's spring gap",
       {"t", "", "2018-11-04T00:30", "", ""},
       "Esse horário não existe nesse fuso (mudança de horário de verão)."},
      {"template of another user", {"t", "", "", other_template, ""}, "Escolha uma opção da lista."},
      {"unknown template", {"t", "", "", "nope", ""}, "Escolha uma opção da lista."},
      {"folder of another user", {"t", "", "", "", other_folder}, "Escolha uma opção da lista."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    expect_error(meetings::create(f.t->store(), f.ana, c.form), ErrorKind::Invalid, c.text);
  }
  // The counts carry no filter, which works because no meeting has been created successfully in
  // this test yet. A refused form must leave none of the four rows that a creation writes.
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings", {}), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM notes", {}), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events", {}), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM note_search", {}), 0);

  // Both limits are inclusive: 160 and 4000 characters pass, although the accented letters take
  // twice as many bytes.
  auto ok = meetings::create(f.t->store(), f.ana, {accented160, repeat("é", 4000), "", "", ""});
  ASSERT_TRUE(ok) << ok.error().display();
}

TEST(MeetingCreate, OwnedChoicesAreTrimmedAndArchivedFoldersPass) {
  Fixture f;
  std::string tpl = f.template_for(f.ana, "Semanal");
  // Archived on purpose: creation accepts an archived folder as long as it belongs to the user.
  std::string folder = f.folder_for(f.ana, "Antiga", true);
  // Spaces and a tab surround the ids; the stored values must be the bare ids, or they would not
  // match the rows they refer to.
  auto id = meetings::create(f.t->store(), f.ana, {"t", "", "", "  " + tpl + " ", "\t" + folder});
  ASSERT_TRUE(id) << id.error().display();
  auto m = f.one("SELECT template_id, folder_id FROM meetings WHERE id = ?1", {*id});
  EXPECT_EQ(m.text(0), tpl);
  EXPECT_EQ(m.text(1), folder);
}

TEST(MeetingDetails, StartIsReadInTheMeetingsOwnZone) {
  Fixture f;
  // São Paulo is three hours behind UTC on this date, so 09:30 local is stored as 12:30Z.
  auto id = meetings::create(f.t->store(), f.ana, {"t", "", "2025-03-05T09:30", "", ""});
  ASSERT_TRUE(id);
  // Created in the session's zone (UTC-3).
  EXPECT_EQ(f.one("SELECT starts_at FROM meetings WHERE id = ?1", {*id}).text(0), "2025-03-05T12:30:00.000Z");
  // The meeting keeps its own zone even when the session's is another.
  f.sql("UPDATE meetings SET timezone = 'Europe/Lisbon' WHERE id = ?1", {*id});
  // Same text, now read in Lisbon, which is on UTC in early March. Reading it in the session's
  // zone would give 12:30Z again, so the 09:30Z below shows that the meeting's zone decides.
  ASSERT_TRUE(meetings::update_details(f.t->store(), f.ana, *id, {"t", "", "2025-03-05T09:30", ""}));
  EXPECT_EQ(f.one("SELECT starts_at FROM meetings WHERE id = ?1", {*id}).text(0), "2025-03-05T09:30:00.000Z");
}

TEST(MeetingDetails, UpdatesClearsAndReindexes) {
  Fixture f;
  std::string tpl = f.template_for(f.ana, "Semanal");
  auto id = meetings::create(f.t->store(), f.ana, {"Antes", "", "2025-03-05T09:30", tpl, ""});
  ASSERT_TRUE(id);
  // Moves the clock so that updated_at can be told apart from the creation time.
  f.t.clock->advance(std::chrono::minutes(5));
  // The blank start and the empty template replace the stored values with NULL; a blank field
  // means clear, not leave unchanged.
  ASSERT_TRUE(meetings::update_details(f.t->store(), f.ana, *id, {"Depois", "Pauta nova", "  ", ""}));
  auto m = f.one("SELECT title, agenda, starts_at, template_id, updated_at FROM meetings WHERE id = ?1", {*id});
  EXPECT_EQ(m.text(0), "Depois");
  EXPECT_EQ(m.text(1), "Pauta nova");
  EXPECT_TRUE(m.is_null(2));
  EXPECT_TRUE(m.is_null(3));
  EXPECT_EQ(m.text(4), "2025-03-04T12:05:00.000Z");
  EXPECT_EQ(f.one("SELECT title, body FROM note_search WHERE meeting_id = ?1", {*id}).text(0), "Depois");
  // Details write no audit row.
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events", {}), 1);
}

TEST(MeetingDetails, StatusAndOwnershipRules) {
  Fixture f;
  std::string id = f.create(f.ana);
  // One form is reused for each call, so differences in the outcome come from the status or the
  // meeting id and not from the input.
  meetings::Details form{"Novo", "", "", ""};

  // Editing stays open while recording; only the published and deleting states below refuse the
  // owner.
  f.set_status(id, "live");
  EXPECT_TRUE(meetings::update_details(f.t->store(), f.ana, id, form));
  for (const char* status : {"processing", "failed", "review"}) {
    SCOPED_TRACE(status);
    f.set_status(id, status);
    EXPECT_TRUE(meetings::update_details(f.t->store(), f.ana, id, form));
  }
  // The note is marked published along with the meeting, since set_status does not touch it.
  f.sql("UPDATE notes SET status = 'published', published_at = ?1 WHERE meeting_id = ?2", {f.t->now_stamp(), id});
  f.set_status(id, "published");
  expect_error(meetings::update_details(f.t->store(), f.ana, id, form), ErrorKind::Conflict,
               "Reabra a nota para editar.");
  // A meeting being deleted answers as if it were already gone: NotFound rather than Conflict.
  f.set_status(id, "deleting");
  expect_error(meetings::update_details(f.t->store(), f.ana, id, form), ErrorKind::NotFound, "Não encontrado.");
  // Another user's meeting and an id that does not exist give the same answer, so a caller cannot
  // tell them apart.
  std::string other = f.create(f.bia);
  expect_error(meetings::update_details(f.t->store(), f.ana, other, form), ErrorKind::NotFound, "Não encontrado.");
  expect_error(meetings::update_details(f.t->store(), f.ana, "missing", form), ErrorKind::NotFound, "Não encontrado.");
}

TEST(MeetingDetails, StartAfterTheStoredEndIsAConflict) {
  Fixture f;
  std::string id = f.create(f.ana, "Importada");
  // Written by SQL because neither the creation form nor the details form has a field for the end.
  f.sql(
      "UPDATE meetings SET starts_at = '2025-03-05T12:00:00.000Z', ends_at = '2025-03-05T13:00:00.000Z' WHERE id = ?1",
      {id});
  // 15:00 in São Paulo is 18:00Z, five hours after the stored end of 13:00Z. The refusal arrives
  // as the general conflict message, and the old start must survive.
  expect_error(meetings::update_details(f.t->store(), f.ana, id, {"Importada", "", "2025-03-05T15:00", ""}),
               ErrorKind::Conflict, "Isso conflita com um registro existente.");
  EXPECT_EQ(f.one("SELECT starts_at FROM meetings WHERE id = ?1", {id}).text(0), "2025-03-05T12:00:00.000Z");
}

// ---- Archive and finish ----

TEST(MeetingArchive, SetsMovesAndClearsButNotWhileLive) {
  Fixture f;
  std::string id = f.create(f.ana);
  ASSERT_TRUE(meetings::set_archived(f.t->store(), f.ana, id, true));
  EXPECT_EQ(f.one("SELECT archived_at FROM meetings WHERE id = ?1", {id}).text(0), "2025-03-04T12:00:00.000Z");
  f.t.clock->advance(std::chrono::hours(1));
  // Archiving an already archived meeting is not refused; it moves archived_at to the new time,
  // here one hour later.
  ASSERT_TRUE(meetings::set_archived(f.t->store(), f.ana, id, true));
  EXPECT_EQ(f.one("SELECT archived_at FROM meetings WHERE id = ?1", {id}).text(0), "2025-03-04T13:00:00.000Z");
  ASSERT_TRUE(meetings::set_archived(f.t->store(), f.ana, id, false));
  EXPECT_TRUE(f.one("SELECT archived_at FROM meetings WHERE id = ?1", {id}).is_null(0));

  f.set_status(id, "live");
  expect_error(meetings::set_archived(f.t->store(), f.ana, id, true), ErrorKind::Conflict,
               "Pare a gravação antes de arquivar.");
  // The meeting is still live, yet bia gets NotFound where ana got Conflict: ownership is decided
  // before status, so the refusal does not reveal the recording.
  expect_error(meetings::set_archived(f.t->store(), f.bia, id, true), ErrorKind::NotFound, "");
}

TEST(MeetingFinish, DraftGoesToReviewWithADraftNote) {
  Fixture f;
  std::string id = f.create(f.ana);
  // The meeting and its note change together: the meeting goes from draft to review, and the note
  // from empty to draft even though it has no text.
  ASSERT_TRUE(meetings::finish_without_recording(f.t->store(), f.ana, id));
  auto m = f.one(
      "SELECT m.status, m.status_detail, n.status FROM meetings m JOIN notes n ON n.meeting_id = m.id WHERE m.id = ?1",
      {id});
  EXPECT_EQ(m.text(0), "review");
  EXPECT_TRUE(m.is_null(1));
  EXPECT_EQ(m.text(2), "draft");
  EXPECT_EQ(
      f.count("SELECT count(*) FROM audit_events WHERE meeting_id = ?1 AND action = 'meeting.review_without_capture' "
              "AND detail = ''",
              {id}),
      1);
  // From review the transition rules refuse, and nothing is written.
  expect_error(meetings::finish_without_recording(f.t->store(), f.ana, id), ErrorKind::Conflict,
               "Não dá para passar de Em revisão para Em revisão.");
  // Live is refused as well, so this path cannot be used to end a recording.
  f.set_status(id, "live");
  expect_error(meetings::finish_without_recording(f.t->store(), f.ana, id), ErrorKind::Conflict, "");
  // Two rows: the creation and the single successful finish. The two refusals added none.
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE meeting_id = ?1", {id}), 2);
}

// ---- Attendees and consent ----

TEST(Attendees, AddStoresCleanedFieldsAndConsent) {
  Fixture f;
  std::string id = f.create(f.ana);
  // The name gets the same clean-up as a title, and the address is trimmed and lower-cased before
  // it is stored.
  ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, id, "  Carla\n Souza ", " Carla@Example.COM ", true));
  ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, id, "Davi", "   ", false));
  // Finding the row by the cleaned name already proves the clean-up: "  Carla\n Souza " must have
  // become "Carla Souza".
  auto carla =
      f.one("SELECT email, source, consent_confirmed_at, owner_id FROM attendees WHERE name = 'Carla Souza'", {});
  EXPECT_EQ(carla.text(0), "carla@example.com");
  EXPECT_EQ(carla.text(1), "manual");
  EXPECT_EQ(carla.text(2), "2025-03-04T12:00:00.000Z");
  EXPECT_EQ(carla.text(3), "u-ana");
  auto davi = f.one("SELECT email, consent_confirmed_at FROM attendees WHERE name = 'Davi'", {});
  // A blank address becomes NULL, not an empty string, and NULL in the consent column means not
  // confirmed.
  EXPECT_TRUE(davi.is_null(0));
  EXPECT_TRUE(davi.is_null(1));
  // Names are indexed; adding writes no audit row.
  EXPECT_NE(f.one("SELECT body FROM note_search WHERE meeting_id = ?1", {id}).text(0).find("Carla Souza"),
            std::string::npos);
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE meeting_id = ?1", {id}), 1);
}

TEST(Attendees, AddRefusesBadFields) {
  Fixture f;
  std::string id = f.create(f.ana);
  // Each call breaks one field: a name that is blank after trimming, a name of 121 characters, and
  // an address without an at sign.
  expect_error(meetings::add_attendee(f.t->store(), f.ana, id, " \n", "", false), ErrorKind::Invalid,
               "Preencha o nome.");
  expect_error(meetings::add_attendee(f.t->store(), f.ana, id, repeat("ç", 121), "", false), ErrorKind::Invalid,
               "o nome passa de 120 caracteres.");
  expect_error(meetings::add_attendee(f.t->store(), f.ana, id, "Eva", "eva-at-example.com", false), ErrorKind::Invalid,
               "Use um e-mail válido.");
  EXPECT_EQ(f.count("SELECT count(*) FROM attendees", {}), 0);
}

TEST(Attendees, OneAddressOncePerMeeting) {
  Fixture f;
  std::string a = f.create(f.ana, "A");
  std::string b = f.create(f.ana, "B");
  ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, a, "Eva", "eva@example.com", false));
  // Differs from the stored address only in case, and the different name does not help: the
  // address alone decides who is a duplicate.
  expect_error(meetings::add_attendee(f.t->store(), f.ana, a, "Eva 2", "EVA@example.com", false), ErrorKind::Conflict,
               "Essa pessoa já está na lista.");
  // Calendar rows keep their address as the calendar sent it; the comparison ignores case.
  f.sql(
      "INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, created_at) "
      "VALUES ('cal', ?1, 'u-ana', 'Fabio', 'Fabio@Example.com', 'calendar', ?2)",
      {a, f.t->now_stamp()});
  expect_error(meetings::add_attendee(f.t->store(), f.ana, a, "Fábio", "fabio@example.com", false), ErrorKind::Conflict,
               "Essa pessoa já está na lista.");
  // Attendees without an address do not collide with each other, so several can be listed.
  EXPECT_TRUE(meetings::add_attendee(f.t->store(), f.ana, a, "Sem e-mail 1", "", false));
  EXPECT_TRUE(meetings::add_attendee(f.t->store(), f.ana, a, "Sem e-mail 2", "", false));
  // The rule applies within one meeting; the same address may appear in another meeting of the
  // same owner.
  EXPECT_TRUE(meetings::add_attendee(f.t->store(), f.ana, b, "Eva", "eva@example.com", false));
  // Eva, the calendar row and the two without an address; the two refused duplicates are not
  // stored.
  EXPECT_EQ(f.count("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {a}), 4);
}

TEST(Attendees, FiftyPerMeetingWhateverTheirSource) {
  Fixture f;
  std::string id = f.create(f.ana);
  // Calendar rows are inserted by SQL because add_attendee stores its rows with the source manual.
  for (int i = 0; i < 30; ++i)
    f.sql(
        "INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) VALUES (?1, ?2, 'u-ana', ?3, "
        "'calendar', ?4)",
        {"cal-" + std::to_string(i), id, "Convidado " + std::to_string(i), f.t->now_stamp()});
  // 30 calendar rows plus these 19 make 49, so the next addition is the fiftieth and still passes,
  // and the one after it is refused.
  for (int i = 0; i < 19; ++i)
    ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, id, "Pessoa " + std::to_string(i), "", false));
  EXPECT_TRUE(meetings::add_attendee(f.t->store(), f.ana, id, "Quinquagésima", "", false));
  expect_error(meetings::add_attendee(f.t->store(), f.ana, id, "Demais", "", false), ErrorKind::Invalid,
               "Uma reunião aceita até 50 participantes.");
  EXPECT_EQ(f.count("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {id}), 50);
}

TEST(Attendees, RulesPerMeetingStatus) {
  struct Case {
    const char* status;
    std::string add_without_consent;  // empty: allowed
    std::string add_with_consent;
    std::string remove;
    std::string confirm;
    std::string clear;
  };
  const std::string after = "Participantes só entram antes ou durante a gravação.";
  const std::string frozen = "Depois da gravação a lista de participantes fica como estava.";
  const std::string consent_after = "O consentimento só muda antes da gravação.";
  const std::string withdraw = "Se alguém retirou o consentimento, pare a gravação.";
  const std::string needs_consent = "Durante a gravação, marque que a pessoa concordou antes de adicioná-la.";
  // Columns follow the Case fields: add without consent, add with consent, remove, confirm, clear.
  // While live, a newcomer needs consent, a missing confirmation can still be given, and neither
  // removal nor withdrawal is allowed. After that the list is frozen.
  std::vector<Case> cases = {
      {"draft", "", "", "", "", ""},
      {"live", needs_consent, "", frozen, "", withdraw},
      {"processing", after, after, frozen, consent_after, consent_after},
      {"failed", after, after, frozen, consent_after, consent_after},
      {"review", after, after, frozen, consent_after, consent_after},
      {"published", after, after, frozen, consent_after, consent_after},
      {"deleting", "Não encontrado.", "Não encontrado.", "Não encontrado.", "Não encontrado.", "Não encontrado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new database for each status keeps the audit counts and attendees of one case out of the
    // next.
    Fixture f;
    std::string id = f.create(f.ana);
    // Both are added while the meeting is a draft, because later statuses refuse additions. Gil
    // has no consent to start with, so he can be confirmed; Hana has it, so hers can be cleared.
    ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, id, "Gil", "", false));
    ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, id, "Hana", "", true));
    std::string gil = f.attendee_id(id, "Gil");
    std::string hana = f.attendee_id(id, "Hana");
    f.set_status(id, c.status);
    // Taken after the setup, so the comparison below measures only the five calls under test.
    std::int64_t audits = f.count("SELECT count(*) FROM audit_events", {});

    // Compares the message and not the kind. Its ASSERT leaves only the lambda, so the remaining
    // calls of the case still run after a mismatch.
    auto check = [&](const base::Result<void>& r, const std::string& refusal) {
      if (refusal.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().display();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), refusal);
      }
    };
    check(meetings::add_attendee(f.t->store(), f.ana, id, "Ivo", "", false), c.add_without_consent);
    check(meetings::add_attendee(f.t->store(), f.ana, id, "Jo", "", true), c.add_with_consent);
    check(meetings::set_attendee_consent(f.t->store(), f.ana, id, gil, true), c.confirm);
    check(meetings::set_attendee_consent(f.t->store(), f.ana, id, hana, false), c.clear);
    // Removal comes last because the confirmation above needs Gil to be on the list, and in a
    // draft this call really deletes him.
    check(meetings::remove_attendee(f.t->store(), f.ana, id, gil), c.remove);

    // A consent change is audited once with the attendee id; refusals write nothing.
    std::int64_t expected_audits = audits + (c.confirm.empty() ? 1 : 0) + (c.clear.empty() ? 1 : 0);
    EXPECT_EQ(f.count("SELECT count(*) FROM audit_events", {}), expected_audits);
    if (c.confirm.empty()) {
      EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE action = 'consent.attendee_confirmed' AND detail = ?1",
                        {gil}),
                1);
    }
    if (c.clear.empty()) {
      EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE action = 'consent.attendee_cleared' AND detail = ?1",
                        {hana}),
                1);
      // Withdrawing consent empties the timestamp; the audit row is what keeps the trace of it.
      EXPECT_TRUE(f.one("SELECT consent_confirmed_at FROM attendees WHERE id = ?1", {hana}).is_null(0));
    }
  }
}

TEST(Attendees, LiveNewcomerIsStoredAsConsenting) {
  Fixture f;
  std::string id = f.create(f.ana);
  f.set_status(id, "live");
  // The clock moves after the meeting goes live, so the expected 12:01:30 shows that consent is
  // stamped when the person is added, not when recording began.
  f.t.clock->advance(std::chrono::seconds(90));
  ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, id, "Kai", "", true));
  EXPECT_EQ(f.one("SELECT consent_confirmed_at FROM attendees WHERE name = 'Kai'", {}).text(0),
            "2025-03-04T12:01:30.000Z");
}

TEST(Attendees, ConfirmingAgainMovesTheInstant) {
  Fixture f;
  std::string id = f.create(f.ana);
  ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, id, "Lia", "", true));
  std::string lia = f.attendee_id(id, "Lia");
  f.t.clock->advance(std::chrono::minutes(1));
  // Lia already has consent from the moment she was added. Confirming again is accepted and
  // replaces that time with the later one.
  ASSERT_TRUE(meetings::set_attendee_consent(f.t->store(), f.ana, id, lia, true));
  EXPECT_EQ(f.one("SELECT consent_confirmed_at FROM attendees WHERE id = ?1", {lia}).text(0),
            "2025-03-04T12:01:00.000Z");
}

TEST(Attendees, IdsOfAnotherMeetingOrOwnerAreNotFound) {
  Fixture f;
  std::string a = f.create(f.ana, "A");
  std::string b = f.create(f.ana, "B");
  std::string foreign = f.create(f.bia, "C");
  ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, b, "Mia", "", false));
  ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.bia, foreign, "Noa", "", false));
  std::string mia = f.attendee_id(b, "Mia");
  std::string noa = f.attendee_id(foreign, "Noa");
  // Mia exists and ana owns both meetings, but she belongs to b. The attendee id must match the
  // meeting id given, not just the owner.
  expect_error(meetings::remove_attendee(f.t->store(), f.ana, a, mia), ErrorKind::NotFound, "Não encontrado.");
  expect_error(meetings::set_attendee_consent(f.t->store(), f.ana, a, mia, true), ErrorKind::NotFound,
               "Não encontrado.");
  expect_error(meetings::remove_attendee(f.t->store(), f.ana, foreign, noa), ErrorKind::NotFound, "Não encontrado.");
  expect_error(meetings::add_attendee(f.t->store(), f.ana, foreign, "Ola", "", false), ErrorKind::NotFound,
               "Não encontrado.");
  // Mia and Noa are both still there, and the refused addition to bia's meeting left no row.
  EXPECT_EQ(f.count("SELECT count(*) FROM attendees", {}), 2);
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE action LIKE 'consent.%'", {}), 0);

  // The same attendee id works with the right meeting, so the refusals above came from the
  // pairing.
  ASSERT_TRUE(meetings::remove_attendee(f.t->store(), f.ana, b, mia));
  // The name leaves the search text on removal. The body is then empty because this meeting has no
  // agenda or notes either.
  EXPECT_EQ(f.one("SELECT body FROM note_search WHERE meeting_id = ?1", {b}).text(0), "");
}

// ---- Rough notes ----

TEST(RoughNotes, SavesCleanedTextAndCountsRevisions) {
  Fixture f;
  std::string id = f.create(f.ana);
  // Text made of blanks and line breaks cleans to nothing. The save still counts as revision 1,
  // but the note stays empty instead of becoming a draft.
  auto r = meetings::save_rough_notes(f.t->store(), f.ana, id, "  \r\n \n ", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(f.one("SELECT status FROM notes WHERE meeting_id = ?1", {id}).text(0), "empty");

  f.t.clock->advance(std::chrono::seconds(1));
  // Passes revision 1, the value just returned. CRLF becomes LF and trailing spaces go, while the
  // line break between the two lines is kept.
  r = meetings::save_rough_notes(f.t->store(), f.ana, id, "linha 1\r\nlinha 2  ", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  auto note = f.one("SELECT rough_notes, revision, status, updated_at FROM notes WHERE meeting_id = ?1", {id});
  EXPECT_EQ(note.text(0), "linha 1\nlinha 2");
  EXPECT_EQ(note.i64(1), 2);
  EXPECT_EQ(note.text(2), "draft");
  EXPECT_EQ(note.text(3), "2025-03-04T12:00:01.000Z");
  EXPECT_NE(f.one("SELECT body FROM note_search WHERE meeting_id = ?1", {id}).text(0).find("linha 2"),
            std::string::npos);

  // Clearing the text keeps the draft; no revision sent means no staleness check.
  r = meetings::save_rough_notes(f.t->store(), f.ana, id, "", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(f.one("SELECT status, rough_notes FROM notes WHERE meeting_id = ?1", {id}).text(0), "draft");
  // The one row is from creation; three saves added nothing to the audit.
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE meeting_id = ?1", {id}), 1);
}

TEST(RoughNotes, StaleRevisionIsRefusedAndChangesNothing) {
  Fixture f;
  std::string id = f.create(f.ana);
  // Starts from a revision other than 0 so that the check is seen to compare with the stored
  // number.
  f.sql("UPDATE notes SET revision = 3 WHERE meeting_id = ?1", {id});
  auto first = meetings::save_rough_notes(f.t->store(), f.ana, id, "aba 1", 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4);
  // If the refused save touched the row, updated_at would show five seconds past noon.
  f.t.clock->advance(std::chrono::seconds(5));
  // The first save took the note from 3 to 4, so a second tab that still sends 3 is out of date
  // and must not overwrite "aba 1".
  expect_error(meetings::save_rough_notes(f.t->store(), f.ana, id, "aba 2", 3), ErrorKind::Conflict,
               "Estas notas mudaram em outra aba. Copie seu texto e recarregue.");
  auto note = f.one("SELECT rough_notes, revision, updated_at FROM notes WHERE meeting_id = ?1", {id});
  EXPECT_EQ(note.text(0), "aba 1");
  EXPECT_EQ(note.i64(1), 4);
  EXPECT_EQ(note.text(2), "2025-03-04T12:00:00.000Z");
  // The answer's revision is the one the next save must carry.
  EXPECT_TRUE(meetings::save_rough_notes(f.t->store(), f.ana, id, "aba 1 de novo", *first));
}

TEST(RoughNotes, LengthLimitInCharacters) {
  Fixture f;
  std::string id = f.create(f.ana);
  // Exactly at the limit: 20000 characters in 40000 bytes. The refused text below has far fewer
  // bytes but one character more.
  ASSERT_TRUE(meetings::save_rough_notes(f.t->store(), f.ana, id, repeat("ü", 20000), std::nullopt));
  expect_error(meetings::save_rough_notes(f.t->store(), f.ana, id, repeat("a", 20001), std::nullopt),
               ErrorKind::Invalid, "O texto das notas passa de 20000 caracteres.");
  // length() counts characters for text values. Revision 1 shows that the refused save did not
  // advance the counter.
  auto note = f.one("SELECT length(rough_notes), revision FROM notes WHERE meeting_id = ?1", {id});
  EXPECT_EQ(note.i64(0), 20000);
  EXPECT_EQ(note.i64(1), 1);
}

TEST(RoughNotes, EveryStatusButPublishedAccepts) {
  Fixture f;
  std::string id = f.create(f.ana);
  for (const char* status : {"live", "processing", "failed", "review"}) {
    SCOPED_TRACE(status);
    f.set_status(id, status);
    // Saves the name of the status as the text, so the last accepted save leaves "review", which
    // the final check expects to find after the refusals.
    EXPECT_TRUE(meetings::save_rough_notes(f.t->store(), f.ana, id, status, std::nullopt));
  }
  f.sql("UPDATE notes SET status = 'published', published_at = ?1 WHERE meeting_id = ?2", {f.t->now_stamp(), id});
  f.set_status(id, "published");
  expect_error(meetings::save_rough_notes(f.t->store(), f.ana, id, "x", std::nullopt), ErrorKind::Conflict,
               "A nota está publicada. Reabra para editar.");
  // The note is published, yet bia is told NotFound and not that it is published: ownership is
  // decided first here too.
  expect_error(meetings::save_rough_notes(f.t->store(), f.bia, id, "x", std::nullopt), ErrorKind::NotFound,
               "Não encontrado.");
  EXPECT_EQ(f.one("SELECT rough_notes FROM notes WHERE meeting_id = ?1", {id}).text(0), "review");
}

}  // namespace
