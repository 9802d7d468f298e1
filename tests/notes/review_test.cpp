// The review of a meeting's notes: the snapshot the page is drawn from, and the guard every edit
// passes (the edits themselves: review_sections_test.cpp, review_actions_test.cpp,
// review_transcript_test.cpp; the page: ui/review_page_test.cpp).
//
// Covers src/notes/review.cpp.
#include "notes/review.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/review_world.hpp"

using base::ErrorKind;

namespace {

using namespace testsupport::review_world;

TEST(ReviewPage, AMeetingNeverRecordedHasNothingOfARecording) {
  World w;
  auto id = w.meeting(Status::Draft);
  auto p = review::page(w.app().store(), w.owner, id);
  ASSERT_TRUE(p) << p.error().detail();
  EXPECT_EQ(p->meeting.id, id);
  EXPECT_EQ(p->note_status, "draft");
  EXPECT_EQ(p->revision, 0);
  // The four counts are summed so that one check covers them; each must be 0 in a meeting without
  // a recording.
  EXPECT_EQ(p->chunks_total + p->chunks_transcribed + p->chunks_failed + p->audio_kept, 0);
  EXPECT_TRUE(p->segments.empty());
  EXPECT_TRUE(p->jobs.empty());
  EXPECT_FALSE(p->capture);
}

TEST(ReviewPage, OnlyTheOwnersLiveMeetingWithItsNote) {
  World w;
  auto id = w.meeting();
  // Another user's meeting is answered just like an id that does not exist.
  expect_error(review::page(w.app().store(), w.other, id), ErrorKind::NotFound);
  expect_error(review::page(w.app().store(), w.owner, "nope"), ErrorKind::NotFound);
  w.set_status(id, Status::Deleting);
  expect_error(review::page(w.app().store(), w.owner, id), ErrorKind::NotFound);
  auto bare = w.meeting();
  // The meeting itself is still live here; the missing notes row alone is enough for NotFound.
  w.run("DELETE FROM notes WHERE meeting_id = ?1", {bare});
  expect_error(review::page(w.app().store(), w.owner, bare), ErrorKind::NotFound);
}

TEST(ReviewPage, FoldersTemplatesAndTheirNames) {
  World w;
  auto id = w.meeting();
  // Four folders: one archived, two live ones inserted as B before A, and one of another owner.
  // The page must list only A and B, in order of name.
  w.run(
      "INSERT INTO folders (id, owner_id, name, created_at, archived_at) VALUES ('f-old', ?1, 'Antiga', ?2, ?2), "
      "('f-b', ?1, 'B', ?2, NULL), ('f-a', ?1, 'A', ?2, NULL), ('f-x', 'owner-2', 'Alheia', ?2, NULL)",
      {w.owner.id, kNow});
  w.run(
      "INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES ('t1', ?1, 'Z', 'x', ?2, "
      "?2), ('t2', ?1, 'M', 'y', ?2, ?2)",
      {w.owner.id, kNow});
  w.run("UPDATE meetings SET folder_id = 'f-old', template_id = 't1' WHERE id = ?1", {id});
  auto p = review::page(w.app().store(), w.owner, id);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->folders.size(), 2u);
  EXPECT_EQ(p->folders[0].name, "A");
  EXPECT_EQ(p->folders[1].name, "B");
  // The folder's name is missing although the meeting keeps its folder_id, so a caller must be
  // ready for an id without a name.
  EXPECT_FALSE(p->folder_name);  // its folder is archived
  EXPECT_EQ(p->meeting.folder_id, "f-old");
  ASSERT_EQ(p->templates.size(), 2u);
  // Templates are sorted by name as well: "M" comes first although "Z" was inserted before it.
  EXPECT_EQ(p->templates[0].name, "M");
  EXPECT_EQ(p->template_name, "Z");
}

