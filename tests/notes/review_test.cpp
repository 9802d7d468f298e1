// Covers src/notes/review.cpp and src/ui/review_page.cpp.
#include "notes/review.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "notes/transcription.hpp"
#include "support/fragments.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "ui/review_page.hpp"

namespace {

using namespace std::chrono_literals;
using Status = MeetingStatus;

constexpr const char* kNow = "2025-03-04T12:00:00.000Z";

// Two owners on a fresh database, and rows written straight into it.
struct World : testsupport::AppFixture {
  Session owner{"owner-1", "owner-1@example.com", "Dona", "UTC", "csrf-1", false, std::nullopt};
  Session other{"owner-2", "owner-2@example.com", "Outro", "UTC", "csrf-2", false, std::nullopt};
  int next_object = 0;

  World() {
    for (const auto* s : {&owner, &other}) add_user(s->id, s->email, "x");
  }
  void clock_advance() { t.clock->advance(1s); }

  std::string meeting(Status status = Status::Review, const Session* s = nullptr) {
    const std::string owner_id = (s ? *s : owner).id;
    std::string id = app::new_id();
    run("INSERT INTO meetings (id, owner_id, title, timezone, source, status, consent_confirmed_at, created_at, "
        "updated_at) VALUES (?1, ?2, 'Piloto', 'UTC', 'manual', ?3, ?4, ?4, ?4)",
        {id, owner_id, std::string(status.word()), kNow});
    run("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'draft', ?4)",
        {app::new_id(), id, owner_id, kNow});
    return id;
  }
  void set_status(const std::string& meeting_id, Status status) {
    run("UPDATE meetings SET status = ?1 WHERE id = ?2", {std::string(status.word()), meeting_id});
  }
  std::string attendee(const std::string& meeting_id, const std::string& name, const char* created_at = kNow) {
    std::string id = app::new_id();
    run("INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) SELECT ?1, id, owner_id, ?2, "
        "'manual', ?3 FROM meetings WHERE id = ?4",
        {id, name, created_at, meeting_id});
    return id;
  }
  std::string chunk(const std::string& meeting_id, int seq) {
    std::string capture = meeting_id.substr(0, 8) + "-cap";
    run("INSERT OR IGNORE INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, stopped_at) SELECT ?1, "
        "id, owner_id, 'stopped', ?2, ?2, ?2 FROM meetings WHERE id = ?3",
        {capture, kNow, meeting_id});
    std::string id = app::new_id();
    run("INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, sha256, "
        "content_type, uploaded_at) SELECT ?1, ?2, id, owner_id, ?3, ?3 * 15000, ?4, 10, 'x', 'audio/wav', ?5 FROM "
        "meetings WHERE id = ?6",
        {id, capture, seq, fmt::format("k{}", next_object++), kNow, meeting_id});
    return id;
  }
  std::string segment(const std::string& meeting_id, const std::string& chunk_id, int idx, std::int64_t start,
                      std::int64_t end, const std::string& label, const std::string& text) {
    std::string id = app::new_id();
    auto sealed = crypto::seal(t->key, transcription::segment_seal_label(id), crypto::bytes_of(text));
    EXPECT_TRUE(sealed);
    run("INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
        "text_cipher, created_at) SELECT ?1, id, owner_id, ?2, ?3, ?4, ?5, ?6, ?7, ?8 FROM meetings WHERE id = ?9",
        {id, chunk_id, idx, start, end, label, db::Blob(sealed->begin(), sealed->end()), kNow, meeting_id});
    return id;
  }
  std::string section(const std::string& meeting_id, const std::string& kind, const std::string& origin,
                      const std::string& sources = "[]", int position = 0, const std::string& heading = "") {
    std::string id = app::new_id();
    run("INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, heading, body, position, origin, "
        "source_segment_ids, updated_at) SELECT ?1, n.id, n.meeting_id, n.owner_id, ?2, ?3, 'texto', ?4, ?5, ?6, ?7 "
        "FROM notes n WHERE n.meeting_id = ?8",
        {id, kind, heading, position, origin, sources, kNow, meeting_id});
    return id;
  }
  std::string action(const std::string& meeting_id, const std::string& origin, const std::string& sources = "[]",
                     int position = 0, std::optional<std::string> assignee = std::nullopt) {
    std::string id = app::new_id();
    run("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, origin, "
        "source_segment_ids, position, updated_at) SELECT ?1, n.id, n.meeting_id, n.owner_id, 'tarefa', ?2, ?3, ?4, "
        "?5, ?6 FROM notes n WHERE n.meeting_id = ?7",
        {id, assignee, origin, sources, position, kNow, meeting_id});
    return id;
  }
  std::int64_t revision(const std::string& meeting_id) {
    return count("SELECT revision FROM notes WHERE meeting_id = ?1", {meeting_id});
  }
  std::string ids_json(std::initializer_list<std::string> ids) {
    std::vector<std::string> v(ids);
    return review::segment_ids_json(v);
  }
};

template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& text = {}) {
  ASSERT_FALSE(r) << "expected an error";
  EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  if (!text.empty()) {
    EXPECT_EQ(r.error().display(), text);
  }
}

// ---- the snapshot ----

TEST(ReviewPage, AMeetingNeverRecordedHasNothingOfARecording) {
  World w;
  auto id = w.meeting(Status::Draft);
  auto p = review::page(w.app(), w.owner, id);
  ASSERT_TRUE(p) << p.error().detail();
  EXPECT_EQ(p->meeting.id, id);
  EXPECT_EQ(p->note_status, "draft");
  EXPECT_EQ(p->revision, 0);
  EXPECT_EQ(p->chunks_total + p->chunks_transcribed + p->chunks_failed + p->audio_kept, 0);
  EXPECT_TRUE(p->segments.empty());
  EXPECT_TRUE(p->jobs.empty());
  EXPECT_FALSE(p->capture);
}

TEST(ReviewPage, OnlyTheOwnersLiveMeetingWithItsNote) {
  World w;
  auto id = w.meeting();
  expect_error(review::page(w.app(), w.other, id), ErrorKind::NotFound);
  expect_error(review::page(w.app(), w.owner, "nope"), ErrorKind::NotFound);
  w.set_status(id, Status::Deleting);
  expect_error(review::page(w.app(), w.owner, id), ErrorKind::NotFound);
  auto bare = w.meeting();
  w.run("DELETE FROM notes WHERE meeting_id = ?1", {bare});
  expect_error(review::page(w.app(), w.owner, bare), ErrorKind::NotFound);
}

