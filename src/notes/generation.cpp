/*
 * Turns a claimed job into note text: summarize writes the whole summary, regenerate a single
 * section. Both read the meeting and build the request under a connection, call the language model
 * with no connection held, then write in a fresh transaction. The meeting can change during the
 * call, so the write step tests its state again and drops the result if it no longer fits. A
 * meeting in the wrong state at the start ends summarize quietly but fails regenerate with a
 * permanent error.
 */
#include "notes/generation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "domain/summary.hpp"
#include "domain/time.hpp"
#include "jobs/queue.hpp"
#include "notes/review.hpp"
#include "search/search.hpp"

using base::Result;
using core::LockedConn;
using core::Meeting;
using core::MeetingStatus;

namespace jobs {

namespace {

constexpr std::string_view kAttendees = "SELECT id, name FROM attendees WHERE meeting_id = ?1 ORDER BY name";
constexpr std::string_view kRoughNotes = "SELECT rough_notes FROM notes WHERE meeting_id = ?1";
constexpr std::string_view kNoteId = "SELECT id FROM notes WHERE meeting_id = ?1";
// Deletes by origin, so rows that were not generated survive a new summary.
constexpr std::string_view kDropSections = "DELETE FROM note_sections WHERE meeting_id = ?1 AND origin = 'generated'";
constexpr std::string_view kDropActions = "DELETE FROM action_items WHERE meeting_id = ?1 AND origin = 'generated'";
// The first free position after the highest one in use: 0 when no section is left, 5 when
// positions 0 and 4 are. Gaps are not filled.
constexpr std::string_view kNextPosition =
    "SELECT coalesce(max(position), -1) + 1 FROM note_sections WHERE meeting_id = ?1";
constexpr std::string_view kInsertSection =
    "INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, heading, body, position, origin, "
    "source_segment_ids, source_start_ms, source_end_ms, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'generated', ?9, ?10, ?11, ?12)";
constexpr std::string_view kInsertAction =
    "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, due_date, origin, "
    "source_segment_ids, source_start_ms, source_end_ms, position, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'generated', ?8, ?9, ?10, ?11, ?12)";
constexpr std::string_view kNoteDraft =
    "UPDATE notes SET status = 'draft', generated_at = ?1, revision = revision + 1, updated_at = ?1 WHERE id = ?2";
// Limited to summary sections: the id of a decision finds no row, and regenerate then answers that
// the section does not exist.
constexpr std::string_view kSectionToRegenerate =
    "SELECT heading, source_segment_ids FROM note_sections WHERE id = ?1 AND meeting_id = ?2 AND kind = 'summary'";
// The status test sits inside the UPDATE, so no change of state can slip between test and write.
// Heading and position are kept. Because origin becomes 'generated', the next full summary will
// delete the section along with the other generated ones.
constexpr std::string_view kRewriteSection =
    "UPDATE note_sections SET body = ?1, source_segment_ids = ?2, source_start_ms = ?3, source_end_ms = ?4, origin = "
    "'generated', updated_at = ?5\n"
    "         WHERE id = ?6 AND meeting_id = ?7 AND EXISTS (SELECT 1 FROM meetings WHERE id = ?7 AND status = 'review')";
constexpr std::string_view kBumpRevision =
    "UPDATE notes SET revision = revision + 1, updated_at = ?1 WHERE meeting_id = ?2";

// The meeting's local calendar date: its start, else its creation, else now, in its zone.
cctz::civil_day meeting_date(const Meeting& m, domain::time::Instant now) {
  std::optional<domain::time::Instant> at;
  if (m.starts_at) at = domain::time::parse_rfc3339(*m.starts_at);
  // Reached both when there is no start and when the start does not parse.
  if (!at) at = domain::time::parse_rfc3339(m.created_at);
  const auto zone = domain::time::zone_or_utc(m.tz());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at.value_or(now));
  // The zone decides the day: a start at 01:30 UTC on 2 May falls on 1 May in a zone three hours
  // behind.
  return cctz::civil_day(cctz::convert(seconds, zone.tz()));
}

std::vector<db::Value> section_row(const std::string& note, const Meeting& m, std::string_view kind,
                                   const domain::summary::AcceptedSection& s, std::int64_t position,
                                   const std::string& now) {
  // The order must match ?1 to ?12 of kInsertSection. The origin is a literal there and takes no
  // place in this list.
  return {app::new_id(),
          note,
          m.id,
          m.owner_id,
          kind,
          s.heading,
          s.body,
          position,
          review::segment_ids_json(s.sources.segment_ids),
          s.sources.start_ms,
          s.sources.end_ms,
          now};
}

// Replaces the meeting's generated rows with the accepted summary and moves it to review, in one
// transaction, while the meeting is still processing.
Result<void> write_summary(core::Store store, const LockedConn& conn, const ClaimedJob& job,
                           const domain::summary::Accepted& accepted, const std::string& now) {
  db::Connection& c = *conn;
  auto tx = TRY(db::Transaction::begin(c));
  const auto found = TRY(processing_meeting(c, job));
  // An empty result ends the job without an error and without writing. This happens, for example,
  // when the user chose to keep only the notes while the model was working, which moved the
  // meeting to review.
  if (!found || found->status != MeetingStatus::Processing) return {};
  const Meeting& m = *found;
  const std::string note = TRY(c.query_one(kNoteId, {m.id})).text(0);

  // The deletes come before the position is read, so the new rows take over the freed places: with
  // kept rows at 0 and 1 and old generated ones at 2 to 4, the new ones start at 2.
  TRY(c.execute(kDropSections, {m.id}));
  TRY(c.execute(kDropActions, {m.id}));
  std::int64_t position = TRY(c.query_one(kNextPosition, {m.id})).i64(0);
  for (const auto& s : accepted.sections)
    TRY(c.execute(kInsertSection, section_row(note, m, "summary", s, position++, now)));
  // Goes on with the same counter, so decisions follow the summary sections: three sections from 2
  // take 2, 3 and 4, and the first decision gets 5.
  for (const auto& d : accepted.decisions)
    TRY(c.execute(kInsertSection, section_row(note, m, "decision", d, position++, now)));
  // Action items are in their own table and number their positions from 0, apart from the
  // sections.
  std::int64_t action_position = 0;
  for (const auto& a : accepted.actions) {
    std::optional<std::string> due;
    if (a.due_date) due = domain::summary::date_text(*a.due_date);
    TRY(c.execute(kInsertAction, {app::new_id(), note, m.id, m.owner_id, a.body, a.assignee_attendee_id, due,
                                  review::segment_ids_json(a.sources.segment_ids), a.sources.start_ms, a.sources.end_ms,
                                  action_position++, now}));
  }
  TRY(c.execute(kNoteDraft, {now, note}));
  TRY_VOID(app::set_status(conn, m, MeetingStatus::Review, true, std::nullopt, now));
  // Runs once the new rows are in and before the commit, so search never shows a summary that was
  // rolled back.
  TRY_VOID(search::reindex_after_write(store, conn, m.id));
  TRY_VOID(app::audit(conn, m.owner_id, m.id, "note.generated",
                      fmt::format("sections={} decisions={} actions={}", accepted.sections.size(),
                                  accepted.decisions.size(), accepted.actions.size()),
                      now));
  TRY_VOID(tx.commit());
  return {};
}

// Rewrites the section with the accepted text while the meeting is in review; the revision and
// the search row follow only when the row changed.
Result<void> write_section(core::Store store, const LockedConn& conn, const Meeting& m, const std::string& section_id,
                           const domain::summary::AcceptedSection& s, const std::string& now) {
  db::Connection& c = *conn;
  auto tx = TRY(db::Transaction::begin(c));
  const auto changed = TRY(c.execute(kRewriteSection, {s.body, review::segment_ids_json(s.sources.segment_ids),
                                                       s.sources.start_ms, s.sources.end_ms, now, section_id, m.id}));
  // The count is 0 when the section was deleted or the meeting left review during the model call.
  // The new text is then dropped and the job still ends without an error.
  if (changed == 1) {
    TRY(c.execute(kBumpRevision, {now, m.id}));
    TRY_VOID(search::reindex_after_write(store, conn, m.id));
  }
  TRY_VOID(tx.commit());
  return {};
}

}  // namespace

