// Server-rendered HTML: the shared page layout, the error page and the fragments that several
// pages share. Every page of src/ui/ is pure: it reads no clock, database or configuration,
// never fails, and builds its HTML with html::format, which escapes every text it writes (values
// inside a query string go through domain::percent::form_encode first). Pages carry no inline
// script and no style attribute.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <cctz/civil_time.h>

#include "base/html.hpp"
#include "domain/status.hpp"
#include "domain/time.hpp"
#include "ui/records_fwd.hpp"

namespace ui {

using html::Html;

// What the layout needs besides the body.
struct PageFrame {
  std::optional<std::uint32_t> refresh;    // seconds; a refresh meta element inside noscript
  std::string title;                       // written escaped before " · Tallyroom"
  const core::Session* session = nullptr;  // signed-in frame: navigation, logout, shortcuts
  const capture::LiveBanner* banner = nullptr;
  std::optional<std::string> ok;     // success flash
  std::optional<std::string> error;  // error flash
  // A second skip link, after the one to the content: the id of the page's main region and the
  // link's text (the agenda skips its side column).
  std::optional<std::pair<std::string, std::string>> skip;
  // The page's own address, written as its canonical link (none when empty): a page drawn again
  // around a refused form answers that form's post, whose address the browser script then
  // replaces with this one, and which it reloads the page's content from.
  std::string address;
};

// A refused form drawn again: what was posted to `action` (the form's address, which names the
// form), the field that the refusal names and the refusal's text. The page writes the posted
// values back into that form only (a password never), opens the disclosure around it, writes the
// reason beside the field in error and puts the focus on that field. One form of a page at most
// is the refused one, so the reason has the one id kReasonId.
struct Refill {
  std::string action;
  const std::map<std::string, std::string>* fields = nullptr;
  std::string focus;   // the field in error; the form's first field when empty
  std::string reason;  // what the refusal says