TEST(ReviewPage, FoldersTemplatesAndTheirNames) {
  World w;
  auto id = w.meeting();
  w.run(
      "INSERT INTO folders (id, owner_id, name, created_at, archived_at) VALUES ('f-old', ?1, 'Antiga', ?2, ?2), "
      "('f-b', ?1, 'B', ?2, NULL), ('f-a', ?1, 'A', ?2, NULL), ('f-x', 'owner-2', 'Alheia', ?2, NULL)",
      {w.owner.id, kNow});
  w.run(
      "INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES ('t1', ?1, 'Z', 'x', ?2, "
      "?2), ('t2', ?1, 'M', 'y', ?2, ?2)",
      {w.owner.id, kNow});
  w.run("UPDATE meetings SET folder_id = 'f-old', template_id = 't1' WHERE id = ?1", {id});
  auto p = review::page(w.app(), w.owner, id);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->folders.size(), 2u);
  EXPECT_EQ(p->folders[0].name, "A");
  EXPECT_EQ(p->folders[1].name, "B");
  EXPECT_FALSE(p->folder_name);  // its folder is archived
  EXPECT_EQ(p->meeting.folder_id, "f-old");
  ASSERT_EQ(p->templates.size(), 2u);
  EXPECT_EQ(p->templates[0].name, "M");
  EXPECT_EQ(p->template_name, "Z");
}

TEST(ReviewPage, OrdersOfAttendeesSegmentsSectionsAndActions) {
  World w;
  auto id = w.meeting();
  w.attendee(id, "Zeca", "2025-03-04T11:00:00.000Z");
  w.attendee(id, "Bia");
  w.attendee(id, "Ana");
  auto gone = w.attendee(id, "Saiu");

  auto c1 = w.chunk(id, 1);
  auto c0 = w.chunk(id, 0);
  w.segment(id, c1, 0, 1000, 2000, "Falante 2", "de c1");
  w.segment(id, c0, 1, 1000, 2000, "Falante 1", "de c0 idx1");
  w.segment(id, c0, 0, 1000, 2000, "Falante 1", "de c0 idx0");
  w.segment(id, c1, 1, 0, 500, "Falante 2", "primeiro");
  w.run("UPDATE audio_chunks SET transcribed_at = ?1 WHERE id = ?2", {kNow, c0});
  w.run("UPDATE audio_chunks SET last_error = 'x', audio_deleted_at = ?1 WHERE id = ?2", {kNow, c1});

  w.section(id, "summary", "manual", "nonsense", 3, "Segunda");
  w.section(id, "decision", "manual", "[]", 1);
  w.section(id, "summary", "manual", "[]", 0, "Primeira");
  w.run("UPDATE note_sections SET source_start_ms = 5, source_end_ms = 9 WHERE heading = 'Segunda'");
  auto late = w.action(id, "manual", "[]", 2, gone);
  w.action(id, "manual", R"(["a","b"])", 1);
  w.run("DELETE FROM attendees WHERE id = ?1", {gone});

  auto p = review::page(w.app(), w.owner, id);
  ASSERT_TRUE(p) << p.error().detail();
  ASSERT_EQ(p->attendees.size(), 3u);
  EXPECT_EQ(p->attendees[0].name, "Zeca");
  EXPECT_EQ(p->attendees[1].name, "Ana");  // same instant: by name
  EXPECT_EQ(p->attendees[2].name, "Bia");

  ASSERT_EQ(p->segments.size(), 4u);
  EXPECT_EQ(p->segments[0].text, "primeiro");
  EXPECT_EQ(p->segments[1].text, "de c0 idx0");
  EXPECT_EQ(p->segments[2].text, "de c0 idx1");
  EXPECT_EQ(p->segments[3].text, "de c1");
  ASSERT_TRUE(p->capture);
  EXPECT_EQ(p->capture->state, "stopped");
  EXPECT_EQ(p->chunks_total, 2);
  EXPECT_EQ(p->chunks_transcribed, 1);
  EXPECT_EQ(p->chunks_failed, 1);
  EXPECT_EQ(p->audio_kept, 1);

  ASSERT_EQ(p->summary.size(), 2u);
  EXPECT_EQ(p->summary[0].heading, "Primeira");
  EXPECT_TRUE(p->summary[1].source_segment_ids.empty());  // unreadable sources
  EXPECT_EQ(p->summary[1].source_start_ms, 5);
  ASSERT_EQ(p->decisions.size(), 1u);

  ASSERT_EQ(p->actions.size(), 2u);
  EXPECT_EQ(p->actions[0].source_segment_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->actions[1].id, late);
  EXPECT_FALSE(p->actions[1].assignee_attendee_id);  // the assignee left the meeting
  EXPECT_FALSE(p->actions[1].assignee_name);
}

TEST(ReviewPage, ASegmentThatDoesNotOpenFailsTheWholePage) {
  World w;
  auto id = w.meeting();
  auto c = w.chunk(id, 0);
  w.segment(id, c, 0, 0, 10, "F", "ok");
  auto bad = w.segment(id, c, 1, 20, 30, "F", "será trocado");
  w.run(
      "UPDATE transcript_segments SET text_cipher = (SELECT text_cipher FROM transcript_segments WHERE id <> ?1) "
      "WHERE id = ?1",
      {bad});
  expect_error(review::page(w.app(), w.owner, id), ErrorKind::Internal);
}

TEST(SegmentIds, OnlyAnArrayOfStringsReads) {
  struct Case {
    const char* stored;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["a","b"])", {"a", "b"}}, {" [\"a\"] \n", {"a"}}, {"[]", {}}, {R"(["a", 1])", {}},
      {R"({"a":1})", {}},           {R"(["a"] x)", {}},     {"", {}},   {R"("a")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(review::parse_segment_ids(c.stored), c.want) << c.stored;
  std::vector<std::string> ids = {"a", "b"};
  EXPECT_EQ(review::segment_ids_json(ids), R"(["a","b"])");
  EXPECT_EQ(review::segment_ids_json({}), "[]");
}

// ---- the review guard ----

TEST(ReviewGuard, EditsOutsideReviewAreRefusedWithTheirText) {
  struct Case {
    Status status;
    const char* text;
  } cases[] = {
      {Status::Processing, "Espere o rascunho ficar pronto para editar."},
      {Status::Published, "A nota está publicada. Reabra para editar."},
      {Status::Draft, "Esta nota não está em revisão."},
      {Status::Live, "Esta nota não está em revisão."},
      {Status::Failed, "Esta nota não está em revisão."},
  };
  for (const auto& c : cases) {
    World w;
    auto id = w.meeting(c.status);
    auto sid = w.section(id, "summary", "generated");
    auto aid = w.action(id, "manual");
    auto seg = w.segment(id, w.chunk(id, 0), 0, 0, 10, "Falante 1", "oi");
    const std::string label = std::string(c.status.word());
    review::ActionForm form{"tarefa", "", "", false};
    expect_error(review::add_section(w.app(), w.owner, id, "summary", "", "x"), ErrorKind::Conflict, c.text);
    expect_error(review::edit_section(w.app(), w.owner, id, sid, "", "x"), ErrorKind::Conflict, c.text);
    expect_error(review::remove_section(w.app(), w.owner, id, sid), ErrorKind::Conflict, c.text);
    expect_error(review::add_action(w.app(), w.owner, id, form), ErrorKind::Conflict, c.text);
    expect_error(review::edit_action(w.app(), w.owner, id, aid, form), ErrorKind::Conflict, c.text);
    expect_error(review::remove_action(w.app(), w.owner, id, aid), ErrorKind::Conflict, c.text);
    expect_error(review::rename_speaker(w.app(), w.owner, id, "Falante 1", "Ana"), ErrorKind::Conflict, c.text);
    expect_error(review::set_segment_speaker(w.app(), w.owner, id, seg, "Ana"), ErrorKind::Conflict, c.text);
    expect_error(review::remove_segment(w.app(), w.app().wake, w.owner, id, seg), ErrorKind::Conflict, c.text);
    EXPECT_EQ(w.revision(id), 0) << label;
    EXPECT_EQ(w.count("SELECT count(*) FROM transcript_segments"), 1) << label;
    // Ticking done is no edit of the note.
    EXPECT_TRUE(review::toggle_action_done(w.app(), w.owner, id, aid, true)) << label;
  }
}

TEST(ReviewGuard, FieldChecksComeBeforeTheMeetingIsLoaded) {
  World w;
  auto id = w.meeting(Status::Published);
  expect_error(review::add_section(w.app(), w.owner, id, "summary", std::string(121, 'h'), "x"), ErrorKind::Invalid,
               "O título da seção passa de 120 caracteres.");
  expect_error(review::add_action(w.app(), w.owner, id, {"", "", "2025-02-30", false}), ErrorKind::Invalid,
               "Preencha a tarefa.");  // a bad body hides a bad due date
  expect_error(review::add_section(w.app(), w.other, id, "summary", "", "x"), ErrorKind::NotFound);
}

// ---- sections and decisions ----

TEST(Sections, KindIsDecisionOnlyForTheExactWord) {
  World w;
  auto id = w.meeting();
  for (const char* kind : {"Decision", "decisão", "", "decision", "summary"})
    ASSERT_TRUE(review::add_section(w.app(), w.owner, id, kind, "", kind[0] ? kind : "vazio"));
  auto rows =
      w.t->conn()->query("SELECT kind, position, origin, source_segment_ids FROM note_sections ORDER BY position");
  ASSERT_TRUE(rows);
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    kinds.push_back((*rows)[i].text(0));
    EXPECT_EQ((*rows)[i].i64(1), static_cast<std::int64_t>(i));
    EXPECT_EQ((*rows)[i].text(2), "manual");
    EXPECT_EQ((*rows)[i].text(3), "[]");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"summary", "summary", "summary", "decision", "summary"}));
  EXPECT_EQ(w.revision(id), 5);
}

