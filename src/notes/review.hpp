// The review of a meeting's notes: the snapshot every meeting page is drawn from, and every edit
// of a note in review (sections, decisions, action items, speakers and transcript segments).
//
// Operations that take the Store read the clock and check their fields first, then take the
// connection lock for their one unit of work (one transaction for the edits of the note); the
// caller must not hold it. Functions that take a connection require its lock to be held.
//
// Edits of the note run only while the meeting is in review; each bumps the note's revision and
// refreshes the meeting's search row in the same transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "core/store.hpp"
#include "domain/summary.hpp"
#include "jobs/queue.hpp"
#include "recording/capture.hpp"
#include "store/db.hpp"

namespace core {
class Notifier;  // core/notifier.hpp
}  // namespace core

namespace review {

// The most characters of a section's (or a decision's) heading and body.
inline constexpr std::size_t kSectionHeadingChars = 120;
inline constexpr std::size_t kSectionBodyChars = 8000;

// One entry of the folder or template lists.
struct Choice {
  std::string id;
  std::string name;
};

struct Attendee {
  std::string id;
  std::string name;
  std::optional<std::string> email;
  std::string source;  // "calendar" or "manual"
  std::optional<std::string> consent_confirmed_at;
};

// A summary section or a decision.
struct Section {
  std::string id;
  std::string kind;     // "summary" or "decision"
  std::string heading;  // may be empty
  std::string body;
  std::string origin;  // "generated", "edited" or "manual"
  std::vector<std::string> source_segment_ids;
  std::optional<std::int64_t> source_start_ms;
  std::optional<std::int64_t> source_end_ms;
  std::string updated_at;
};

struct ActionItem {
  std::string id;
  std::string body;
  std::optional<std::string> assignee_attendee_id;
  std::optional<std::string> assignee_name;
  std::optional<std::string> due_date;  // "YYYY-MM-DD"
  bool done = false;
  std::string origin;
  std::optional<std::int64_t> source_start_ms;
  std::optional<std::int64_t> source_end_ms;
  std::vector<std::string> source_segment_ids;
};

// One transcript segment with its text opened.
struct Segment {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string speaker_label;
  std::optional<std::string> speaker_name;
  std::string text;
};

// The transcript as the summary request sees it.
using SegmentRef = domain::summary::SegmentRef;

// The regenerate jobs in flight (neither failed nor succeeded) of a meeting.
struct Regenerating {
  bool any = false;
  std::vector<std::string> sections;  // the ids of the sections they rewrite