TEST(ReviewPage, OrdersOfAttendeesSegmentsSectionsAndActions) {
  World w;
  auto id = w.meeting();
  // Zeca was added an hour before the others, so he comes first although his name sorts last. Bia
  // and Ana share one instant, so the name decides between them.
  w.attendee(id, "Zeca", "2025-03-04T11:00:00.000Z");
  w.attendee(id, "Bia");
  w.attendee(id, "Ana");
  auto gone = w.attendee(id, "Saiu");

  // Chunk 1 is created before chunk 0, so the order of insertion cannot pass for the right order.
  auto c1 = w.chunk(id, 1);
  auto c0 = w.chunk(id, 0);
  // Three segments start at 1000 and are told apart by chunk number, then by index within the
  // chunk. "primeiro" starts at 0 and so leads the list, although it lies in the later chunk.
  w.segment(id, c1, 0, 1000, 2000, "Falante 2", "de c1");
  w.segment(id, c0, 1, 1000, 2000, "Falante 1", "de c0 idx1");
  w.segment(id, c0, 0, 1000, 2000, "Falante 1", "de c0 idx0");
  w.segment(id, c1, 1, 0, 500, "Falante 2", "primeiro");
  // c0 is transcribed and keeps its audio; c1 has an error and its audio is deleted. That gives 2
  // chunks in total and 1 each for transcribed, failed and audio kept.
  w.run("UPDATE audio_chunks SET transcribed_at = ?1 WHERE id = ?2", {kNow, c0});
  w.run("UPDATE audio_chunks SET last_error = 'x', audio_deleted_at = ?1 WHERE id = ?2", {kNow, c1});

  // "nonsense" is no JSON array. The page must still open and show this section with no sources.
  w.section(id, "summary", "manual", "nonsense", 3, "Segunda");
  w.section(id, "decision", "manual", "[]", 1);
  w.section(id, "summary", "manual", "[]", 0, "Primeira");
  w.run("UPDATE note_sections SET source_start_ms = 5, source_end_ms = 9 WHERE heading = 'Segunda'");
  // This item goes in first but at position 2, so it must come out second. Its assignee is deleted
  // below, and the item must outlive the attendee.
  auto late = w.action(id, "manual", "[]", 2, gone);
  w.action(id, "manual", R"(["a","b"])", 1);
  w.run("DELETE FROM attendees WHERE id = ?1", {gone});

  auto p = review::page(w.app().store(), w.owner, id);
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
  // Decisions go into a list of their own, so the one at position 1 does not stand between the two
  // summaries.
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
  // The text put in here is a valid ciphertext, but of the other segment. What opens in one row
  // must not open in another, and the page then fails as Internal instead of leaving the segment
  // out.
  w.run(
      "UPDATE transcript_segments SET text_cipher = (SELECT text_cipher FROM transcript_segments WHERE id <> ?1) "
      "WHERE id = ?1",
      {bad});
  expect_error(review::page(w.app().store(), w.owner, id), ErrorKind::Internal);
}

// Reading is all or nothing: ["a", 1] gives no ids at all, not just "a". White space around the
// array is accepted, other text after it is not, and input that cannot be read gives an empty list
// instead of an error.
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
  // Writing gives compact JSON without spaces, and an empty list is written as "[]".
  EXPECT_EQ(review::segment_ids_json(ids), R"(["a","b"])");
  EXPECT_EQ(review::segment_ids_json({}), "[]");
}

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
    // Each status gets a fresh World, so the revision and the segment count below start from known
    // values.
    World w;
    auto id = w.meeting(c.status);
    // The section, the action and the segment really exist in this meeting, so the refusals below
    // come from its status and not from a missing row.
    auto sid = w.section(id, "summary", "generated");
    auto aid = w.action(id, "manual");
    auto seg = w.segment(id, w.chunk(id, 0), 0, 0, 10, "Falante 1", "oi");
    const std::string label = std::string(c.status.word());
    review::ActionForm form{"tarefa", "", "", false};
    // The nine edits that follow must give the same Conflict text for a status; the message
    // depends on the status, not on the kind of edit.
    expect_error(review::add_section(w.app().store(), w.owner, id, "summary", "", "x"), ErrorKind::Conflict, c.text);
    expect_error(review::edit_section(w.app().store(), w.owner, id, sid, "", "x"), ErrorKind::Conflict, c.text);
    expect_error(review::remove_section(w.app().store(), w.owner, id, sid), ErrorKind::Conflict, c.text);
    expect_error(review::add_action(w.app().store(), w.owner, id, form), ErrorKind::Conflict, c.text);
    expect_error(review::edit_action(w.app().store(), w.owner, id, aid, form), ErrorKind::Conflict, c.text);
    expect_error(review::remove_action(w.app().store(), w.owner, id, aid), ErrorKind::Conflict, c.text);
    expect_error(review::rename_speaker(w.app().store(), w.owner, id, "Falante 1", "Ana"), ErrorKind::Conflict, c.text);
    expect_error(review::set_segment_speaker(w.app().store(), w.owner, id, seg, "Ana"), ErrorKind::Conflict, c.text);
    expect_error(review::remove_segment(w.app().store(), w.app().wake, w.owner, id, seg), ErrorKind::Conflict, c.text);
    EXPECT_EQ(w.revision(id), 0) << label;
    // The refused remove_segment must not have deleted the meeting's only segment.
    EXPECT_EQ(w.count("SELECT count(*) FROM transcript_segments"), 1) << label;
    // Ticking done is no edit of the note.
    EXPECT_TRUE(review::toggle_action_done(w.app().store(), w.owner, id, aid, true)) << label;
  }
}

TEST(ReviewGuard, FieldChecksComeBeforeTheMeetingIsLoaded) {
  World w;
  auto id = w.meeting(Status::Published);
  // A published meeting would answer Conflict. Getting Invalid shows that the fields are checked
  // first.
  expect_error(review::add_section(w.app().store(), w.owner, id, "summary", std::string(121, 'h'), "x"),
               ErrorKind::Invalid, "O título da seção passa de 120 caracteres.");
  expect_error(review::add_action(w.app().store(), w.owner, id, {"", "", "2025-02-30", false}), ErrorKind::Invalid,
               "Preencha a tarefa.");  // a bad body hides a bad due date
  // The fields are fine here and the meeting is published, yet another user gets NotFound and not
  // Conflict: ownership is settled before the status is looked at.
  expect_error(review::add_section(w.app().store(), w.other, id, "summary", "", "x"), ErrorKind::NotFound);
}

}  // namespace