TEST(Sections, PositionsFollowTheLargestWhateverTheKind) {
  World w;
  auto id = w.meeting();
  std::string last;
  for (int i = 0; i < 5; ++i) last = w.section(id, i % 2 ? "decision" : "summary", "manual", "[]", i);
  ASSERT_TRUE(review::add_section(w.app(), w.owner, id, "decision", "", "nova"));
  EXPECT_EQ(w.count("SELECT position FROM note_sections WHERE body = 'nova'"), 5);
  ASSERT_TRUE(review::remove_section(w.app(), w.owner, id, last));
  ASSERT_TRUE(
      review::remove_section(w.app(), w.owner, id, w.row("SELECT id FROM note_sections WHERE body = 'nova'").text(0)));
  ASSERT_TRUE(review::add_section(w.app(), w.owner, id, "summary", "", "outra"));
  EXPECT_EQ(w.count("SELECT position FROM note_sections WHERE body = 'outra'"), 4);
}

TEST(Sections, HeadingAndBodyChecks) {
  World w;
  auto id = w.meeting();
  std::string h120;
  for (int i = 0; i < 120; ++i) h120 += "é";
  EXPECT_TRUE(review::add_section(w.app(), w.owner, id, "summary", h120, "x"));
  expect_error(review::add_section(w.app(), w.owner, id, "summary", h120 + "a", "x"), ErrorKind::Invalid,
               "O título da seção passa de 120 caracteres.");
  expect_error(review::add_section(w.app(), w.owner, id, "summary", "", std::string(8001, 'b')), ErrorKind::Invalid,
               "O texto passa de 8000 caracteres.");
  expect_error(review::add_section(w.app(), w.owner, id, "summary", "", " \r\n \n "), ErrorKind::Invalid,
               "Escreva o texto.");
  ASSERT_TRUE(review::add_section(w.app(), w.owner, id, "summary", "  Um   título \n qualquer ", "a\r\nb  "));
  auto r = w.row("SELECT heading, body FROM note_sections WHERE heading LIKE 'Um%'");
  EXPECT_EQ(r.text(0), "Um título qualquer");
  EXPECT_EQ(r.text(1), "a\nb");
  EXPECT_EQ(w.revision(id), 2);  // refusals leave the revision alone
}

TEST(Sections, EditKeepsKindPositionAndSourcesAndMarksTheOrigin) {
  World w;
  auto id = w.meeting();
  auto decision = w.section(id, "decision", "generated", R"(["s1"])", 3);
  auto manual = w.section(id, "summary", "manual", "[]", 4);
  w.clock_advance();
  ASSERT_TRUE(review::edit_section(w.app(), w.owner, id, decision, "", "mudou"));
  ASSERT_TRUE(review::edit_section(w.app(), w.owner, id, manual, "T", "mudou também"));
  auto d = w.row("SELECT kind, position, origin, source_segment_ids, body, updated_at FROM note_sections WHERE id = ?1",
                 {decision});
  EXPECT_EQ(d.text(0), "decision");
  EXPECT_EQ(d.i64(1), 3);
  EXPECT_EQ(d.text(2), "edited");
  EXPECT_EQ(d.text(3), R"(["s1"])");
  EXPECT_EQ(d.text(4), "mudou");
  EXPECT_EQ(d.text(5), "2025-03-04T12:00:01.000Z");
  EXPECT_EQ(w.row("SELECT origin FROM note_sections WHERE id = ?1", {manual}).text(0), "manual");
  expect_error(review::edit_section(w.app(), w.owner, id, manual, "", "\n"), ErrorKind::Invalid,
               "O texto não pode ficar vazio. Para tirar a seção, use Remover.");
}

TEST(Sections, ARowOfAnotherMeetingIsNotFoundAndUnchanged) {
  World w;
  auto id = w.meeting();
  auto elsewhere = w.meeting();
  auto sid = w.section(elsewhere, "summary", "manual");
  expect_error(review::edit_section(w.app(), w.owner, id, sid, "", "x"), ErrorKind::NotFound);
  expect_error(review::remove_section(w.app(), w.owner, id, sid), ErrorKind::NotFound);
  expect_error(review::regenerate(w.app(), w.app().wake, w.owner, id, sid), ErrorKind::NotFound);
  EXPECT_EQ(w.row("SELECT body FROM note_sections WHERE id = ?1", {sid}).text(0), "texto");
  EXPECT_EQ(w.revision(id), 0);
}