  bool has(std::string_view section_id) const;
};

// What the meeting's jobs regenerate.
Regenerating regenerating_of(std::span<const jobs::JobView> jobs);

// Everything one view of a meeting shows, loaded under one hold of the lock.
struct ReviewPage {
  core::Meeting meeting;
  std::string rough_notes;
  std::string note_status;  // "empty", "draft" or "published"
  std::int64_t revision = 0;
  std::optional<std::string> published_at;
  std::int64_t chunks_total = 0;
  std::int64_t chunks_transcribed = 0;
  std::int64_t chunks_failed = 0;
  std::int64_t audio_kept = 0;
  std::vector<Choice> folders;    // unarchived, by name
  std::vector<Choice> templates;  // by name
  std::optional<std::string> folder_name;
  std::optional<std::string> template_name;
  std::vector<Attendee> attendees;
  std::optional<capture::CaptureView> capture;  // the newest capture; none when never recorded
  std::vector<Section> summary;
  std::vector<Section> decisions;
  std::vector<ActionItem> actions;
  std::vector<Segment> segments;
  std::vector<jobs::JobView> jobs;  // oldest first
  Regenerating regenerating;        // read from `jobs`
};

// The meeting of the session's owner with everything shown about it. NotFound for a meeting of
// another owner, a missing one, one being deleted, or one without its note; Internal when a
// segment does not open.
base::Result<ReviewPage> page(core::Store store, const core::Session& session, std::string_view meeting_id);

// The meeting's transcript, opened, by start, chunk sequence and index. One segment that does
// not open fails the whole call.
base::Result<std::vector<Segment>> segments(db::Connection& c, const crypto::Key& key, std::string_view owner_id,
                                            std::string_view meeting_id);

// The meeting's attendees by creation, then name. The caller has checked the owner.
base::Result<std::vector<Attendee>> attendees(db::Connection& c, std::string_view meeting_id);

// The meeting's sections of one kind ("summary" or "decision") by position.
base::Result<std::vector<Section>> sections_of(db::Connection& c, std::string_view meeting_id, std::string_view kind);

// The meeting's action items with their assignee's name, by position, then last change.
base::Result<std::vector<ActionItem>> actions_of(db::Connection& c, std::string_view meeting_id);

enum class ChoiceList { Folders, Templates };

// The owner's unarchived folders, or all the owner's templates, by name.
base::Result<std::vector<Choice>> choices(db::Connection& c, std::string_view owner_id, ChoiceList list);

// The owner's folders that are not archived and templates, each by name: the new-note form's
// choices and the home's chips.
struct Choices {
  std::vector<Choice> folders;
  std::vector<Choice> templates;
};

// The owner's Choices, both read from one snapshot. Kept (kept::Memory) while the owner's rows do
// not change; a list that cannot be read shows as empty, and is not kept. `on`, when given, gains
// what the answer holds by (nothing holds by a list that could not be read).
std::shared_ptr<const Choices> owner_choices(core::Store store, std::string_view owner_id, kept::Basis* on = nullptr);

// The name of the first choice whose id equals `id`.
std::optional<std::string> choice_name(std::span<const Choice> list, std::string_view id);

// The id of the meeting's note; NotFound without one.
base::Result<std::string> note_id(db::Connection& c, std::string_view meeting_id);

// A stored list of source segment ids: exactly a JSON array of strings (white space around it
// allowed); anything else reads as an empty list.
std::vector<std::string> parse_segment_ids(std::string_view stored);

// The ids as a compact JSON array of strings ("[]" when empty).
std::string segment_ids_json(std::span<const std::string> ids);

// ---- Sections, decisions and regeneration requests ----

// Adds a manual section ("decision" exactly gives a decision, anything else a summary section)
// after every other row of the note. A refused heading or body names its field ("heading",
// "body"), as in edit_section.
base::Result<void> add_section(core::Store store, const core::Session& session, std::string_view meeting_id,
                               std::string_view kind, std::string_view heading, std::string_view body);

// Replaces heading and body; a generated row becomes "edited".
base::Result<void> edit_section(core::Store store, const core::Session& session, std::string_view meeting_id,
                                std::string_view section_id, std::string_view heading, std::string_view body);

base::Result<void> remove_section(core::Store store, const core::Session& session, std::string_view meeting_id,
                                  std::string_view section_id);

// Queues the rewrite of a summary section from its sources and wakes the worker. True when a job
// was queued, false when one for the section's current state exists already.
base::Result<bool> regenerate(core::Store store, core::Notifier& wake, const core::Session& session,
                              std::string_view meeting_id, std::string_view section_id);

// The section headings the meeting's template asks for (at most 8), or ["Resumo"].
base::Result<std::vector<std::string>> headings_for(db::Connection& c, const core::Meeting& meeting);

// ---- Action items ----

// The action form as posted.
struct ActionForm {
  std::string body;
  std::string assignee_id;
  std::string due;
  bool done = false;
};

// The assignee to store for the posted text: none when blank, else an attendee of the meeting;
// Invalid "O responsável precisa ser alguém da reunião." (naming "assignee_id") otherwise.
base::Result<std::optional<std::string>> check_assignee(db::Connection& c, std::string_view meeting_id,
                                                        std::string_view posted);

// The first field of an action form that its checks refuse ("body", "due"); empty when both pass.
std::string_view action_field_in_error(const ActionForm& form);

// Adds an open manual item after the others (the form's `done` is not used).
base::Result<void> add_action(core::Store store, const core::Session& session, std::string_view meeting_id,
                              const ActionForm& form);

// Replaces body, assignee, due date and done state; a generated item becomes "edited".
base::Result<void> edit_action(core::Store store, const core::Session& session, std::string_view meeting_id,
                               std::string_view action_id, const ActionForm& form);

base::Result<void> remove_action(core::Store store, const core::Session& session, std::string_view meeting_id,
                                 std::string_view action_id);

// Marks the item done (keeping the first time) or open, in any status; no edit of the note.
base::Result<void> toggle_action_done(core::Store store, const core::Session& session, std::string_view meeting_id,
                                      std::string_view action_id, bool done);

// ---- Transcript corrections ----

// Names every segment of the voice `label` (an empty name clears it); the number changed.
base::Result<std::uint64_t> rename_speaker(core::Store store, const core::Session& session, std::string_view meeting_id,
                                           std::string_view label, std::string_view name);

// Names the speaker of one segment (an empty name clears it).
base::Result<void> set_segment_speaker(core::Store store, const core::Session& session, std::string_view meeting_id,
                                       std::string_view segment_id, std::string_view name);

struct Removed {
  std::uint64_t dropped = 0;       // generated rows deleted because they lost every source
  std::uint64_t regenerating = 0;  // generated summary sections queued to be written again
};

// Deletes a segment and, in the same transaction, repairs every section, decision and action
// item that cited it; wakes the worker when a section was queued.
base::Result<Removed> remove_segment(core::Store store, core::Notifier& wake, const core::Session& session,
                                     std::string_view meeting_id, std::string_view segment_id);

// The transcript in its order, each segment with its shown speaker.
base::Result<std::vector<SegmentRef>> segment_refs(db::Connection& c, const crypto::Key& key, std::string_view owner_id,
                                                   std::string_view meeting_id);

}  // namespace review
