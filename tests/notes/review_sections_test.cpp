// The review's sections and decisions: their kinds, positions, headings and bodies, edits and
// regeneration.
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

// "Decision" and "decisão" are not refused; like the empty word, they are stored as "summary".
// Only the exact lower-case "decision" makes a decision.
TEST(Sections, KindIsDecisionOnlyForTheExactWord) {
  World w;
  auto id = w.meeting();
  // The kind doubles as the body. The empty kind needs "vazio" in its place, since a blank body
  // would be refused.
  for (const char* kind : {"Decision", "decisão", "", "decision", "summary"})
    ASSERT_TRUE(review::add_section(w.app().store(), w.owner, id, kind, "", kind[0] ? kind : "vazio"));
  auto rows =
      w.t->conn()->query("SELECT kind, position, origin, source_segment_ids FROM note_sections ORDER BY position");
  ASSERT_TRUE(rows);
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    kinds.push_back((*rows)[i].text(0));
    // The rows come back by position, so the fifth row must be at 4: the numbering starts at 0 and
    // runs on across both kinds.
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
  // Even positions are summaries and odd ones decisions, so the largest decision is at 3 and
  // `last` is the summary at 4.
  for (int i = 0; i < 5; ++i) last = w.section(id, i % 2 ? "decision" : "summary", "manual", "[]", i);
  ASSERT_TRUE(review::add_section(w.app().store(), w.owner, id, "decision", "", "nova"));
  // The new decision gets 5 and not 4, because both kinds share one numbering.
  EXPECT_EQ(w.count("SELECT position FROM note_sections WHERE body = 'nova'"), 5);
  // With 4 and 5 gone the largest position is 3, so the next section takes 4 again.
  ASSERT_TRUE(review::remove_section(w.app().store(), w.owner, id, last));
  ASSERT_TRUE(review::remove_section(w.app().store(), w.owner, id,
                                     w.row("SELECT id FROM note_sections WHERE body = 'nova'").text(0)));
  ASSERT_TRUE(review::add_section(w.app().store(), w.owner, id, "summary", "", "outra"));
  EXPECT_EQ(w.count("SELECT position FROM note_sections WHERE body = 'outra'"), 4);
}

TEST(Sections, HeadingAndBodyChecks) {
  World w;
  auto id = w.meeting();
  // 120 times "é" is 240 bytes in UTF-8, so this heading fits only when the limit counts
  // characters. One more "a" makes 121 and is refused.
  std::string h120;
  for (int i = 0; i < 120; ++i) h120 += "é";
  EXPECT_TRUE(review::add_section(w.app().store(), w.owner, id, "summary", h120, "x"));
  expect_error(review::add_section(w.app().store(), w.owner, id, "summary", h120 + "a", "x"), ErrorKind::Invalid,
               "O título da seção passa de 120 caracteres.");
  expect_error(review::add_section(w.app().store(), w.owner, id, "summary", "", std::string(8001, 'b')),
               ErrorKind::Invalid, "O texto passa de 8000 caracteres.");
  // A body of nothing but line breaks and spaces counts as empty.
  expect_error(review::add_section(w.app().store(), w.owner, id, "summary", "", " \r\n \n "), ErrorKind::Invalid,
               "Escreva o texto.");
  // The two fields are cleaned differently. In the heading each run of white space, the line break
  // included, shrinks to one space; the body keeps its line break, with CRLF turned into LF and
  // the spaces at the end cut.
  ASSERT_TRUE(review::add_section(w.app().store(), w.owner, id, "summary", "  Um   título \n qualquer ", "a\r\nb  "));
  auto r = w.row("SELECT heading, body FROM note_sections WHERE heading LIKE 'Um%'");
  EXPECT_EQ(r.text(0), "Um título qualquer");
  EXPECT_EQ(r.text(1), "a\nb");
  EXPECT_EQ(w.revision(id), 2);  // refusals leave the revision alone
}

TEST(Sections, EditKeepsKindPositionAndSourcesAndMarksTheOrigin) {
  World w;
  auto id = w.meeting();
  // Position 3 and the source "s1" are values an edit has no argument for, so they must come
  // through unchanged.
  auto decision = w.section(id, "decision", "generated", R"(["s1"])", 3);
  auto manual = w.section(id, "summary", "manual", "[]", 4);
  // The clock moves between creation and edit, so updated_at can prove that the edit wrote it.
  w.clock_advance();
  ASSERT_TRUE(review::edit_section(w.app().store(), w.owner, id, decision, "", "mudou"));
  ASSERT_TRUE(review::edit_section(w.app().store(), w.owner, id, manual, "T", "mudou também"));
  auto d = w.row("SELECT kind, position, origin, source_segment_ids, body, updated_at FROM note_sections WHERE id = ?1",
                 {decision});
  EXPECT_EQ(d.text(0), "decision");
  EXPECT_EQ(d.i64(1), 3);
  EXPECT_EQ(d.text(2), "edited");
  EXPECT_EQ(d.text(3), R"(["s1"])");
  EXPECT_EQ(d.text(4), "mudou");
  EXPECT_EQ(d.text(5), "2025-03-04T12:00:01.000Z");
  EXPECT_EQ(w.row("SELECT origin FROM note_sections WHERE id = ?1", {manual}).text(0), "manual");
  // A blank body has its own message here, other than the one add_section gives, because the user
  // may have meant to remove the section.
  expect_error(review::edit_section(w.app().store(), w.owner, id, manual, "", "\n"), ErrorKind::Invalid,
               "O texto não pode ficar vazio. Para tirar a seção, use Remover.");
}