// The caller holds the connection. Meeting, attendees and request go into one result that owns
// them, so it can be used after the connection is given back.
Result<BuiltRequest> build_request(core::Store store, const LockedConn& conn, const Meeting& meeting,
                                   const std::optional<Focus>& focus) {
  db::Connection& c = *conn;
  BuiltRequest built;
  built.meeting = meeting;
  auto& request = built.request;

  for (const auto& row : TRY(c.query(kAttendees, {meeting.id}))) {
    // Names are kept twice: with their ids for the later accept step, which has to yield an
    // attendee id for an action, and alone in the request, which carries no ids.
    built.attendees.emplace_back(row.text(0), row.text(1));
    request.attendees.push_back(row.text(1));
  }

  request.transcript = TRY(review::segment_refs(c, store.key, meeting.owner_id, meeting.id));
  // An empty list of ids means no limit and leaves the whole transcript. Otherwise the cited
  // segments stay in transcript order: citing the second and fourth of five leaves those two. An
  // id that is no longer in the transcript matches nothing.
  if (focus && !focus->segment_ids.empty()) {
    const std::unordered_set<std::string> cited(focus->segment_ids.begin(), focus->segment_ids.end());
    std::erase_if(request.transcript, [&](const review::SegmentRef& ref) { return !cited.contains(ref.id); });
  }

  request.rough_notes = TRY(c.query_one(kRoughNotes, {meeting.id})).text(0);
  request.meeting_date = meeting_date(meeting, store.now());
  request.title = meeting.title;
  request.agenda = meeting.agenda;
  request.section_headings = TRY(review::headings_for(c, meeting));
  if (focus) request.only_heading = focus->heading;
  return built;
}