  // The posted text of a field, a NUL written as U+FFFD; empty when absent, and always for a
  // password.
  std::string value(std::string_view name) const;
  // The posted text of a choice, or nothing when it was empty.
  std::optional<std::string_view> choice(std::string_view name) const;
  // Whether a checkbox was ticked ("1", "on", "yes" or "true").
  bool checked(std::string_view name) const;
  // Whether `name` is the field in error: the refusal names it, or it names none and `name` is
  // the form's first field (`first` true).
  bool names(std::string_view name, bool first = false) const;
  // ` autofocus aria-invalid="true" aria-describedby="{kReasonId}"` on the field in error.
  Html mark(std::string_view name, bool first = false) const;
  // The reason, written after the field in error (after its label); nothing for another field.
  Html note(std::string_view name, bool first = false) const;
};

// The id of the reason of a refused form.
inline constexpr std::string_view kReasonId = "form-error";

// The refill when it is for the form posting to `action`, else null.
const Refill* refill_for(const Refill* refill, std::string_view action);

// The attributes of a refilled text input: ` value="{posted}"` and its focus mark; nothing when
// the form is not the refused one.
Html refilled(const Refill* form, std::string_view name, bool first = false);

// The focus mark of `name` (Refill::mark) when the form is the refused one; nothing otherwise.
Html marked(const Refill* form, std::string_view name, bool first = false);

// The reason beside `name` (Refill::note) when the form is the refused one; nothing otherwise.
Html reason(const Refill* form, std::string_view name, bool first = false);

// ` open` for the disclosure around the refused form; nothing otherwise.
Html opened(const Refill* form);

// The whole document around `body`.
std::string layout(const PageFrame& frame, const Html& body);

// The frame of a signed-in page with its banner and flashes.
PageFrame signed_in(std::string title, const core::Session& session, const capture::LiveBanner* banner,
                    std::optional<std::string_view> ok, std::optional<std::string_view> error);

// The page of a refused or failed request: heading and advice by status, the message escaped.
std::string error_page(const core::Session* session, std::uint16_t status, std::string_view message);

// A count and its noun in agreement with it: "1 tarefa", "2 tarefas", "0 tarefas".
std::string counted(std::int64_t n, std::string_view one, std::string_view many);

// Milliseconds as HH:MM:SS (at least two digits each, hours not wrapped); negative shows 0.
std::string clock_text(std::int64_t ms);

// The status badge of a meeting.
Html badge(domain::status::MeetingStatus status);

// The hidden CSRF field that opens every POST form of a signed-in page.
Html csrf_field(std::string_view csrf);

// The time element of a meeting start in the meeting's zone, with the zone named when it differs
// from the viewer's; "Sem horário" when `starts_at` is absent or not RFC 3339.
Html when(std::optional<std::string_view> starts_at, std::string_view meeting_zone, std::string_view viewer_zone);

// The opening of a labelled select, with its empty first option; `name` and `label` are the
// caller's fixed words, `mark` the focus mark of a refused choice (Refill::mark).
Html select_open(std::string_view name, std::string_view label, std::string_view empty_label, const Html& mark = {});
// One option of a select.
Html select_option(std::string_view value, std::string_view text, bool selected);

// A labelled select with an empty first option over records with `id` and `name` (folders,
// templates, attendees), the one whose id is `current` selected. In the refused form `again`
// (or none), a choice the refusal names is marked and its reason follows the label.
template <class Options>
Html select(std::string_view name, std::string_view label, const Options& options,
            std::optional<std::string_view> current, std::string_view empty_label, const Refill* again = nullptr) {
  Html out = select_open(name, label, empty_label, marked(again, name));
  for (const auto& o : options) out += select_option(o.id, o.name, current && *current == o.id);
  return out + html::trusted("</select></label>") + reason(again, name);
}

// A table of a few columns that the style sheet lays out as one labelled card per row on a
// phone: the head row of column headers, and a body row whose cells carry their column's name in
// `data-label` (shown before each value when the head row is out of sight). `cells` holds one
// value per column, in the columns' order.
Html table_head(std::span<const std::string_view> columns);
Html table_row(std::span<const std::string_view> columns, std::span<const Html> cells);

// The link to an item's transcript source, or "Sem trecho de origem" without one.
Html source_link(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                 std::span<const std::string> segment_ids);

// The segment an item's source link leads to (its first), or nothing when it has no link.
std::optional<std::string_view> source_target(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                                              std::span<const std::string> segment_ids);

// A stored instant (RFC 3339) as people read it in the zone, through domain::time::human; the
// empty text when it does not parse.
std::string human_time(std::string_view stamp, const domain::time::Zone& zone);

// A due date as people read it, "dd/mm/aaaa": the one written form of due dates on every page. A
// stored text that is not a "YYYY-MM-DD" date is shown as it is.
std::string due_text(std::string_view stored);
std::string due_text(cctz::civil_day day);

// How an item's origin ("manual", "edited", "generated") is shown.
std::string_view origin_label(std::string_view origin);

// An e-mail address that a line breaks only at its "@": each side whole, or, wider than the line,
// cut with an ellipsis; the whole address is its title.
Html email_address(std::string_view address);

// The id of an action item's row, which its transcript passage links back to.
std::string action_anchor(std::string_view action_id);

// ---- meeting fragments (home page and meeting pages) ----

// The head of a meeting page: back link, title, time, badge and template chip.
Html meeting_head(const core::Meeting& meeting, std::optional<std::string_view> template_name,
                  std::string_view viewer_zone);

// The rough-notes panel with its autosave form; `text`, when given, is shown instead of the
// stored notes (the notes typed into a refused form of the page). A refused save of the notes
// (`refill`) comes back with what was typed and its reason; refused for a stale revision, the
// stored notes fill the form and the typed text stands beside them, read-only, to be copied.
Html notes_panel(std::string_view csrf, std::string_view meeting_id, std::int64_t revision,
                 std::string_view stored_notes, std::optional<std::string_view> text, const Refill* refill = nullptr);

// The `li` items of the action items in order: edit forms when `editable`, else the done toggle.
// An open item due before today (in the meeting's zone at `now`) carries the late tag.
// `attendees` are the options of the responsible person, in attendee order. The refused edit of
// an item (`refill`) comes back with what was typed and its reason.
Html action_items(const core::Session& session, std::string_view meeting_id, std::string_view meeting_zone,
                  std::span<const review::ActionItem> items, std::span<const review::Attendee> attendees, bool editable,
                  domain::time::Instant now, const Refill* refill = nullptr);

// The editor of one note section, with the regenerate form for summary sections unless a
// regeneration is already running. A refused edit of the section (`refill`) comes back with what
// was typed and its reason.
Html section_editor(const core::Session& session, std::string_view meeting_id, const review::Section& section,
                    bool regenerating, const Refill* refill = nullptr);

}  // namespace ui
