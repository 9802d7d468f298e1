// The review's action items: their checks, assignees, positions, edits and ticks.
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

// The table runs through add_action one case at a time. A case without stored_body must be refused
// as Invalid with exactly its message; the others are read back from action_items. The form always
// says done is true, yet done_at must come out NULL.
TEST(Actions, BodyAndDueDateChecks) {
  World w;
  auto id = w.meeting();
  std::string b500;
  // "ã" takes two bytes in UTF-8, so b500 is 500 characters but 1000 bytes. It passes only if the
  // limit counts characters, and the extra "a" in the second case makes 501.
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
    // The table is emptied first because the SELECT below has no WHERE and must see only this
    // case's row.
    w.run("DELETE FROM action_items");
    auto r = review::add_action(w.app().store(), w.owner, id, {c.body, "", c.due, true});
    if (!c.stored_body) {
      expect_error(r, ErrorKind::Invalid, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    auto row = w.row("SELECT body, due_date, done_at, origin, assignee_attendee_id FROM action_items");
    EXPECT_EQ(row.text(0), *c.stored_body);
    // Dates are normalised before they are stored: "2025-2-3" becomes "2025-02-03", and a due date
    // of spaces counts as none and is stored as NULL.
    EXPECT_EQ(row.opt_text(1), c.stored_due) << c.due;
    EXPECT_TRUE(row.is_null(2));  // a new item is stored open
    EXPECT_EQ(row.text(3), "manual");
    EXPECT_TRUE(row.is_null(4));
  }
}

TEST(Actions, AnAssigneeWhoIsNotAnAttendeeIsRefused) {
  World w;
  auto id = w.meeting();
  // Bia is a real attendee, but of a second meeting, so her refusal shows that the id must belong
  // to this meeting. "nobody" covers an id that no attendee has.
  auto elsewhere = w.meeting();
  auto ana = w.attendee(id, "Ana");
  auto stranger = w.attendee(elsewhere, "Bia");
  for (const std::string& who : {stranger, std::string("nobody")})
    expect_error(review::add_action(w.app().store(), w.owner, id, {"t", who, "", false}), ErrorKind::Invalid,
                 "O responsável precisa ser alguém da reunião.");
  EXPECT_EQ(w.revision(id), 0);
  // The assignee id is trimmed before it is looked up, so the padded form is accepted and the bare
  // id is stored.
  ASSERT_TRUE(review::add_action(w.app().store(), w.owner, id, {"t", " " + ana + " ", "", false}));
  EXPECT_EQ(w.row("SELECT assignee_attendee_id FROM action_items").text(0), ana);
  // The row holds only the attendee's id; the page turns it into the name.
  auto p = review::page(w.app().store(), w.owner, id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->actions.at(0).assignee_name, "Ana");
}

TEST(Actions, PositionsGrowAndReuseTheGapAtTheEnd) {
  World w;
  auto id = w.meeting();
  w.action(id, "manual", "[]", 0);
  w.action(id, "manual", "[]", 1);
  auto last = w.action(id, "manual", "[]", 2);
  ASSERT_TRUE(review::add_action(w.app().store(), w.owner, id, {"nova", "", "", false}));
  // Positions 0, 1 and 2 are taken, so the new item gets the largest plus one, 3.
  EXPECT_EQ(w.count("SELECT position FROM action_items WHERE body = 'nova'"), 3);
  // Removing the items at 2 and 3 leaves 1 as the largest, so the next add gets 2 again. A counter
  // that only grew would give 4.
  ASSERT_TRUE(review::remove_action(w.app().store(), w.owner, id, last));
  ASSERT_TRUE(review::remove_action(w.app().store(), w.owner, id,
                                    w.row("SELECT id FROM action_items WHERE body = 'nova'").text(0)));
  ASSERT_TRUE(review::add_action(w.app().store(), w.owner, id, {"outra", "", "", false}));
  EXPECT_EQ(w.count("SELECT position FROM action_items WHERE body = 'outra'"), 2);
}

TEST(Actions, EditReplacesEveryFieldAndKeepsTheFirstDoneTime) {
  World w;
  auto id = w.meeting();
  auto ana = w.attendee(id, "Ana");
  // The item starts with a source, an assignee and the origin "generated", so the edits can show
  // which columns are replaced and which survive.
  auto generated = w.action(id, "generated", R"(["s1"])", 0, ana);
  ASSERT_TRUE(review::edit_action(w.app().store(), w.owner, id, generated, {"feito", ana, "2025-03-10", true}));
  // Both edits say done, but at different times. If the second one rewrote done_at, it would no
  // longer equal kNow.
  w.clock_advance();
  // An empty assignee or due date clears the column; it does not mean "leave as it was".
  ASSERT_TRUE(review::edit_action(w.app().store(), w.owner, id, generated, {"feito", "", "", true}));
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
  // Saving the form with done false reopens the item and forgets its done time.
  ASSERT_TRUE(review::edit_action(w.app().store(), w.owner, id, generated, {"aberta", "", "", false}));
  EXPECT_TRUE(w.row("SELECT done_at FROM action_items WHERE id = ?1", {generated}).is_null(0));
  EXPECT_EQ(w.revision(id), 3);

  // Only a generated item turns into "edited"; one written by hand stays "manual" after an edit.
  auto manual = w.action(id, "manual");
  ASSERT_TRUE(review::edit_action(w.app().store(), w.owner, id, manual, {"x", "", "", false}));
  EXPECT_EQ(w.row("SELECT origin FROM action_items WHERE id = ?1", {manual}).text(0), "manual");
}

TEST(Actions, TickingIsNoEditOfTheNote) {
  World w;
  // The meeting is published, which refuses edits, as the add_action call below shows, while
  // ticking still works.
  auto id = w.meeting(Status::Published);
  auto aid = w.action(id, "generated", R"(["s"])");
  ASSERT_TRUE(review::toggle_action_done(w.app().store(), w.owner, id, aid, true));
  w.clock_advance();
  // Ticking an item that is already done keeps the first done_at but still moves updated_at
  // forward.
  ASSERT_TRUE(review::toggle_action_done(w.app().store(), w.owner, id, aid, true));
  auto row = w.row("SELECT done_at, updated_at, origin FROM action_items WHERE id = ?1", {aid});
  EXPECT_EQ(row.text(0), kNow);
  EXPECT_EQ(row.text(1), "2025-03-04T12:00:01.000Z");
  EXPECT_EQ(row.text(2), "generated");
  ASSERT_TRUE(review::toggle_action_done(w.app().store(), w.owner, id, aid, false));
  EXPECT_TRUE(w.row("SELECT done_at FROM action_items WHERE id = ?1", {aid}).is_null(0));
  // Three ticks have succeeded by now and none of them raised the revision.
  EXPECT_EQ(w.revision(id), 0);
  expect_error(review::add_action(w.app().store(), w.owner, id, {"t", "", "", false}), ErrorKind::Conflict,
               "A nota está publicada. Reabra para editar.");

  // The same item is refused in three ways: through the wrong meeting, by another user, and in a
  // meeting being deleted. It must still be open afterwards.
  auto elsewhere = w.meeting();
  auto foreign = w.action(elsewhere, "manual");
  expect_error(review::toggle_action_done(w.app().store(), w.owner, id, foreign, true), ErrorKind::NotFound);
  expect_error(review::toggle_action_done(w.app().store(), w.other, elsewhere, foreign, true), ErrorKind::NotFound);
  w.set_status(elsewhere, Status::Deleting);
  expect_error(review::toggle_action_done(w.app().store(), w.owner, elsewhere, foreign, true), ErrorKind::NotFound);
  EXPECT_TRUE(w.row("SELECT done_at FROM action_items WHERE id = ?1", {foreign}).is_null(0));
}

TEST(Actions, AnItemOfAnotherMeetingIsNotFound) {
  World w;
  auto id = w.meeting();
  // Both meetings have the same owner, so owning the item is not enough: it must also belong to
  // the meeting named in the call.
  auto aid = w.action(w.meeting(), "manual");
  expect_error(review::edit_action(w.app().store(), w.owner, id, aid, {"x", "", "", false}), ErrorKind::NotFound);
  expect_error(review::remove_action(w.app().store(), w.owner, id, aid), ErrorKind::NotFound);
  EXPECT_EQ(w.row("SELECT body FROM action_items WHERE id = ?1", {aid}).text(0), "tarefa");
  EXPECT_EQ(w.revision(id), 0);
}

}  // namespace
