// The review's transcript corrections: speakers renamed, and a segment removed with every row that
// cites it repaired.
//
// Covers src/notes/review.cpp.
#include "notes/review.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/review_world.hpp"

using base::ErrorKind;

namespace {

using namespace testsupport::review_world;

TEST(Speakers, RenameALabelEverywhereAndClearWithAnEmptyName) {
  World w;
  auto id = w.meeting();
  auto c = w.chunk(id, 0);
  auto a = w.segment(id, c, 0, 0, 10, "Falante 1", "um");
  auto b = w.segment(id, c, 1, 20, 30, "Falante 1", "dois");
  auto other = w.segment(id, c, 2, 40, 50, "Falante 2", "três");
  // This names a single segment, and the name is trimmed before it is stored.
  ASSERT_TRUE(review::set_segment_speaker(w.app().store(), w.owner, id, b, "  Bia  "));
  EXPECT_EQ(w.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {b}).text(0), "Bia");

  // The label is cleaned like a heading, so "  Falante \n 1 " matches "Falante 1". Segments are
  // matched by label and not by present name, so b is renamed too although it was already "Bia",
  // which makes 2.
  auto n = review::rename_speaker(w.app().store(), w.owner, id, "  Falante \n 1 ", "Ana Souza");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  for (const auto& s : {a, b})
    EXPECT_EQ(w.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {s}).text(0), "Ana Souza");
  EXPECT_TRUE(w.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {other}).is_null(0));

  // A label that no segment carries is a success with a count of 0, not NotFound.
  auto none = review::rename_speaker(w.app().store(), w.owner, id, "Falante 9", "X");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(w.revision(id), 3);  // a label nobody has still counts as an edit

  // A blank name is stored as NULL, which takes the correction away again.
  ASSERT_TRUE(review::set_segment_speaker(w.app().store(), w.owner, id, a, " "));
  EXPECT_TRUE(w.row("SELECT speaker_name FROM transcript_segments WHERE id = ?1", {a}).is_null(0));
  auto c2 = w.t->conn();
  // The refs give the corrected name where there is one and the label otherwise. So a is back to
  // "Falante 1", b reads "Ana Souza", and the third, never renamed, keeps "Falante 2".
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
  expect_error(review::rename_speaker(w.app().store(), w.owner, id, " ", "A"), ErrorKind::Invalid,
               "Preencha o falante.");
  // The label and the name have different limits: 41 characters are too many for a label, while a
  // name may have up to 120.
  expect_error(review::rename_speaker(w.app().store(), w.owner, id, std::string(41, 'f'), "A"), ErrorKind::Invalid,
               "o falante passa de 40 caracteres.");
  expect_error(review::rename_speaker(w.app().store(), w.owner, id, "F", std::string(121, 'n')), ErrorKind::Invalid,
               "O nome passa de 120 caracteres.");
  expect_error(review::set_segment_speaker(w.app().store(), w.owner, id, seg, std::string(121, 'n')),
               ErrorKind::Invalid, "O nome passa de 120 caracteres.");
  auto elsewhere = w.meeting();
  // The foreign segment has the same owner and the same label "F", so only its meeting can be the
  // reason for the refusal.
  auto foreign = w.segment(elsewhere, w.chunk(elsewhere, 0), 0, 0, 10, "F", "y");
  expect_error(review::set_segment_speaker(w.app().store(), w.owner, id, foreign, "A"), ErrorKind::NotFound);
  // None of the refused calls above raised the revision.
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
    // The sections and actions below differ in origin and in what they cite. Taking s1 away leaves
    // some with no source and others with one or two, and that together with the origin decides
    // whether a row is dropped, kept or regenerated.
    gen_decision_only = w.section(id, "decision", "generated", w.ids_json({s1}), 0);
    gen_decision_two = w.section(id, "decision", "generated", w.ids_json({s1, s2}), 1);
    // The ids are deliberately not in time order, with s1 in the middle, so the test can see that
    // the remaining ones keep their order.
    gen_summary_three = w.section(id, "summary", "generated", w.ids_json({s2, s1, s3}), 2);
    manual_only = w.section(id, "summary", "manual", w.ids_json({s1}), 3);
    edited_two = w.section(id, "summary", "edited", w.ids_json({s3, s1}), 4);
    // The closing bracket is missing, so this list cannot be parsed although it contains the id of
    // s1. The next row is valid JSON but an object, which is no list of ids either.
    gen_invalid = w.section(id, "summary", "generated", "[\"" + s1 + "\"", 5);
    manual_invalid = w.section(id, "summary", "manual", "{\"" + s1 + "\": 1}", 6);
    unrelated = w.section(id, "summary", "generated", w.ids_json({s2}), 7);
    gen_action_only = w.action(id, "generated", w.ids_json({s1}), 0);
    // s1 is cited twice here; both mentions must go.
    gen_action_twice = w.action(id, "generated", w.ids_json({s1, s3, s1}), 1);
    // Every row gets the range 1 to 2, which matches no segment, so a range worked out anew is
    // easy to tell from one left alone.
    w.run("UPDATE note_sections SET source_start_ms = 1, source_end_ms = 2");
    w.run("UPDATE action_items SET source_start_ms = 1, source_end_ms = 2");
    // The clock moves after the rows are written, so updated_at later tells a repaired row from an
    // untouched one.
    w.clock_advance();
  }
  bool exists(const char* table, const std::string& row_id) {
    // A table name cannot be a bound parameter, so it is formatted into the SQL, while the id is
    // bound. The callers pass fixed table names.
    return w.count(fmt::format("SELECT count(*) FROM {} WHERE id = ?1", table), {row_id}) == 1;
  }
  db::Row sources(const char* table, const std::string& row_id) {
    // Callers read the columns by index: 0 source ids, 1 start, 2 end, 3 origin, 4 body, 5
    // updated_at. Keep this order when adding a column.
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
  auto removed = review::remove_segment(r.w.app().store(), r.w.app().wake, r.w.owner, r.id, r.s1);
  ASSERT_TRUE(removed) << removed.error().detail();
  EXPECT_EQ(removed->dropped, 3u);  // the generated decision, the generated action and the unreadable generated section
  // Only gen_summary_three is rewritten: it is a generated summary that still has sources. The
  // generated decision with a source left is repaired but gets no job.
  EXPECT_EQ(removed->regenerating, 1u);
  EXPECT_TRUE(r.w.app().wake.wait_for(0ms));

  EXPECT_EQ(r.w.count("SELECT count(*) FROM transcript_segments WHERE id = ?1", {r.s1}), 0);
  EXPECT_FALSE(r.exists("note_sections", r.gen_decision_only));
  EXPECT_FALSE(r.exists("action_items", r.gen_action_only));
  EXPECT_FALSE(r.exists("note_sections", r.gen_invalid));

  // With s1 gone the decision cites only s2, so its range becomes that of s2, 3000 to 4000. Origin
  // and body stay, but updated_at moves.
  auto two = r.sources("note_sections", r.gen_decision_two);
  EXPECT_EQ(two.text(0), r.w.ids_json({r.s2}));
  EXPECT_EQ(two.i64(1), 3000);
  EXPECT_EQ(two.i64(2), 4000);
  EXPECT_EQ(two.text(3), "generated");
  EXPECT_EQ(two.text(4), "texto");
  EXPECT_EQ(two.text(5), at);

  auto summary = r.sources("note_sections", r.gen_summary_three);
  // The order s2, s3 is kept, and the range runs from the start of s2 at 3000 to the end of s3 at
  // 6000.
  EXPECT_EQ(summary.text(0), r.w.ids_json({r.s2, r.s3}));
  EXPECT_EQ(summary.i64(1), 3000);
  EXPECT_EQ(summary.i64(2), 6000);
  EXPECT_EQ(summary.text(4), "texto");  // kept until the worker rewrites it

  // Rows written by hand are never dropped for losing their sources. They end with "[]" and no
  // range, even when the old list could not be read.
  for (const auto& kept : {r.manual_only, r.manual_invalid}) {
    auto m = r.sources("note_sections", kept);
    EXPECT_EQ(m.text(0), "[]");
    EXPECT_TRUE(m.is_null(1));
    EXPECT_TRUE(m.is_null(2));
    EXPECT_EQ(m.text(3), "manual");
  }
  auto edited = r.sources("note_sections", r.edited_two);
  // An edited section is kept like a manual one, and although it is a summary it gets no job: its
  // text is the user's own.
  EXPECT_EQ(edited.text(0), r.w.ids_json({r.s3}));
  EXPECT_EQ(edited.i64(1), 5000);
  EXPECT_EQ(edited.text(3), "edited");

  auto twice = r.sources("action_items", r.gen_action_twice);
  EXPECT_EQ(twice.text(0), r.w.ids_json({r.s3}));
  EXPECT_EQ(twice.i64(1), 5000);
  EXPECT_EQ(r.sources("note_sections", r.unrelated).text(5), kNow);  // not citing: untouched

  auto job = r.w.row("SELECT idempotency_key, payload, state FROM jobs");
  // The time in the key is the moment of the removal, which is also the section's new updated_at.
  EXPECT_EQ(job.text(0), fmt::format("regenerate:{}:{}", r.gen_summary_three, at));
  EXPECT_EQ(job.text(1), fmt::format(R"({{"section_id":"{}"}})", r.gen_summary_three));
  EXPECT_EQ(job.text(2), "pending");
  EXPECT_EQ(r.w.count("SELECT count(*) FROM jobs"), 1);

  auto audit = r.w.row("SELECT owner_id, meeting_id, action, detail, created_at FROM audit_events");
  EXPECT_EQ(audit.text(2), "segment.removed");
  // The audit detail holds the same two counts that the call returns.
  EXPECT_EQ(audit.text(3), "dropped=3 regenerating=1");
  EXPECT_EQ(audit.text(1), r.id);
  // However many rows were repaired, the removal counts as one edit.
  EXPECT_EQ(r.w.revision(r.id), 1);
}

