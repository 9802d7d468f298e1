// The home page, the meeting page and the meeting forms outside recording and review.
#include "routes/areas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendars/calendars.hpp"
#include "core/app.hpp"
#include "core/auth.hpp"
#include "core/kept_reads.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "notes/review.hpp"
#include "routes/home_drawn.hpp"
#include "routes/meeting_forms.hpp"
#include "search/search.hpp"
#include "ui/frame.hpp"
#include "ui/home_page.hpp"

using base::ErrorKind;
using base::Result;
using core::App;
using core::Session;

namespace http {

namespace {

Response home(App& app, Request& req);
Kept home_from_memory(App& app, const Request& req);
Response post_meetings(App& app, Request& req);
Response meeting_page(App& app, Request& req);
Response post_meeting_details(App& app, Request& req);
Response post_attendee_add(App& app, Request& req);
Response post_attendee_consent(App& app, Request& req);
Response post_attendee_delete(App& app, Request& req);
Response post_rough_notes(App& app, Request& req);
Response post_finish(App& app, Request& req);
Response post_archive(App& app, Request& req);
Response post_follow_on(App& app, Request& req);

}  // namespace

void meetings_routes(Rows& t) {
  t.get("/", home, {"folder", "archived", "ok"}, home_from_memory);
  t.post_form("/meetings", post_meetings);
  t.get("/meetings/{id}", meeting_page, {"ok", "q"});
  t.post_form("/meetings/{id}/details", post_meeting_details);
  t.post_form("/meetings/{id}/attendees", post_attendee_add);
  t.post_form("/meetings/{id}/attendees/{aid}/consent", post_attendee_consent);
  t.post_form("/meetings/{id}/attendees/{aid}/delete", post_attendee_delete);
  t.post_form("/meetings/{id}/notes", post_rough_notes, router::text_form_limit(meetings::kRoughNotesChars));
  t.post_form("/meetings/{id}/finish", post_finish);
  t.post_form("/meetings/{id}/archive", post_archive);
  t.post_form("/meetings/{id}/next", post_follow_on);
}

namespace {

constexpr std::size_t kTodayItems = 8;

// What a read below may do: read the database when what it reads is not kept (Any), or take only
// what is kept and give null when it would have to read (Kept).
enum class Reads { Any, Kept };

// Today's timed agenda items that are not the owner's own notes, by start, as the agenda read them
// at `now`; kept while the read holds (KeptReads), per owner, zone and day. Nothing on a failure of
// the agenda, which is not kept.
std::shared_ptr<const std::vector<calendars::Shown>> todays_items(App& app, const Session& session,
                                                                  domain::time::Instant now, Reads reads = Reads::Any) {
  auto zone = domain::time::zone_or_utc(session.timezone);
  auto today = cctz::civil_day(cctz::convert(now, zone.tz()));
  const std::string key =
      fmt::format("today:{}:{}:{}-{}-{}", session.id, zone.name(), today.year(), today.month(), today.day());
  using Items = std::vector<calendars::Shown>;
  if (auto kept = app.kept_reads->find<Items>(app, key); kept || reads == Reads::Kept) return kept;
  const core::ReadMark read = app.mark();
  auto agenda = calendars::agenda(app, session, today, today);
  if (!agenda) return std::make_shared<const Items>();
  Items out;
  for (calendars::Shown& item : agenda->shown) {
    if (item.event.all_day || item.event.ends_at <= now || item.key.starts_with("notes~")) continue;
    out.push_back(std::move(item));
  }
  std::stable_sort(out.begin(), out.end(), [](const calendars::Shown& a, const calendars::Shown& b) {
    return a.event.starts_at < b.event.starts_at;
  });
  auto items = std::make_shared<const Items>(std::move(out));
  app.kept_reads->keep(key, read, items);
  return items;
}

// Of today's items (todays_items), those that the cards do not show already: timed, not over, not
// the owner's own notes; by start, at most eight.
std::vector<calendars::Shown> rest_of_today(const std::vector<calendars::Shown>& items, domain::time::Instant now) {
  std::vector<calendars::Shown> out;
  for (const calendars::Shown& item : items) {
    if (out.size() == kTodayItems) break;
    if (item.event.ends_at > now) out.push_back(item);
  }
  return out;
}

// The owner's folders that are not archived and templates, each by name: the new-note form's
// choices and the chips. Kept while the read holds (KeptReads); a list that cannot be read shows as
// empty, and is not kept.
std::shared_ptr<const Choices> choices(App& app, const Session& session, Reads reads = Reads::Any) {
  const std::string key = "choices:" + session.id;
  if (auto kept = app.kept_reads->find<Choices>(app, key); kept || reads == Reads::Kept) return kept;
  const core::ReadMark read = app.mark();
  Result<std::vector<review::Choice>> folders = std::vector<review::Choice>{};
  Result<std::vector<review::Choice>> templates = std::vector<review::Choice>{};
  {
    auto conn = app.read();
    auto tx = db::Transaction::begin(*conn, false);  // one snapshot for both; without it, each reads its own
    folders = review::choices(*conn, session.id, review::ChoiceList::Folders);
    templates = review::choices(*conn, session.id, review::ChoiceList::Templates);
    if (tx) (void)tx->commit();
  }
  auto out = std::make_shared<const Choices>(Choices{std::move(folders).value_or(std::vector<review::Choice>{}),
                                                     std::move(templates).value_or(std::vector<review::Choice>{})});
  if (folders && templates) app.kept_reads->keep(key, read, out);
  return out;
}

// The first instant after `now` at which the home page drawn at `now` would be drawn otherwise:
// the new note's default time (five minutes on, to the minute) moves on, or one of today's
// `items` starts (it is marked "agora") or ends (it leaves the list).
domain::time::Instant home_page_until(domain::time::Instant now, const domain::time::Zone& viewer,
                                      const std::vector<calendars::Shown>* items) {
  constexpr auto kAhead = std::chrono::seconds(300);
  const auto local = cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(now + kAhead), viewer.tz());
  domain::time::Instant until = std::chrono::time_point_cast<domain::time::Instant::duration>(
                                    cctz::convert(cctz::civil_second(cctz::civil_minute(local) + 1), viewer.tz())) -
                                kAhead;
  if (items)
    for (const calendars::Shown& item : *items)
      for (const domain::time::Instant at : {item.event.starts_at, item.event.ends_at})
        if (at > now) until = std::min(until, at);
  return until;
}

// What the plain home page of a session's view (no banner, form or error) is drawn from.
DrawnPages::From plain_home(std::shared_ptr<const meetings::Home> data, std::shared_ptr<const Choices> lists,
                            std::shared_ptr<const std::vector<calendars::Shown>> todays,
                            std::shared_ptr<const ui::HomeLists> cards, const Session& session,
                            std::optional<std::string> folder, bool archived, std::optional<std::string> flash) {
  return DrawnPages::From{std::move(data), std::move(lists),     std::move(todays), std::move(cards), session.id,
                          session.email,   session.display_name, session.timezone,  session.csrf,     std::move(folder),
                          archived,        std::move(flash)};
}

// The plain home page as last drawn for the session's view (render_home keeps it), while each
// read it was drawn from is still kept: nothing is read, and nothing when something must be.
std::optional<std::string> kept_home_page(App& app, const Session& session, std::optional<std::string> folder,
                                          bool archived, std::optional<std::string> flash) {
  if (folder && folder->empty()) folder.reset();
  auto data = meetings::kept_home(app, *app.home_cache, session.id, folder, archived);
  if (!data) return std::nullopt;
  auto lists = choices(app, session, Reads::Kept);
  if (!lists || !no_banner_kept(app, session)) return std::nullopt;
  const auto now = app.now();
  std::shared_ptr<const std::vector<calendars::Shown>> todays;
  if (!folder && !archived && !(todays = todays_items(app, session, now, Reads::Kept))) return std::nullopt;
  auto cards = app.home_drawn->lists.find(data, domain::time::zone_or_utc(session.timezone), now);
  if (!cards) return std::nullopt;
  return app.home_drawn->pages.find(plain_home(std::move(data), std::move(lists), std::move(todays), std::move(cards),
                                               session, std::move(folder), archived, std::move(flash)),
                                    now);
}

// The home page with its data, folder and template choices, today's agenda (plain view only),
// banner, flash and error, answered with `status` (200 when outside 100..999); `refill` is a
// refused new-note form drawn again.
Response render_home(App& app, const Session& session, std::optional<std::string> folder, bool archived,
                     std::optional<std::string> flash, std::optional<std::string> error, int status,
                     const ui::Refill* refill = nullptr) {
  if (folder && folder->empty()) folder.reset();
  auto data = meetings::home(app, *app.home_cache, session.id, folder, archived);
  if (!data) {
    int code = status_of(data.error().kind());
    return Response::html(code, ui::error_page(&session, static_cast<std::uint16_t>(code), data.error().display()));
  }
  const auto lists = choices(app, session);
  auto now = app.now();
  const auto viewer = domain::time::zone_or_utc(session.timezone);
  std::shared_ptr<const std::vector<calendars::Shown>> todays;
  if (!folder && !archived) todays = todays_items(app, session, now);
  auto live = banner(app, session);
  const auto cards = app.home_drawn->lists.get(*data, viewer, now);
  const bool plain = !live && !refill && !error && status == 200;
  DrawnPages::From from;
  if (plain) {
    from = plain_home(*data, lists, todays, cards, session, folder, archived, flash);
    if (auto page = app.home_drawn->pages.find(from, now)) return Response::html(200, std::move(*page));
  }

  const std::vector<calendars::Shown> today = todays ? rest_of_today(*todays, now) : std::vector<calendars::Shown>{};
  ui::HomeContext context{lists->folders, lists->templates, today, folder, archived, refill};
  std::string page = ui::home(session, live ? &*live : nullptr, **data, *cards, context, now, flash, error);
  if (plain) app.home_drawn->pages.keep(std::move(from), now, home_page_until(now, viewer, todays.get()), page);
  return Response::html(status >= 100 && status <= 999 ? status : 200, std::move(page));
}

// The flash of the home's `ok`.
std::optional<std::string> home_flash(const Request& req) {
  if (auto text = flash_text(req.q("ok"))) return std::string(*text);
  return std::nullopt;
}

// GET / (query folder, archived, ok): the home page of the view.
Response home(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    return render_home(app, session, req.q("folder"), req.q("archived").has_value(), home_flash(req), std::nullopt,
                       200);
  });
}