JobResult summarize(Generator generator, const ClaimedJob& job) {
  BuiltRequest built;
  {
    auto c = generator.conn();
    const auto found = TRY(processing_meeting(*c, job));
    if (!found || found->status != MeetingStatus::Processing) return {};
    built = TRY(build_request(generator, c, *found, std::nullopt));
  }
  auto draft = TRY(providers::llm::summarize(generator.llm, built.request));
  // accept gets the same transcript and attendees the request was built from, not a fresh read, so
  // the draft is judged against what the model was given.
  const auto accepted = domain::summary::accept(std::move(draft), built.request.transcript, built.attendees);
  // Read after the call, so the rows carry the time of writing rather than the time the job
  // started.
  const std::string now = generator.now_stamp();
  TRY_VOID(write_summary(generator, generator.conn(), job, accepted, now));
  return {};
}

JobResult regenerate(Generator generator, const ClaimedJob& job) {
  const std::string section_id = job.payload.text("section_id");
  BuiltRequest built;
  {
    auto c = generator.conn();
    const auto found = TRY(processing_meeting(*c, job));
    if (!found || found->status != MeetingStatus::Review)
      return std::unexpected(JobError::permanent("A nota não está mais em revisão."));
    auto section = TRY(c->query_opt(kSectionToRegenerate, {section_id, found->id}));
    if (!section) return std::unexpected(JobError::permanent("A seção não existe mais."));
    std::string heading = section->text(0);
    if (heading.empty()) heading = "Resumo";
    // The segments the section cites now become the transcript for its new text, so the model
    // works from the same part of the meeting.
    built = TRY(build_request(generator, c, *found, Focus{heading, review::parse_segment_ids(section->text(1))}));
  }
  auto draft = TRY(providers::llm::summarize(generator.llm, built.request));
  const auto accepted = domain::summary::accept(std::move(draft), built.request.transcript, built.attendees);
  // Stops before the write, so the section keeps its old text when the model gives nothing usable.
  // Decisions and actions in the answer are not used here, nor is a second section.
  if (accepted.sections.empty())
    return std::unexpected(JobError::permanent("O resumo não trouxe texto para esta seção."));
  const std::string now = generator.now_stamp();
  // `built.meeting` was read before the model call and its status may be out of date;
  // write_section uses only its id and lets the UPDATE test the current status.
  TRY_VOID(write_section(generator, generator.conn(), built.meeting, section_id, accepted.sections.front(), now));
  return {};
}

}  // namespace jobs