TEST(Sections, ARowOfAnotherMeetingIsNotFoundAndUnchanged) {
  World w;
  auto id = w.meeting();
  auto elsewhere = w.meeting();
  auto sid = w.section(elsewhere, "summary", "manual");
  expect_error(review::edit_section(w.app().store(), w.owner, id, sid, "", "x"), ErrorKind::NotFound);
  expect_error(review::remove_section(w.app().store(), w.owner, id, sid), ErrorKind::NotFound);
  // Regenerating looks the section up within the given meeting too, so a foreign section is not
  // found and not queued.
  expect_error(review::regenerate(w.app().store(), w.app().wake, w.owner, id, sid), ErrorKind::NotFound);
  EXPECT_EQ(w.row("SELECT body FROM note_sections WHERE id = ?1", {sid}).text(0), "texto");
  EXPECT_EQ(w.revision(id), 0);
}

TEST(Regenerate, OneJobPerStateOfTheSection) {
  World w;
  auto id = w.meeting();
  auto sid = w.section(id, "summary", "manual");
  auto decision = w.section(id, "decision", "manual");
  (void)w.app().wake.wait_for(0ms);

  // The result holds a bool: true when a job was queued, false when the section already had one
  // for its present state. Neither is an error.
  auto first = review::regenerate(w.app().store(), w.app().wake, w.owner, id, sid);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(w.app().wake.wait_for(0ms));  // the worker was woken
  auto second = review::regenerate(w.app().store(), w.app().wake, w.owner, id, sid);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto job = w.row("SELECT idempotency_key, payload, kind, owner_id, meeting_id, run_after FROM jobs");
  // The key joins the section's id with a time, kNow here. Nothing has changed since the first
  // call, so the second call arrives at the same key and adds no row.
  EXPECT_EQ(job.text(0), fmt::format("regenerate:{}:{}", sid, kNow));
  // The doubled braces are fmt's escape for literal ones; the payload reads {"section_id":"..."}.
  EXPECT_EQ(job.text(1), fmt::format(R"({{"section_id":"{}"}})", sid));
  EXPECT_EQ(job.text(2), "regenerate");
  EXPECT_EQ(job.text(3), w.owner.id);
  EXPECT_EQ(job.text(4), id);
  EXPECT_EQ(job.text(5), kNow);
  // Asking for a regeneration does not change the note, so the revision stays where it was.
  EXPECT_EQ(w.revision(id), 0);

  w.clock_advance();
  // An edit at a later time gives the section a new state, so a second job may be queued beside
  // the first.
  ASSERT_TRUE(review::edit_section(w.app().store(), w.owner, id, sid, "", "novo"));
  EXPECT_TRUE(*review::regenerate(w.app().store(), w.app().wake, w.owner, id, sid));
  EXPECT_EQ(w.count("SELECT count(*) FROM jobs"), 2);

  // The decision exists in this meeting, but only summary sections can be regenerated, so it is
  // reported as not found.
  expect_error(review::regenerate(w.app().store(), w.app().wake, w.owner, id, decision), ErrorKind::NotFound);
  w.set_status(id, Status::Published);
  expect_error(review::regenerate(w.app().store(), w.app().wake, w.owner, id, sid), ErrorKind::Conflict,
               "Só dá para regenerar enquanto a nota está em revisão.");
}

TEST(Headings, FromTheTemplateOrTheDefault) {
  World w;
  auto id = w.meeting();
  // Passing a text first gives template 't' to w.owner and stores that text as its sections;
  // passing nothing leaves the template as it stands. The meeting is loaded afresh on each call,
  // so a changed template_id is picked up.
  auto headings = [&](std::optional<std::string> sections) {
    if (sections) w.run("UPDATE templates SET owner_id = ?1, sections = ?2 WHERE id = 't'", {w.owner.id, *sections});
    auto c = w.t->conn();
    auto m = app::meeting_for(c, w.owner.id, id);
    auto h = review::headings_for(*c, *m);
    EXPECT_TRUE(h);
    // A failed call is reported by the EXPECT above and gives an empty list here, so the test goes
    // on without dereferencing an error.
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
  // The meeting now points at 't', but that row still belongs to w.other, so the default heading
  // stays. The next call hands the template over to w.owner.
  EXPECT_EQ(headings(std::nullopt), V{"Resumo"});
  // The blank line is skipped and does not count. Of the nine headings left the first eight are
  // kept, so "9" is dropped.
  EXPECT_EQ(headings("1\n2\n\n3\n4\n5\n6\n7\n8\n9"), (V{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(headings("  Contexto   geral \r\n\nRiscos"), (V{"Contexto geral", "Riscos"}));
  // A template of blank lines yields no headings, which falls back to the default and not to an
  // empty list.
  EXPECT_EQ(headings(" \n \n\t"), V{"Resumo"});
}

}  // namespace
