// Meetings outside recording and review: creation and details, archiving, finishing without a
// recording, attendees and their recording consent, rough notes, and the home page data.
// Every operation reads the clock before it takes the connection lock and holds the lock for
// its one unit of work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "core/store.hpp"
#include "domain/time.hpp"
#include "providers/calendar/events.hpp"
#include "store/db.hpp"

namespace meetings {

// The new-meeting form, as posted (absent fields empty).
struct NewMeeting {
  std::string title;
  std::string agenda;
  std::string starts_local;  // "YYYY-MM-DDTHH:MM[:SS]" in the session's zone; blank for none
  std::string template_id;   // blank for none
  std::string folder_id;     // blank for none
};

// The details form of an existing meeting (the folder is not part of it).
struct Details {
  std::string title;
  std::string agenda;
  std::string starts_local;  // in the meeting's own zone; blank clears the start
  std::string template_id;
};

// The tables whose ids a form may name.
enum class Owned { Templates, Folders };

// The owner's row id named by `value` (trimmed), or nothing when it is blank; Invalid
// "Escolha uma opção da lista." when the owner has no such row (archived folders pass), naming
// the form field of the table ("template_id" or "folder_id").
base::Result<std::optional<std::string>> check_owned(const core::LockedConn& conn, Owned table,
                                                     std::string_view owner_id, std::string_view value);

// A manual draft of the session owner with an empty note; returns its id. Writes the audit row
// "meeting.created" and the search row.
base::Result<std::string> create(core::Store store, const core::Session& session, const NewMeeting& form);

// The first field of a new-meeting or details form ("title", "agenda") that its checks refuse;
// empty when they pass. The refusals of the start (read in a zone), of a choice and of the
// stored state name their field themselves (AppError::field). What a refused form marks.
std::string_view field_in_error(const NewMeeting& form);

// The same for an attendee form: "name" or "email" by their checks; a repeated address
// ("email") and a missing consent while recording ("consent") name their field themselves.
std::string_view attendee_field_in_error(std::string_view name, std::string_view email);

// Changes title, agenda, start and template; Conflict "Reabra a nota para editar." once published.
base::Result<void> update_details(core::Store store, const core::Session& session, std::string_view meeting_id,
                                  const Details& form);

// Sets (now) or clears the archive mark; Conflict "Pare a gravação antes de arquivar." while live.
base::Result<void> set_archived(core::Store store, const core::Session& session, std::string_view meeting_id,
                                bool archived);

// Takes the meeting to review with only its rough notes, as the status rules allow.
base::Result<void> finish_without_recording(core::Store store, const core::Session& session,
                                            std::string_view meeting_id);

// Adds a typed attendee (consent confirmed now when `consent`): before or during the recording,
// at most 50 per meeting, one e-mail at most once per meeting.
base::Result<void> add_attendee(core::Store store, const core::Session& session, std::string_view meeting_id,
                                std::string_view name, std::string_view email, bool consent);

// Removes an attendee of a draft meeting.
base::Result<void> remove_attendee(core::Store store, const core::Session& session, std::string_view meeting_id,
                                   std::string_view attendee_id);

// Confirms (true) or clears an attendee's recording consent; writes an audit row.
base::Result<void> set_attendee_consent(core::Store store, const core::Session& session, std::string_view meeting_id,
                                        std::string_view attendee_id, bool consent);

// The most characters the rough notes hold.
inline constexpr std::size_t kRoughNotesChars = 20000;

// Stores the rough notes and returns the note's new revision. With `expected_revision`, a note
// whose revision has moved since is refused (Conflict, naming the field "revision") and left as
// it was.
base::Result<std::int64_t> save_rough_notes(core::Store store, const core::Session& session,
                                            std::string_view meeting_id, std::string_view text,
                                            std::optional<std::int64_t> expected_revision);

// ---- Calendar changes and follow-on meetings ----

// Follows a changed calendar event: the owner's draft meeting imported from `provider` with the
// event's id gets the event's title (one line, at most 160 characters, "Sem título" when
// nothing is left), start, end and `now` as its `updated_at`, in one UPDATE, and a new search
// row (search::reindex_after_write). True when a meeting changed; false when none matched
// (unknown owner or event, other provider, past draft). Writes no audit row. Opens no
// transaction: inside the caller's, the meeting and its search row change together. Runs on the
// writing connection, held by the caller (`conn`).
base::Result<bool> apply_calendar_change(core::Store store, const core::LockedConn& conn, std::string_view owner_id,
                                         std::string_view provider, const providers::calendar::CalendarEvent& event,
                                         std::string_view now);

// What became of a delivery of the calendar webhook.
enum class CalendarDelivery { Applied, Ignored, Duplicate };

// Records the webhook delivery (`provider`, `event_id`) in provider_events and applies its change
// (apply_calendar_change) in one transaction, so that a failure or a crash leaves neither and the
// sender's next attempt is applied. Duplicate, with nothing changed, when the pair was recorded
// before; of two simultaneous deliveries one is applied (or ignored) and the other a duplicate.
// Takes the connection lock.
base::Result<CalendarDelivery> follow_calendar_delivery(core::Store store, std::string_view provider,
                                                        std::string_view event_id, std::string_view owner_id,
                                                        const providers::calendar::CalendarEvent& event);

// The instant one week (604800 s) after `at`, in the stored form.
std::string next_week(domain::time::Instant at);

// Prepares the next meeting of a reviewed or published one in one transaction: a manual draft a
// week later (no start when the source has none), no end, the same title, folder, template and
// zone, an agenda of the open action items followed by the old agenda, an empty note and the
// first 50 attendees without consent. Returns the new meeting's id. NotFound for a meeting that
// is not the owner's; Conflict "A próxima reunião sai de uma nota já revisada." before review.
base::Result<std::string> follow_on(core::Store store, const core::Session& session, std::string_view meeting_id);

// ---- Home page data ----

// One meeting as a home card.
struct Card {
  core::Meeting meeting;
  std::int64_t attendees = 0;
  std::int64_t consented = 0;
  std::optional<std::string> folder_name;
  std::int64_t open_actions = 0;
};

// An overdue open action item.
struct DueTask {
  std::string body;
  std::string due_date;  // "YYYY-MM-DD"
  std::string meeting_id;
  std::string meeting_title;
};

struct Home {
  std::vector<Card> live;      // recording now, in every view of the folder
  std::vector<Card> upcoming;  // drafts still to come, dated first; at most 50
  std::vector<Card> recent;    // everything else, newest first; at most 60
  std::vector<DueTask> due;    // overdue items of reviewed or published meetings; at most 20
  std::int64_t archived = 0;   // archived meetings of the owner, in any folder
};

// The card lists of the home page. `Live` ignores the archive view.
enum class CardList { Live, Upcoming, Recent };

// Which meetings a card query selects: ?1 is the owner, ?2 the folder id ('' for all) and, for
// Upcoming and Recent, ?3 the cutoff instant three hours before now.
struct CardQuery {
  CardList list = CardList::Live;
  bool archived = false;
};

// The cards the query selects, in its order.
base::Result<std::vector<Card>> cards(const core::LockedConn& conn, CardQuery query,
                                      const std::vector<db::Value>& params);

// The home page data of the owner: all meetings, one folder's (`folder_id`), or the archived ones.
// Shared and never changed: the same data answers every request until it is read again. Kept
// (kept::Memory) while the owner's rows do not change, and until the first instant at which the same
// rows would sort or count otherwise (a draft's start passing the cutoff, an item's due date
// passing); `on`, when given, gains what the answer holds by.
base::Result<std::shared_ptr<const Home>> home(core::Store store, std::string_view owner_id,
                                               std::optional<std::string> folder_id, bool archived,
                                               kept::Basis* on = nullptr);

// ---- Meetings made from calendar events ----

// The owner's meeting for the event read under that provider key: an earlier import of it (in
// any status, left as it is), else a new draft made in one transaction with its empty note, the
// event's attendees without consent (the owner's own address, nameless attendees and repeated
// addresses left out; an invalid address dropped), its search row and the audit row
// "meeting.imported". Nothing is left behind on failure.
base::Result<std::string> import(core::Store store, const core::Session& session, std::string_view provider_key,
                                 const providers::calendar::CalendarEvent& event);

}  // namespace meetings