// GET / from memory (on the I/O thread): the plain page as last drawn, for a session that is kept,
// while what it was drawn from is kept too (kept_home_page); otherwise `home` runs.
Kept home_from_memory(App& app, const Request& req) {
  auto token = token_from(req.headers);
  if (!token) return nullptr;
  auto session = auth::kept_session(app, *token);
  if (!session) return nullptr;
  auto page = kept_home_page(app, *session, req.q("folder"), req.q("archived").has_value(), home_flash(req));
  if (!page) return nullptr;
  return std::make_shared<const Response>(Response::html(200, std::move(*page)));
}

// GET /meetings/{id} (query q, ok): the meeting page by its status, with the flash of `ok` and
// the search terms of `q` (marked on the published note).
Response meeting_page(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    const std::vector<std::string> terms = search::terms_of(req.q("q").value_or(""));
    std::optional<std::string> flash;
    if (auto text = flash_text(req.q("ok"))) flash = std::string(*text);
    return render_meeting(app, session, req, req.param("id"), terms, flash, std::nullopt, std::nullopt, 200);
  });
}

// POST /meetings: 303 to the new meeting with "created", never JSON; invalid input and conflicts
// render the home page again with the message and 422 or 409, the form holding what was typed.
Response post_meetings(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  meetings::NewMeeting form{form_text(req, "title"), form_text(req, "agenda"), form_text(req, "starts_local"),
                            form_text(req, "template_id"), form_text(req, "folder_id")};
  auto id = meetings::create(app, *session, form);
  if (id) return redirect(fmt::format("/meetings/{}?ok=created", *id));
  ErrorKind kind = id.error().kind();
  if (kind == ErrorKind::Invalid || kind == ErrorKind::Conflict) {
    const ui::Refill refill =
        refill_of(req, id.error(), [&](const Request&) { return meetings::field_in_error(form); });
    return render_home(app, *session, std::nullopt, false, std::nullopt, id.error().display(), status_of(kind),
                       &refill);
  }
  return fail(&*session, req, id.error());
}