TEST(Regenerate, OneJobPerStateOfTheSection) {
  World w;
  auto id = w.meeting();
  auto sid = w.section(id, "summary", "manual");
  auto decision = w.section(id, "decision", "manual");
  (void)w.app().wake.wait_for(0ms);

  auto first = review::regenerate(w.app(), w.app().wake, w.owner, id, sid);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(w.app().wake.wait_for(0ms));  // the worker was woken
  auto second = review::regenerate(w.app(), w.app().wake, w.owner, id, sid);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto job = w.row("SELECT idempotency_key, payload, kind, owner_id, meeting_id, run_after FROM jobs");
  EXPECT_EQ(job.text(0), fmt::format("regenerate:{}:{}", sid, kNow));
  EXPECT_EQ(job.text(1), fmt::format(R"({{"section_id":"{}"}})", sid));
  EXPECT_EQ(job.text(2), "regenerate");
  EXPECT_EQ(job.text(3), w.owner.id);
  EXPECT_EQ(job.text(4), id);
  EXPECT_EQ(job.text(5), kNow);
  EXPECT_EQ(w.revision(id), 0);

  w.clock_advance();
  ASSERT_TRUE(review::edit_section(w.app(), w.owner, id, sid, "", "novo"));
  EXPECT_TRUE(*review::regenerate(w.app(), w.app().wake, w.owner, id, sid));
  EXPECT_EQ(w.count("SELECT count(*) FROM jobs"), 2);

  expect_error(review::regenerate(w.app(), w.app().wake, w.owner, id, decision), ErrorKind::NotFound);
  w.set_status(id, Status::Published);
  expect_error(review::regenerate(w.app(), w.app().wake, w.owner, id, sid), ErrorKind::Conflict,
               "Só dá para regenerar enquanto a nota está em revisão.");
}

TEST(Headings, FromTheTemplateOrTheDefault) {
  World w;
  auto id = w.meeting();
  auto headings = [&](std::optional<std::string> sections) {
    if (sections) w.run("UPDATE templates SET owner_id = ?1, sections = ?2 WHERE id = 't'", {w.owner.id, *sections});
    auto c = w.t->conn();
    auto m = app::meeting_for(*c, w.owner.id, id);
    auto h = review::headings_for(*c, *m);
    EXPECT_TRUE(h);
    return h ? *h : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(headings(std::nullopt), V{"Resumo"});
  // A template of another owner is no template of this meeting.
  w.run(
      "INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES ('t', ?1, 'T', 'Alheio', "
      "?2, ?2)",
      {w.other.id, kNow});
  w.run("UPDATE meetings SET template_id = 't' WHERE id = ?1", {id});
  EXPECT_EQ(headings(std::nullopt), V{"Resumo"});
  EXPECT_EQ(headings("1\n2\n\n3\n4\n5\n6\n7\n8\n9"), (V{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(headings("  Contexto   geral \r\n\nRiscos"), (V{"Contexto geral", "Riscos"}));
  EXPECT_EQ(headings(" \n \n\t"), V{"Resumo"});
}

// ---- action items ----

TEST(Actions, BodyAndDueDateChecks) {
  World w;
  auto id = w.meeting();
  std::string b500;
  for (int i = 0; i < 500; ++i) b500 += "ã";
  struct Case {
    std::string body;
    std::string due;
    std::optional<std::string> stored_body;  // nothing: refused with `error`
    std::optional<std::string> stored_due;
    std::string error;
  } cases[] = {
      {b500, "", b500, std::nullopt, ""},
      {b500 + "a", "", std::nullopt, std::nullopt, "a tarefa passa de 500 caracteres."},
      {" \n ", "", std::nullopt, std::nullopt, "Preencha a tarefa."},
      {"enviar\no deck", "2025-2-3", "enviar o deck", "2025-02-03", ""},
      {"t", "  2025-03-07 ", "t", "2025-03-07", ""},
      {"t", "   ", "t", std::nullopt, ""},
      {"t", "2025-02-30", std::nullopt, std::nullopt, "Use a data no formato AAAA-MM-DD."},
      {"t", "07/03/2025", std::nullopt, std::nullopt, "Use a data no formato AAAA-MM-DD."},
      {"t", "amanhã", std::nullopt, std::nullopt, "Use a data no formato AAAA-MM-DD."},
  };
  for (const auto& c : cases) {
    w.run("DELETE FROM action_items");
    auto r = review::add_action(w.app(), w.owner, id, {c.body, "", c.due, true});
    if (!c.stored_body) {
      expect_error(r, ErrorKind::Invalid, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    auto row = w.row("SELECT body, due_date, done_at, origin, assignee_attendee_id FROM action_items");
    EXPECT_EQ(row.text(0), *c.stored_body);
    EXPECT_EQ(row.opt_text(1), c.stored_due) << c.due;
    EXPECT_TRUE(row.is_null(2));  // a new item is stored open
    EXPECT_EQ(row.text(3), "manual");
    EXPECT_TRUE(row.is_null(4));
  }
}

TEST(Actions, AnAssigneeWhoIsNotAnAttendeeIsRefused) {
  World w;
  auto id = w.meeting();
  auto elsewhere = w.meeting();
  auto ana = w.attendee(id, "Ana");
  auto stranger = w.attendee(elsewhere, "Bia");
  for (const std::string& who : {stranger, std::string("nobody")})
    expect_error(review::add_action(w.app(), w.owner, id, {"t", who, "", false}), ErrorKind::Invalid,
                 "O responsável precisa ser alguém da reunião.");
  EXPECT_EQ(w.revision(id), 0);
  ASSERT_TRUE(review::add_action(w.app(), w.owner, id, {"t", " " + ana + " ", "", false}));
  EXPECT_EQ(w.row("SELECT assignee_attendee_id FROM action_items").text(0), ana);
  auto p = review::page(w.app(), w.owner, id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->actions.at(0).assignee_name, "Ana");
}

TEST(Actions, PositionsGrowAndReuseTheGapAtTheEnd) {
  World w;
  auto id = w.meeting();
  w.action(id, "manual", "[]", 0);
  w.action(id, "manual", "[]", 1);
  auto last = w.action(id, "manual", "[]", 2);
  ASSERT_TRUE(review::add_action(w.app(), w.owner, id, {"nova", "", "", false}));
  EXPECT_EQ(w.count("SELECT position FROM action_items WHERE body = 'nova'"), 3);
  ASSERT_TRUE(review::remove_action(w.app(), w.owner, id, last));
  ASSERT_TRUE(
      review::remove_action(w.app(), w.owner, id, w.row("SELECT id FROM action_items WHERE body = 'nova'").text(0)));
  ASSERT_TRUE(review::add_action(w.app(), w.owner, id, {"outra", "", "", false}));
  EXPECT_EQ(w.count("SELECT position FROM action_items WHERE body = 'outra'"), 2);
}

TEST(Actions, EditReplacesEveryFieldAndKeepsTheFirstDoneTime) {
  World w;
  auto id = w.meeting();
  auto ana = w.attendee(id, "Ana");
  auto generated = w.action(id, "generated", R"(["s1"])", 0, ana);
  ASSERT_TRUE(review::edit_action(w.app(), w.owner, id, generated, {"feito", ana, "2025-03-10", true}));
  w.clock_advance();
  ASSERT_TRUE(review::edit_action(w.app(), w.owner, id, generated, {"feito", "", "", true}));
  auto row = w.row(
      "SELECT origin, done_at, assignee_attendee_id, due_date, updated_at, source_segment_ids FROM "
      "action_items WHERE id = ?1",
      {generated});
  EXPECT_EQ(row.text(0), "edited");
  EXPECT_EQ(row.text(1), kNow);  // the first time it was marked done
  EXPECT_TRUE(row.is_null(2));
  EXPECT_TRUE(row.is_null(3));
  EXPECT_EQ(row.text(4), "2025-03-04T12:00:01.000Z");
  EXPECT_EQ(row.text(5), R"(["s1"])");
  ASSERT_TRUE(review::edit_action(w.app(), w.owner, id, generated, {"aberta", "", "", false}));
  EXPECT_TRUE(w.row("SELECT done_at FROM action_items WHERE id = ?1", {generated}).is_null(0));
  EXPECT_EQ(w.revision(id), 3);

  auto manual = w.action(id, "manual");
  ASSERT_TRUE(review::edit_action(w.app(), w.owner, id, manual, {"x", "", "", false}));
  EXPECT_EQ(w.row("SELECT origin FROM action_items WHERE id = ?1", {manual}).text(0), "manual");
}

TEST(Actions, TickingIsNoEditOfTheNote) {
  World w;
  auto id = w.meeting(Status::Published);
  auto aid = w.action(id, "generated", R"(["s"])");
  ASSERT_TRUE(review::toggle_action_done(w.app(), w.owner, id, aid, true));
  w.clock_advance();
  ASSERT_TRUE(review::toggle_action_done(w.app(), w.owner, id, aid, true));
  auto row = w.row("SELECT done_at, updated_at, origin FROM action_items WHERE id = ?1", {aid});
  EXPECT_EQ(row.text(0), kNow);
  EXPECT_EQ(row.text(1), "2025-03-04T12:00:01.000Z");
  EXPECT_EQ(row.text(2), "generated");
  ASSERT_TRUE(review::toggle_action_done(w.app(), w.owner, id, aid, false));
  EXPECT_TRUE(w.row("SELECT done_at FROM action_items WHERE id = ?1", {aid}).is_null(0));
  EXPECT_EQ(w.revision(id), 0);
  expect_error(review::add_action(w.app(), w.owner, id, {"t", "", "", false}), ErrorKind::Conflict,
               "A nota está publicada. Reabra para editar.");

  auto elsewhere = w.meeting();
  auto foreign = w.action(elsewhere, "manual");
  expect_error(review::toggle_action_done(w.app(), w.owner, id, foreign, true), ErrorKind::NotFound);
  expect_error(review::toggle_action_done(w.app(), w.other, elsewhere, foreign, true), ErrorKind::NotFound);
  w.set_status(elsewhere, Status::Deleting);
  expect_error(review::toggle_action_done(w.app(), w.owner, elsewhere, foreign, true), ErrorKind::NotFound);
  EXPECT_TRUE(w.row("SELECT done_at FROM action_items WHERE id = ?1", {foreign}).is_null(0));
}

TEST(Actions, AnItemOfAnotherMeetingIsNotFound) {
  World w;
  auto id = w.meeting();
  auto aid = w.action(w.meeting(), "manual");
  expect_error(review::edit_action(w.app(), w.owner, id, aid, {"x", "", "", false}), ErrorKind::NotFound);
  expect_error(review::remove_action(w.app(), w.owner, id, aid), ErrorKind::NotFound);
  EXPECT_EQ(w.row("SELECT body FROM action_items WHERE id = ?1", {aid}).text(0), "tarefa");
  EXPECT_EQ(w.revision(id), 0);
}

// ---- transcript corrections ----

TEST(Speakers, RenameALabelEverywhereAndClearWithAnEmptyName) {
  World w;
  auto id = w.meeting();
  auto c = w.chunk(id, 0);
  auto a = w.segment(id, c, 0, 0, 10, "Falante 1", "um");
  auto b = w.segment(id, c, 1, 20, 30, "Falante 1", "dois");
  auto other = w.segment(id, c, 2, 40, 50, "Falante 2", "três");
  ASSERT_TRUE(review::set_segment_speaker(w.app(), w.owner, id, b, "  Bia  "));
  EXPECT_EQ(w.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {b}).text(0), "Bia");

  auto n = review::rename_speaker(w.app(), w.owner, id, "  Falante \n 1 ", "Ana Souza");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  for (const auto& s : {a, b})
    EXPECT_EQ(w.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {s}).text(0), "Ana Souza");
  EXPECT_TRUE(w.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {other}).is_null(0));

  auto none = review::rename_speaker(w.app(), w.owner, id, "Falante 9", "X");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(w.revision(id), 3);  // a label nobody has still counts as an edit

  ASSERT_TRUE(review::set_segment_speaker(w.app(), w.owner, id, a, " "));
  EXPECT_TRUE(w.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {a}).is_null(0));
  auto c2 = w.t->conn();
  auto refs = review::segment_refs(*c2, w.t->key, w.owner.id, id);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0].speaker, "Falante 1");
  EXPECT_EQ((*refs)[0].text, "um");
  EXPECT_EQ((*refs)[1].speaker, "Ana Souza");
  EXPECT_EQ((*refs)[2].speaker, "Falante 2");
  EXPECT_EQ((*refs)[2].start_ms, 40);
}

