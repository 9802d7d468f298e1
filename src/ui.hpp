// Server-rendered HTML: the shared page layout, the error page, the account pages and the
// fragments that several pages share. Every function is pure: it reads no clock, database or
// configuration, never fails, and writes every dynamic value through domain::text::escape
// (and every value inside a query string through domain::percent::form_encode). Pages carry no inline script
// and no style attribute.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.hpp"
#include "capture.hpp"
#include "domain/status.hpp"
#include "domain/time.hpp"

struct Meeting;
namespace jobs {
struct JobView;
}  // namespace jobs
namespace review {
struct ReviewPage;
struct Choice;
}  // namespace review
namespace meetings {
struct Card;
struct Home;
}  // namespace meetings
namespace calendars {
struct Shown;
}  // namespace calendars

namespace ui {

// The fields of a note section (summary section or decision) that the section editor reads.
struct NoteSection {
  std::string id;
  std::string kind;     // "summary" or "decision"
  std::string heading;  // possibly empty
  std::string body;
  std::string origin;  // "manual", "edited" or "generated"
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::vector<std::string> segment_ids;  // source transcript segments
};

// The fields of an action item that the action-item list reads.
struct ActionItem {
  std::string id;
  std::string body;
  std::string origin;
  std::optional<std::string> assignee_id;
  std::optional<std::string> assignee_name;
  std::optional<std::string> due;  // "YYYY-MM-DD" when valid, shown as stored
  bool done = false;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::vector<std::string> segment_ids;
};

// A job of the meeting, as the in-flight test reads it.
struct Job {
  std::string kind;
  std::string state;
  std::string payload;  // JSON text
};

// What the layout needs besides the body.
struct PageFrame {
  std::optional<std::uint32_t> refresh;  // seconds; a refresh meta element inside noscript
  std::string title;                     // written escaped before " · Tallyroom"
  const Session* session = nullptr;      // signed-in frame: navigation, logout, shortcuts
  const capture::LiveBanner* banner = nullptr;
  std::optional<std::string> ok;     // success flash
  std::optional<std::string> error;  // error flash
};

// The whole document around `body` (already HTML, written unchanged).
std::string layout(const PageFrame& frame, std::string_view body);

// The page of a refused or failed request: heading and advice by status, the message escaped.
std::string error_page(const Session* session, std::uint16_t status, std::string_view message);

// Milliseconds as HH:MM:SS (at least two digits each, hours not wrapped); negative shows 0.
std::string clock_text(std::int64_t ms);

// The status badge of a meeting.
std::string badge(domain::status::MeetingStatus status);

// The hidden CSRF field that opens every POST form of a signed-in page.
std::string csrf_field(std::string_view csrf);

// The time element of a meeting start in the meeting's zone, with the zone named when it differs
// from the viewer's; "Sem horário" when `starts_at` is absent or not RFC 3339.
std::string when(std::optional<std::string_view> starts_at, std::string_view meeting_zone,
                 std::string_view viewer_zone);

// A labelled select with an empty first option. `name` and `label` are the caller's fixed words
// and are written as they are; the rest is escaped.
std::string select(std::string_view name, std::string_view label,
                   std::span<const std::pair<std::string, std::string>> options, std::optional<std::string_view> current,
                   std::string_view empty_label);

std::string select(std::string_view name, std::string_view label, std::span<const review::Choice> options,
                   std::optional<std::string_view> current, std::string_view empty_label);

// The link to an item's transcript source, or "Sem trecho de origem" without one.
std::string source_link(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                        std::span<const std::string> segment_ids);

// How an item's origin ("manual", "edited", "generated") is shown.
std::string_view origin_label(std::string_view origin);

// ---- meeting fragments (home page and meeting pages) ----

// One meeting card of the home lists: title link, time, badge, consent readiness (drafts only),
// folder chip, open tasks and calendar origin.
std::string meeting_card(const Meeting& meeting, std::optional<std::string_view> folder_name, std::int64_t attendees,
                         std::int64_t consented, std::int64_t open_actions, std::string_view viewer_zone);

// The head of a meeting page: back link, title, time, badge and template chip.
std::string meeting_head(const Meeting& meeting, std::optional<std::string_view> template_name,
                         std::string_view viewer_zone);

// The rough-notes panel with its autosave form; `text`, when given, is shown instead of the
// stored notes (a refused save re-renders what the person typed).
std::string notes_panel(std::string_view csrf, std::string_view meeting_id, std::int64_t revision,
                        std::string_view stored_notes, std::optional<std::string_view> text);

// The `li` items of the action items in order: edit forms when `editable`, else the done toggle.
// An open item due before today (in the meeting's zone at `now`) carries the late tag.
// `attendees` are the (id, name) assignee options in attendee order.
std::string action_items(const Session& session, std::string_view meeting_id, std::string_view meeting_zone,
                         std::span<const ActionItem> items,
                         std::span<const std::pair<std::string, std::string>> attendees, bool editable,
                         domain::time::Instant now);

// The editor of one note section, with the regenerate form for summary sections unless a
// regeneration is already running.
std::string section_editor(const Session& session, std::string_view meeting_id, const NoteSection& section,
                           bool regenerating);

// True when a job of that kind is neither failed nor succeeded and, when a section id is given,
// its payload is an object whose "section_id" is that id.
bool job_in_flight(std::span<const Job> jobs, std::string_view kind, std::optional<std::string_view> section_id);

// ---- home page ----

// What the home route gathers for the page besides the meetings.
struct HomeContext {
  std::span<const review::Choice> folders;    // unarchived folders, by name
  std::span<const review::Choice> templates;  // by name
  std::span<const calendars::Shown> today;  // what is left of today's agenda, by start, at most 8
  std::optional<std::string_view> folder;   // the folder filter of the view
  bool archived = false;                    // the archived view
};

// The cards in order as a list, or the empty-list text in a paragraph.
std::string card_list(std::span<const meetings::Card> cards, std::string_view viewer_zone, std::string_view empty_text);

// The home page "Reuniões": search box, new-note form, folder chips, overdue tasks, recordings,
// today's agenda, upcoming meetings and the recent ones grouped by day. `now` is the current
// instant; the viewer zone is the session's.
std::string home(const Session& session, const capture::LiveBanner* banner, const meetings::Home& data,
                 const HomeContext& context, domain::time::Instant now, std::optional<std::string_view> ok,
                 std::optional<std::string_view> error);

// ---- live recording page ----

// An attendee as the live page reads it.
struct LiveAttendee {
  std::string id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> consent_confirmed_at;
};

// Earlier meetings with the same people and what is still open with them.
struct LiveHistory {
  struct Past {
    std::string id;
    std::string title;
    std::optional<std::string> starts_at;  // stored instant
  };
  struct Open {
    std::string body;
    std::string assignee;
    std::optional<std::string> due_date;
    std::string meeting_id;
    std::string meeting_title;
  };
  std::vector<Past> meetings;
  std::vector<Open> open_items;
};

// What the page of a draft or live meeting reads.
struct LivePage {
  const Meeting* meeting = nullptr;  // required
  std::string rough_notes;           // as stored
  std::int64_t revision = 0;         // the note's revision
  std::span<const LiveAttendee> attendees;
  std::span<const std::pair<std::string, std::string>> templates;  // (id, name) of the owner's templates
  std::optional<std::string> template_name;
  std::optional<capture::CaptureView> capture;  // the newest capture
  std::optional<LiveHistory> history;           // nothing when it could not be read
  std::uint32_t chunk_seconds = 15;             // the configured chunk length
};

// The consent notice sent to the people before recording, in Portuguese and in English, with the
// meeting title (one line) and the sentence on keeping or deleting the audio. Not escaped.
std::pair<std::string, std::string> consent_messages(bool delete_audio, std::string_view title);

// The page of a draft or live meeting: head, the capture section (the recording panel with every
// data attribute the uploader reads while a capture is open on a live meeting, else the consent
// check and the start form), rough notes, participants, history, agenda, details and, for a
// draft, the delete link. `rough_notes`, when given, replaces the stored notes; `now` is the
// current instant for the recorded time. The banner is left out when it is this meeting's.
std::string live(const Session& session, const capture::LiveBanner* banner, const LivePage& page,
                 std::optional<std::string_view> ok, std::optional<std::string_view> error,
                 std::optional<std::string_view> rough_notes, domain::time::Instant now);

// The login page: the optional error as the layout's error flash, the e-mail put back, the
// expiry warning when `expired`, and the return target in a hidden field.
std::string login(std::optional<std::string_view> error, std::string_view email, bool expired, std::string_view next);

// The sign-up page: the optional error, the e-mail and name put back; the time zone always
// starts as "America/Sao_Paulo".
std::string signup(std::optional<std::string_view> error, std::string_view email, std::string_view name);

// ---- published note and deletion ----

// The page of a published meeting: toolbar (Markdown, print, subtitles, next meeting, reopen,
// archive, delete), the note with the transcript context of each section and decision, the
// Markdown copy panel, the follow-up e-mail and the kept-audio notice. The search terms (from a
// search) are marked throughout and open the parts that match. `now` marks late tasks.
std::string published(const Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                      std::span<const std::string> terms, std::optional<std::string_view> ok,
                      std::optional<std::string_view> error, domain::time::Instant now);

// The confirmation page of a deletion: what disappears, the Markdown export first, and the form
// that asks for the title.
std::string confirm_delete(const Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                           std::optional<std::string_view> error);

// ---- job queue page ----

// How a job state word is shown: "falhou", "rodando", "tentando de novo", "concluído", else
// "na fila".
std::string_view job_state_label(std::string_view state);

// The diagnostics page "Fila de trabalhos": the owner's jobs as given (most recent first), or
// "Nada na fila." without any.
std::string diagnostics(const Session& session, const capture::LiveBanner* banner,
                        const std::vector<jobs::JobView>& jobs);
// ---- review page ----

// The page of a meeting being processed, failed or in review: the status panel, the note's
// sections, decisions and action items (editors in review), the publish form, the rough notes and
// the transcript with its speaker and segment corrections. Refreshes every 4 seconds while the
// meeting is processing or a section is being regenerated. `now` marks late action items.
std::string review(const Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                   domain::time::Instant now, std::optional<std::string_view> ok, std::optional<std::string_view> error);

}  // namespace ui