// POST /meetings/{id}/details (title, agenda, starts_local, template_id): "saved".
Response post_meeting_details(App& app, Request& req) {
  return meeting_form(
      app, req, "saved",
      [&](const Session& s, const std::string& id) {
        meetings::Details form{form_text(req, "title"), form_text(req, "agenda"), form_text(req, "starts_local"),
                               form_text(req, "template_id")};
        return meetings::update_details(app, s, id, form);
      },
      [](const Request& r) {
        return meetings::field_in_error({form_text(r, "title"), form_text(r, "agenda"), {}, {}, {}});
      });
}

// POST /meetings/{id}/attendees (name, email, consent checkbox): "attendee", back at the participants.
Response post_attendee_add(App& app, Request& req) {
  return meeting_form(
      app, req, {"attendee", "att-h"},
      [&](const Session& s, const std::string& id) {
        return meetings::add_attendee(app, s, id, form_text(req, "name"), form_text(req, "email"),
                                      checked(req, "consent"));
      },
      [](const Request& r) { return meetings::attendee_field_in_error(form_text(r, "name"), form_text(r, "email")); });
}

// POST /meetings/{id}/attendees/{aid}/consent (consent checkbox): "consent", back at the participants.
Response post_attendee_consent(App& app, Request& req) {
  return meeting_form(app, req, {"consent", "att-h"}, [&](const Session& s, const std::string& id) {
    return meetings::set_attendee_consent(app, s, id, req.param("aid"), checked(req, "consent"));
  });
}