TEST(Speakers, FieldChecks) {
  World w;
  auto id = w.meeting();
  auto seg = w.segment(id, w.chunk(id, 0), 0, 0, 10, "F", "x");
  expect_error(review::rename_speaker(w.app(), w.owner, id, " ", "A"), ErrorKind::Invalid, "Preencha o falante.");
  expect_error(review::rename_speaker(w.app(), w.owner, id, std::string(41, 'f'), "A"), ErrorKind::Invalid,
               "o falante passa de 40 caracteres.");
  expect_error(review::rename_speaker(w.app(), w.owner, id, "F", std::string(121, 'n')), ErrorKind::Invalid,
               "O nome passa de 120 caracteres.");
  expect_error(review::set_segment_speaker(w.app(), w.owner, id, seg, std::string(121, 'n')), ErrorKind::Invalid,
               "O nome passa de 120 caracteres.");
  auto elsewhere = w.meeting();
  auto foreign = w.segment(elsewhere, w.chunk(elsewhere, 0), 0, 0, 10, "F", "y");
  expect_error(review::set_segment_speaker(w.app(), w.owner, id, foreign, "A"), ErrorKind::NotFound);
  EXPECT_EQ(w.revision(id), 0);
}

// The meeting of the removal tests: three segments and rows citing them in every way.
struct Removal {
  World w;
  std::string id, s1, s2, s3;
  std::string gen_decision_only, gen_decision_two, gen_summary_three, manual_only, edited_two, gen_action_only,
      gen_action_twice, gen_invalid, manual_invalid, unrelated;