TEST(RemoveSegment, AFailureLeavesEverythingAsItWas) {
  Removal r;
  // The trigger makes the audit insert fail, so the call fails as a whole. The checks below look
  // for traces of the deleted segment, the repaired rows, the job and the revision, and must find
  // none.
  r.w.run("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no audit'); END");
  (void)r.w.app().wake.wait_for(0ms);
  auto removed = review::remove_segment(r.w.app().store(), r.w.app().wake, r.w.owner, r.id, r.s1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(r.w.count("SELECT count(*) FROM transcript_segments"), 3);
  EXPECT_TRUE(r.exists("note_sections", r.gen_decision_only));
  EXPECT_TRUE(r.exists("action_items", r.gen_action_only));
  // The summary still cites s1, in its old place between the other two.
  EXPECT_EQ(r.sources("note_sections", r.gen_summary_three).text(0), r.w.ids_json({r.s2, r.s1, r.s3}));
  EXPECT_EQ(r.w.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(r.w.revision(r.id), 0);
  // The worker must not be woken for a job that was rolled back.
  EXPECT_FALSE(r.w.app().wake.wait_for(0ms));
}

TEST(RemoveSegment, NothingCitesItAndOtherMeetingsSegmentsAreNotFound) {
  Removal r;
  auto elsewhere = r.w.meeting();
  auto foreign = r.w.segment(elsewhere, r.w.chunk(elsewhere, 0), 0, 0, 10, "F", "x");
  expect_error(review::remove_segment(r.w.app().store(), r.w.app().wake, r.w.owner, r.id, foreign),
               ErrorKind::NotFound);
  expect_error(review::remove_segment(r.w.app().store(), r.w.app().wake, r.w.other, r.id, r.s1), ErrorKind::NotFound);
  // The three segments of Removal and the foreign one are still there.
  EXPECT_EQ(r.w.count("SELECT count(*) FROM transcript_segments"), 4);
  EXPECT_EQ(r.w.revision(r.id), 0);

  auto c = r.w.chunk(r.id, 1);
  // This segment is in the right meeting but no row cites it, so the removal succeeds with nothing
  // to repair.
  auto lonely = r.w.segment(r.id, c, 0, 9000, 9500, "F", "ninguém cita");
  (void)r.w.app().wake.wait_for(0ms);
  auto removed = review::remove_segment(r.w.app().store(), r.w.app().wake, r.w.owner, r.id, lonely);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->dropped, 0u);
  EXPECT_EQ(removed->regenerating, 0u);
  // The audit event is written even when both counts are 0, and the revision still goes up by one.
  EXPECT_EQ(r.w.row("SELECT detail FROM audit_events").text(0), "dropped=0 regenerating=0");
  EXPECT_EQ(r.w.revision(r.id), 1);
  // No job was queued, so the worker is left asleep.
  EXPECT_FALSE(r.w.app().wake.wait_for(0ms));
}

}  // namespace