// POST /meetings/{id}/attendees/{aid}/delete: "saved", back at the participants.
Response post_attendee_delete(App& app, Request& req) {
  return meeting_form(app, req, {"saved", "att-h"}, [&](const Session& s, const std::string& id) {
    return meetings::remove_attendee(app, s, id, req.param("aid"));
  });
}

// POST /meetings/{id}/notes (revision, rough_notes): "saved", back at the notes; the JSON answer
// is {"revision": the new revision, "saved_at": the instant}.
Response post_rough_notes(App& app, Request& req) {
  const Landing landing{"saved", "notes-h"};
  return meeting_post(app, req, landing, [&](const Session& s, const std::string& id) -> Result<std::string> {
    auto revision = TRY(meetings::save_rough_notes(app, s, id, form_text(req, "rough_notes"),
                                                   domain::text::parse_signed(form_text(req, "revision"))));
    // The instant has one fixed ASCII form, so it needs no JSON escaping.
    return fmt::format(R"({{"revision":{},"saved_at":"{}"}})", revision, app.now_stamp());
  });
}

// POST /meetings/{id}/finish: "saved".
Response post_finish(App& app, Request& req) {
  return meeting_form(app, req, "saved", [&](const Session& s, const std::string& id) {
    return meetings::finish_without_recording(app, s, id);
  });
}

// POST /meetings/{id}/archive (archived checkbox; absent unarchives): "archived".
Response post_archive(App& app, Request& req) {
  return meeting_form(app, req, "archived", [&](const Session& s, const std::string& id) {
    return meetings::set_archived(app, s, id, checked(req, "archived"));
  });
}

// POST /meetings/{id}/next: 303 to the new meeting with "created-next" whatever the Accept header;
// every failure goes to fail(), never back to the source meeting's page.
Response post_follow_on(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  auto id = meetings::follow_on(app, *session, req.param("id"));
  if (!id) return fail(&*session, req, id.error());
  return redirect(fmt::format("/meetings/{}?ok=created-next", *id));
}

}  // namespace

}  // namespace http