  Removal() {
    id = w.meeting();
    auto c = w.chunk(id, 0);
    s1 = w.segment(id, c, 0, 1000, 2000, "F", "um");
    s2 = w.segment(id, c, 1, 3000, 4000, "F", "dois");
    s3 = w.segment(id, c, 2, 5000, 6000, "F", "três");
    gen_decision_only = w.section(id, "decision", "generated", w.ids_json({s1}), 0);
    gen_decision_two = w.section(id, "decision", "generated", w.ids_json({s1, s2}), 1);
    gen_summary_three = w.section(id, "summary", "generated", w.ids_json({s2, s1, s3}), 2);
    manual_only = w.section(id, "summary", "manual", w.ids_json({s1}), 3);
    edited_two = w.section(id, "summary", "edited", w.ids_json({s3, s1}), 4);
    gen_invalid = w.section(id, "summary", "generated", "[\"" + s1 + "\"", 5);
    manual_invalid = w.section(id, "summary", "manual", "{\"" + s1 + "\": 1}", 6);
    unrelated = w.section(id, "summary", "generated", w.ids_json({s2}), 7);
    gen_action_only = w.action(id, "generated", w.ids_json({s1}), 0);
    gen_action_twice = w.action(id, "generated", w.ids_json({s1, s3, s1}), 1);
    w.run("UPDATE note_sections SET source_start_ms = 1, source_end_ms = 2");
    w.run("UPDATE action_items SET source_start_ms = 1, source_end_ms = 2");
    w.clock_advance();
  }
  bool exists(const char* table, const std::string& row_id) {
    return w.count(fmt::format("SELECT count(*) FROM {} WHERE id = ?1", table), {row_id}) == 1;
  }
  db::Row sources(const char* table, const std::string& row_id) {
    return w.row(
        fmt::format("SELECT source_segment_ids, source_start_ms, source_end_ms, origin, body, updated_at FROM {} "
                    "WHERE id = ?1",
                    table),
        {row_id});
  }
};

TEST(RemoveSegment, RepairsEveryCitingRowInOneTransaction) {
  Removal r;
  const std::string at = "2025-03-04T12:00:01.000Z";
  (void)r.w.app().wake.wait_for(0ms);
  auto removed = review::remove_segment(r.w.app(), r.w.app().wake, r.w.owner, r.id, r.s1);
  ASSERT_TRUE(removed) << removed.error().detail();
  EXPECT_EQ(removed->dropped, 3u);  // the generated decision, the generated action and the unreadable generated section
  EXPECT_EQ(removed->regenerating, 1u);
  EXPECT_TRUE(r.w.app().wake.wait_for(0ms));

  EXPECT_EQ(r.w.count("SELECT count(*) FROM transcript_segments WHERE id = ?1", {r.s1}), 0);
  EXPECT_FALSE(r.exists("note_sections", r.gen_decision_only));
  EXPECT_FALSE(r.exists("action_items", r.gen_action_only));
  EXPECT_FALSE(r.exists("note_sections", r.gen_invalid));

  auto two = r.sources("note_sections", r.gen_decision_two);
  EXPECT_EQ(two.text(0), r.w.ids_json({r.s2}));
  EXPECT_EQ(two.i64(1), 3000);
  EXPECT_EQ(two.i64(2), 4000);
  EXPECT_EQ(two.text(3), "generated");
  EXPECT_EQ(two.text(4), "texto");
  EXPECT_EQ(two.text(5), at);

  auto summary = r.sources("note_sections", r.gen_summary_three);
  EXPECT_EQ(summary.text(0), r.w.ids_json({r.s2, r.s3}));
  EXPECT_EQ(summary.i64(1), 3000);
  EXPECT_EQ(summary.i64(2), 6000);
  EXPECT_EQ(summary.text(4), "texto");  // kept until the worker rewrites it

  for (const auto& kept : {r.manual_only, r.manual_invalid}) {
    auto m = r.sources("note_sections", kept);
    EXPECT_EQ(m.text(0), "[]");
    EXPECT_TRUE(m.is_null(1));
    EXPECT_TRUE(m.is_null(2));
    EXPECT_EQ(m.text(3), "manual");
  }
  auto edited = r.sources("note_sections", r.edited_two);
  EXPECT_EQ(edited.text(0), r.w.ids_json({r.s3}));
  EXPECT_EQ(edited.i64(1), 5000);
  EXPECT_EQ(edited.text(3), "edited");

  auto twice = r.sources("action_items", r.gen_action_twice);
  EXPECT_EQ(twice.text(0), r.w.ids_json({r.s3}));
  EXPECT_EQ(twice.i64(1), 5000);
  EXPECT_EQ(r.sources("note_sections", r.unrelated).text(5), kNow);  // not citing: untouched

  auto job = r.w.row("SELECT idempotency_key, payload, state FROM jobs");
  EXPECT_EQ(job.text(0), fmt::format("regenerate:{}:{}", r.gen_summary_three, at));
  EXPECT_EQ(job.text(1), fmt::format(R"({{"section_id":"{}"}})", r.gen_summary_three));
  EXPECT_EQ(job.text(2), "pending");
  EXPECT_EQ(r.w.count("SELECT count(*) FROM jobs"), 1);

  auto audit = r.w.row("SELECT owner_id, meeting_id, action, detail, created_at FROM audit_events");
  EXPECT_EQ(audit.text(2), "segment.removed");
  EXPECT_EQ(audit.text(3), "dropped=3 regenerating=1");
  EXPECT_EQ(audit.text(1), r.id);
  EXPECT_EQ(r.w.revision(r.id), 1);
}

TEST(RemoveSegment, AFailureLeavesEverythingAsItWas) {
  Removal r;
  r.w.run("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no audit'); END");
  (void)r.w.app().wake.wait_for(0ms);
  auto removed = review::remove_segment(r.w.app(), r.w.app().wake, r.w.owner, r.id, r.s1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(r.w.count("SELECT count(*) FROM transcript_segments"), 3);
  EXPECT_TRUE(r.exists("note_sections", r.gen_decision_only));
  EXPECT_TRUE(r.exists("action_items", r.gen_action_only));
  EXPECT_EQ(r.sources("note_sections", r.gen_summary_three).text(0), r.w.ids_json({r.s2, r.s1, r.s3}));
  EXPECT_EQ(r.w.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(r.w.revision(r.id), 0);
  EXPECT_FALSE(r.w.app().wake.wait_for(0ms));
}

TEST(RemoveSegment, NothingCitesItAndOtherMeetingsSegmentsAreNotFound) {
  Removal r;
  auto elsewhere = r.w.meeting();
  auto foreign = r.w.segment(elsewhere, r.w.chunk(elsewhere, 0), 0, 0, 10, "F", "x");
  expect_error(review::remove_segment(r.w.app(), r.w.app().wake, r.w.owner, r.id, foreign), ErrorKind::NotFound);
  expect_error(review::remove_segment(r.w.app(), r.w.app().wake, r.w.other, r.id, r.s1), ErrorKind::NotFound);
  EXPECT_EQ(r.w.count("SELECT count(*) FROM transcript_segments"), 4);
  EXPECT_EQ(r.w.revision(r.id), 0);

  auto c = r.w.chunk(r.id, 1);
  auto lonely = r.w.segment(r.id, c, 0, 9000, 9500, "F", "ninguém cita");
  (void)r.w.app().wake.wait_for(0ms);
  auto removed = review::remove_segment(r.w.app(), r.w.app().wake, r.w.owner, r.id, lonely);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->dropped, 0u);
  EXPECT_EQ(removed->regenerating, 0u);
  EXPECT_EQ(r.w.row("SELECT detail FROM audit_events").text(0), "dropped=0 regenerating=0");
  EXPECT_EQ(r.w.revision(r.id), 1);
  EXPECT_FALSE(r.w.app().wake.wait_for(0ms));
}

// ---- the review page ----

struct PageCase {
  Session session{"owner-1", "o@example.com", "Dona", "UTC", "tok", false, std::nullopt};
  review::ReviewPage page;
  domain::time::Instant now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};

  explicit PageCase(Status status) {
    page.meeting.id = "m1";
    page.meeting.title = "Piloto <beta>";
    page.meeting.timezone = "UTC";
    page.meeting.status = status;
  }
  review::Section& section(std::string id, std::string kind = "summary") {
    auto& list = kind == "summary" ? page.summary : page.decisions;
    list.push_back(
        review::Section{id, kind, "H " + id, "corpo " + id, "generated", {}, std::nullopt, std::nullopt, kNow});
    return list.back();
  }
  void segment(std::string id, std::string label, std::optional<std::string> name = std::nullopt) {
    page.segments.push_back(review::Segment{id, 1000, 2000, label, name, "texto " + id});
  }
  void job(std::string state, std::string section_id) {
    page.jobs.push_back(jobs::JobView{"j", "regenerate", state, 1, 5, std::nullopt, kNow,
                                      jobs::Payload::parse(fmt::format(R"({{"section_id":"{}"}})", section_id))});
  }
  // The page as review::page gives it: what regenerates is read from the jobs.
  std::string html() {
    page.regenerating = review::regenerating_of(page.jobs);
    return ui::review(session, nullptr, page, now, std::nullopt, std::nullopt);
  }
};

using testsupport::has;

TEST(ReviewHtml, ProcessingShowsProgressAndRefreshesWithoutEditors) {
  PageCase c(Status::Processing);
  c.page.chunks_total = 10;
  c.page.chunks_transcribed = 3;
  c.page.meeting.status_detail = "Na fila para transcrever.";
  c.section("s1");
  auto html = c.html();
  const testsupport::Fragment fragments[] = {
      {"3 de 10 trechos transcritos. Pode sair desta página; suas notas estão salvas.", true,
       "the transcription's progress"},
      {R"(data-poll="/meetings/m1/status.json" data-status="processing")", true,
       "the page polls the status while the work goes on"},
      {"<strong>Preparando o rascunho.</strong> <span data-detail>Na fila para transcrever.</span></p>", true,
       "the status line with the worker's text"},
      {R"(<noscript><meta http-equiv="refresh" content="4"></noscript>)", true,
       "a refresh for a browser without script"},
      {"<title>Revisar: Piloto &lt;beta&gt; · Tallyroom</title>", true, "the title, escaped"},
      {"<article><h3>H s1</h3><p>corpo s1</p></article>", true, "the draft's section, to read"},
      {"section-edit", false, "no section is edited while the work goes on"},
      {"/publish", false, "nothing is published while the work goes on"},
      {"Adicionar seção", false, "no section is added while the work goes on"},
      // The transcript and the summary are on their way: no panel says there is none, each says what
      // it will hold.
      {R"(<h2 id="dec-h">Decisões</h2>)"
       R"(<p class="empty">As decisões aparecem aqui quando o resumo ficar pronto.</p>)",
       true, "the decisions' panel says what it will hold"},
      {R"(<h2 id="act-h">Próximos passos</h2>)"
       R"(<p class="empty">As tarefas aparecem aqui quando o resumo ficar pronto.</p>)",
       true, "the tasks' panel says what it will hold"},
      {R"(<h2 id="transcript-h">Transcrição</h2>)"
       R"(<p class="empty">A transcrição aparece aqui quando ficar pronta.</p>)",
       true, "the transcript's panel says what it will hold"},
      {"Nenhuma decisão encontrada", false, "no panel says there are no decisions"},
      {"Nenhuma tarefa encontrada", false, "no panel says there are no tasks"},
      {"Sem transcrição", false, "no panel says there is no transcript"},
  };
  testsupport::expect_fragments(html, fragments);
}

// What an empty summary says by status: nothing while it is on its way, and "write a section
// below" only where the form below is.
TEST(ReviewHtml, EmptySummaryTextByStatus) {
  const std::string heading = R"(<h2 id="sum-h">Resumo</h2>)";
  const struct {
    Status status;
    std::string after_heading;
  } cases[] = {
      {Status::Processing, "</section>"},
      {Status::Failed, R"(<p class="empty">Sem resumo gerado.</p></section>)"},
      {Status::Review, R"(<p class="empty">Sem resumo gerado. Escreva uma seção abaixo.</p><details class="add">)"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(PageCase(c.status).html(), heading + c.after_heading)) << c.after_heading;
}

// The worker's text already ends by saying that the notes are saved: each panel says it once.
TEST(ReviewHtml, TheNotesAreSaidSafeOnce) {
  for (Status status : {Status::Processing, Status::Failed}) {
    PageCase c(status);
    c.page.meeting.status_detail = "O resumo falhou: fora do ar. Suas notas estão salvas.";
    const std::string html = c.html();
    const bool processing = status == Status::Processing;
    EXPECT_TRUE(has(html, processing ? "</strong> <span data-detail>O resumo falhou: fora do ar.</span></p>"
                                     : "</strong> O resumo falhou: fora do ar.</p>"))
        << html;
    EXPECT_EQ(testsupport::occurrences(html, "otas estão"), 1) << html;
  }
}

TEST(ReviewHtml, FailedOffersRetryAndNotesOnly) {
  PageCase c(Status::Failed);
  auto html = c.html();
  const testsupport::Fragment fragments[] = {
      {"<strong>Algo parou no meio.</strong> A transcrição falhou.</p>", true, "the status line says what failed"},
      {R"(action="/meetings/m1/retry")", true, "the form that tries again"},
      {"Tentar de novo", true, "its button"},
      {R"(action="/meetings/m1/keep-notes")", true, "the form that goes on with the notes alone"},
      {"Seguir só com as notas", true, "its button"},
      {"http-equiv=\"refresh\"", false, "nothing refreshes a failed meeting"},
  };
  testsupport::expect_fragments(html, fragments);
  c.page.meeting.status_detail = "O resumo falhou: x";
  EXPECT_TRUE(has(c.html(), "<strong>Algo parou no meio.</strong> O resumo falhou: x</p>"));
}

TEST(ReviewHtml, APendingRegenerationShowsEverywhere) {
  PageCase c(Status::Review);
  c.section("s1");
  c.section("s2");
  c.job("pending", "s1");
  auto html = c.html();
  const testsupport::Fragment fragments[] = {
      {R"(data-status="review" data-regen="1")", true, "the page says a regeneration is under way"},
      {"Uma seção está sendo regenerada. A página atualiza sozinha.", true, "the status line says so"},
      {R"(<button class="btn primary" type="submit" aria-describedby="regen-wait">Publicar nota</button>)", true,
       "publishing points at the reason it waits"},
      {"content=\"4\"", true, "the page refreshes itself"},
      {"Regenerando esta seção…", true, "the section regenerated says so"},
      {R"(action="/meetings/m1/sections/s2/regenerate")", true, "another section may be regenerated"},
      {R"(action="/meetings/m1/sections/s1/regenerate")", false, "the section under way is not regenerated twice"},
  };
  testsupport::expect_fragments(html, fragments);

  for (const char* state : {"failed", "succeeded"}) {
    PageCase done(Status::Review);
    done.section("s1");
    done.job(state, "s1");
    auto quiet = done.html();
    EXPECT_FALSE(has(quiet, "data-regen")) << state;
    EXPECT_FALSE(has(quiet, "http-equiv=\"refresh\"")) << state;
    EXPECT_TRUE(has(quiet, R"(action="/meetings/m1/sections/s1/regenerate")")) << state;
  }
}

TEST(ReviewHtml, ReviewIsTheEditor) {
  PageCase c(Status::Review);
  c.page.meeting.folder_id = "f2";
  c.page.folders = {{"f1", "Clientes"}, {"f2", "Time"}};
  c.page.attendees = {{"a1", "Ana", std::nullopt, "manual", std::nullopt}};
  c.section("d1", "decision");
  c.page.actions.push_back(
      review::ActionItem{"t1", "enviar", "a1", "Ana", "2025-03-01", false, "manual", std::nullopt, std::nullopt, {}});
  auto html = c.html();
  const testsupport::Fragment fragments[] = {
      {"<strong>Rascunho.</strong> Nada aqui vale como nota até você publicar.", true, "the draft line"},
      {R"(<form method="post" action="/meetings/m1/sections/d1" class="stack">)", true, "a section is a form"},
      {R"(<input type="hidden" name="kind" value="decision">)", true, "a decision's section keeps its kind"},
      {R"(<option value="f2" selected>Time</option>)", true, "the meeting's folder is chosen"},
      {R"(<ul class="plain"><li class="action-edit" id="act-t1">)", true, "the action items are edited in place"},
      {"atrasada", true, "an item past its date says so"},
      {R"(<option value="a1">Ana</option>)", true, "an attendee may be chosen as the assignee"},
      {R"(<p class="danger-zone"><a href="/meetings/m1/delete">Apagar esta reunião…</a></p>)", true,
       "the way to delete the meeting"},
      {R"(name="rough_notes")", true, "the rough notes' field"},
      {R"(<input type="hidden" name="csrf" value="tok">)", true, "each form carries the CSRF token"},
  };
  testsupport::expect_fragments(html, fragments);
}

// A passage that a part's "Fonte" leads to (its first segment) links back to each part that
// cites it, in the note's order; a passage nothing leads to has no way back, nor has a page that
// is not the editor. The draft line says where the transcript is at either width.
TEST(ReviewHtml, ACitedPassageLinksBackToWhatCitesIt) {
  PageCase c(Status::Review);
  for (const char* id : {"x1", "x2", "x3"}) c.segment(id, "Falante 1");
  auto cite = [](auto& item, std::vector<std::string> ids, bool timed = true) {
    item.source_segment_ids = std::move(ids);
    if (timed) {
      item.source_start_ms = 1000;
      item.source_end_ms = 2000;
    }
  };
  cite(c.section("s1"), {"x1", "x2"});
  c.page.summary.back().heading = "Prazos <beta>";
  cite(c.section("s2"), {"x2"});
  c.page.summary.back().heading = "";
  cite(c.section("s3"), {"x3"}, false);  // no times: no "Fonte", so no way back
  cite(c.section("d1", "decision"), {"x1"});
  c.page.actions.push_back(
      review::ActionItem{"t1", "enviar", std::nullopt, std::nullopt, std::nullopt, false, "manual", 0, 500, {"x2"}});
  const std::string html = c.html();
  auto passage = [&](const std::string& id) {
    const auto start = html.find(R"(<li id="seg-)" + id + '"');
    return html.substr(start, html.find("</li>", start) - start);
  };
  EXPECT_TRUE(
      has(passage("x1"),
          R"(<p>texto x1</p><p class="cited">)"
          R"(<a href="#sec-s1"><span aria-hidden="true">↑</span> Voltar à seção “Prazos &lt;beta&gt;”</a> )"
          R"(<a href="#sec-d1"><span aria-hidden="true">↑</span> Voltar à decisão</a></p><details class="seg-fix">)"))
      << passage("x1");
  EXPECT_TRUE(has(passage("x2"),
                  R"(<p class="cited"><a href="#sec-s2"><span aria-hidden="true">↑</span> Voltar à seção</a> )"
                  R"(<a href="#act-t1"><span aria-hidden="true">↑</span> Voltar à tarefa</a></p>)"))
      << passage("x2");
  EXPECT_FALSE(has(passage("x3"), "cited")) << passage("x3");
  EXPECT_TRUE(has(html, R"(<li class="action-edit" id="act-t1">)"));
  EXPECT_TRUE(has(html,
                  R"(<span class="beside-only">Confira cada parte com a transcrição ao lado.</span>)"
                  R"(<span class="below-only">Confira cada parte com a transcrição, abaixo da nota: cada “Fonte” )"
                  R"(leva ao trecho, que tem um link de volta.</span>)"));

  PageCase failed(Status::Failed);
  failed.segment("x1", "Falante 1");
  cite(failed.section("s1"), {"x1"});
  EXPECT_FALSE(has(failed.html(), "cited"));
}

TEST(ReviewHtml, SpeakersAndSegments) {
  PageCase c(Status::Review);
  c.segment("x1", "Falante 2");
  c.segment("x2", "Falante 1", "Bia");
  c.segment("x3", "Falante 2", "Caio");
  c.page.attendees = {{"a1", "Ana & Cia", std::nullopt, "manual", std::nullopt}};
  auto html = c.html();
  EXPECT_TRUE(has(html, "Transcrição (3)</a>"));
  auto first = html.find(R"(name="label" value="Falante 1")");
  auto second = html.find(R"(name="label" value="Falante 2")");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(html.find(R"(name="label" value="Falante 2")", second + 1), std::string::npos);
  EXPECT_TRUE(has(html, "<label>Falante 1 é<input name=\"name\" value=\"Bia\""));
  EXPECT_TRUE(has(html, "<label>Falante 2 é<input name=\"name\" value=\"\""));  // its first segment has no name
  EXPECT_TRUE(has(html, R"(<option value="Ana &amp; Cia">)"));
  EXPECT_TRUE(has(
      html,
      R"(<li id="seg-x3" class="seg"><span class="seg-time">00:00:01</span> <strong class="seg-speaker">Caio</strong><p>texto x3</p>)"));
  EXPECT_TRUE(has(html, R"(action="/meetings/m1/segments/x1/delete")"));

  PageCase published(Status::Failed);
  published.segment("x1", "Falante 2");
  auto plain = published.html();
  EXPECT_FALSE(has(plain, "Corrigir falantes"));
  EXPECT_FALSE(has(plain, "seg-fix"));
}

TEST(ReviewHtml, NoTranscript) {
  for (Status status : {Status::Review, Status::Failed}) {
    auto html = PageCase(status).html();
    EXPECT_TRUE(has(html, "Transcrição (0)</a>"));
    EXPECT_TRUE(has(html, "Sem transcrição. A nota segue com o que você escreveu."));
    EXPECT_TRUE(has(html, R"(<p class="empty">Nenhuma decisão encontrada na transcrição.</p>)"));
    EXPECT_FALSE(has(html, "Corrigir falantes"));
  }
}

}  // namespace
