/*
 * Builds the HTML of the home page and works out how long a drawn page stays current. home_lists
 * turns the meeting data into card lists by way of meeting_card, and home sets those lists among
 * the new-note form, folder chips, overdue tasks and agenda before handing the body to layout. The
 * lists are passed in beside the data they were drawn from, and both must match: home tests
 * data.live but prints lists.live. home_redrawn_at mirrors the parts of home that depend on the
 * clock, so a change to one of them needs the matching change in the other.
 */
#include "ui/home_page.hpp"

#include <fmt/format.h>

#include <cctz/civil_time.h>

#include <algorithm>
#include <chrono>

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "domain/percent.hpp"
#include "meetings/meetings.hpp"
#include "notes/review.hpp"
#include "ui/calendar_ui.hpp"
#include "ui/frame.hpp"

namespace ui {

namespace {

// The new note's default time: this far from the page's instant, to the minute.
constexpr auto kNewNoteAhead = std::chrono::seconds(300);

// The class follows `on` alone, while aria-current needs `current_mark` too, so a chip can look
// chosen without being announced as the current page. The archived chip uses this.
Html chip(std::string_view href, const Html& content, bool on, bool current_mark) {
  return html::format(R"(<a class="chip{}" href="{}"{}>{}</a>)", on ? " on" : "", href,
                      on && current_mark ? html::trusted(R"( aria-current="page")") : Html(), content);
}

// The recent cards in groups of adjacent cards of one day. The groups stand side by side where
// they fit: each says by its class how many cards wide it wants to be (g1, g2, g3 for three or more).
Html recent_list(std::span<const meetings::Card> cards, const domain::time::Zone& viewer, domain::time::Instant now) {
  if (cards.empty())
    return html::trusted(R"(<p class="empty">Ainda não há notas. Depois da primeira reunião, elas aparecem aqui.</p>)");
  // Both sides of the comparison are days in the viewer's zone, so a meeting near midnight falls
  // under the day the viewer saw, not the UTC day.
  auto today = calendar_ui::local_day(now, viewer);
  struct Group {
    std::string label;
    std::size_t first = 0;
    std::size_t count = 0;
  };
  // Each group is a range of indexes into `cards`, so no card is copied. Only neighbours are
  // joined: labels A, A, B, A give three groups, which keeps the order of the input.
  std::vector<Group> groups;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const core::Meeting& m = cards[i].meeting;
    // A meeting without a start time is placed by its creation time. If the chosen text does not
    // parse, the label is empty, and neighbouring cards like that share a group with an empty
    // heading.
    auto at = domain::time::parse_rfc3339(m.starts_at ? *m.starts_at : m.created_at);
    std::string label = at ? calendar_ui::day_group(calendar_ui::local_day(*at, viewer), today) : "";
    // A new group starts with a count of 0 because the next line counts the current card in both
    // cases, new group or old.
    if (groups.empty() || groups.back().label != label) groups.push_back({std::move(label), i, 0});
    ++groups.back().count;
  }
  Html out = html::trusted(R"(<div class="day-groups">)");
  for (const Group& g : groups) {
    // The class stops at g3 however long the group is: 2 cards give g2, 7 cards give g3.
    out += html::format(R"(<div class="day-group g{}"><h3 class="day-h">{}</h3><ul class="cards">)",
                        std::min<std::size_t>(g.count, 3), g.label);
    for (const meetings::Card& card : cards.subspan(g.first, g.count))
      out += meeting_card(card.meeting, card.folder_name, card.attendees, card.consented, card.open_actions,
                          viewer.name());
    out += html::trusted("</ul></div>");
  }
  out += html::trusted("</div>");
  return out;
}

}  // namespace

// Consent readiness is worked out for drafts only; in any other status that slot stays empty. With
// no attendees there is nobody to ask, so the card is ready at once. Otherwise the two counts must
// be equal: 3 of 3 gives the tick, 2 of 3 the warning.
Html meeting_card(const core::Meeting& m, std::optional<std::string_view> folder_name, std::int64_t attendees,
                  std::int64_t consented, std::int64_t open_actions, std::string_view viewer_zone) {
  Html readiness;
  if (m.status == core::MeetingStatus::Draft) {
    if (attendees == 0) {
      readiness = html::trusted(R"(<span class="ready ok"><span aria-hidden="true">✓</span> Só você na lista</span>)");
    } else if (consented == attendees) {
      readiness =
          html::format(R"(<span class="ready ok"><span aria-hidden="true">✓</span> {} de {} consentimentos</span>)",
                       consented, attendees);
    } else {
      readiness =
          html::format(R"(<span class="ready warn"><span aria-hidden="true">!</span> {} de {} consentimentos</span>)",
                       consented, attendees);
    }
  }
  Html folder;
  if (folder_name)
    folder = html::format(R"(<span class="chip"><span aria-hidden="true">▤</span> {}</span>)", *folder_name);
  Html open;
  if (open_actions > 0)
    open = html::format(R"(<span class="muted">{} em aberto</span>)", counted(open_actions, "tarefa", "tarefas"));
  Html calendar = m.source == "calendar" ? html::trusted(R"(<span class="muted">do calendário</span>)") : Html();
  // Turns the optional string into an optional view for when(). The view points into `m`, so it
  // must not outlive the meeting.
  std::optional<std::string_view> starts;
  if (m.starts_at) starts = *m.starts_at;
  return html::format(
      "<li class=\"card\">\n<a class=\"card-link\" href=\"/meetings/{}\"><span class=\"card-title\">{}</span></a>\n"
      "<div class=\"card-meta\">{} {} {} {} {} {}</div>\n</li>",
      m.id, m.title, when(starts, m.timezone, viewer_zone), badge(m.status), readiness, folder, open, calendar);
}

Html card_list(std::span<const meetings::Card> cards, std::string_view viewer_zone, std::string_view empty_text) {
  if (cards.empty()) return html::format(R"(<p class="empty">{}</p>)", empty_text);
  Html out = html::trusted(R"(<ul class="cards">)");
  for (const meetings::Card& card : cards)
    out += meeting_card(card.meeting, card.folder_name, card.attendees, card.consented, card.open_actions, viewer_zone);
  out += html::trusted("</ul>");
  return out;
}

HomeLists home_lists(const meetings::Home& data, const domain::time::Zone& viewer, domain::time::Instant now) {
  HomeLists lists;
  // Without live meetings the list is left as empty Html instead of an empty-list paragraph,
  // because home leaves out the whole section in that case.
  if (!data.live.empty()) lists.live = card_list(data.live, viewer.name(), "");
  lists.upcoming =
      card_list(data.upcoming, viewer.name(), "Nenhuma reunião marcada. Crie uma nota ou importe do calendário.");
  lists.recent = recent_list(data.recent, viewer, now);
  return lists;
}

std::string home(const core::Session& session, const capture::LiveBanner* banner, const meetings::Home& data,
                 const HomeLists& lists, const HomeContext& context, domain::time::Instant now,
                 std::optional<std::string_view> ok, std::optional<std::string_view> error) {
  using html::trusted;
  auto viewer = domain::time::zone_or_utc(session.timezone);
  std::optional<std::string_view> folder = context.folder;
  // An empty folder value counts as no filter. Without this, neither "Todas" nor a folder chip
  // would be marked for it.
  if (folder && folder->empty()) folder.reset();
  // The page's lines, one after another with a line break between them; a line may be built
  // in pieces (line() starts it, += on body continues it), so that a long list is copied once.
  Html body;
  // Captures `body` by reference. Text appended straight to `body` gets no line break before it,
  // which is how the drawn lists below continue the line that opened their section.
  auto line = [&body](const Html& text) {
    if (!body.empty()) body += html::trusted("\n");
    body += text;
  };

  line(trusted(
      R"(<div class="page-head"><h1>Reuniões</h1><form class="search-inline" role="search" method="get" action="/search">)"
      R"(<label class="sr-only" for="q">Buscar nas notas</label>)"
      R"(<input id="q" type="search" name="q" placeholder="Buscar nas notas" maxlength="200">)"
      R"(<button class="btn" type="submit">Buscar</button></form></div>)"));
  line(trusted(R"(<div class="home-grid">)"));

  // New note.
  line(trusted(R"(<section class="panel new-note" aria-labelledby="new-h">)"));
  line(trusted(R"(<h2 id="new-h">Nova nota</h2>)"));
  line(trusted(R"(<form method="post" action="/meetings" class="stack">)"));
  line(csrf_field(session.csrf));
  // A refused note comes back with what was typed, the focus on the field in error.
  const Refill* again = refill_for(context.refill, "/meetings");
  line(html::format(
      R"(<label>Título<input name="title" required maxlength="160" placeholder="Ex.: Conversa com a Acme"{}></label>{})",
      refilled(again, "title", true), reason(again, "title", true)));
  // A fresh form offers `now` plus kNewNoteAhead in the viewer's zone, which the hint names.
  // home_redrawn_at uses the same constant to tell when this value goes stale. A refused form
  // shows the typed text instead, even if it is empty.
  line(html::format(
      R"(<label>Quando <span class="hint">{}</span><input type="datetime-local" name="starts_local" value="{}"{}></label>{})",
      viewer.name(), again ? again->value("starts_local") : domain::time::input_value(now + kNewNoteAhead, viewer),
      marked(again, "starts_local"), reason(again, "starts_local")));
  line(select("template_id", "Modelo", context.templates, again ? again->choice("template_id") : std::nullopt,
              "Sem modelo (só Resumo)", again));
  // A fresh form preselects the folder the page is filtered by. A refused form takes its own
  // choice, so a folder picked by hand is not replaced by the filter.
  line(select("folder_id", "Pasta", context.folders, again ? again->choice("folder_id") : folder,
              "Escolher ao publicar", again));
  line(trusted(R"(<button class="btn primary" type="submit">Criar nota</button>)"));
  line(trusted("</form>"));
  line(trusted(R"(<p><a class="btn ghost" href="/calendar"><span aria-hidden="true">▦</span> Abrir a agenda</a></p>)"));
  line(trusted("</section>"));

  // Folder chips.
  line(trusted(R"(<div class="lists">)"));
  Html chips = trusted(R"(<nav class="chips" aria-label="Pastas">)");
  chips += chip("/", trusted("Todas"), !folder && !context.archived, true);
  // Set only when the filter matches one of the listed folders. For an id that is not in
  // context.folders, no folder chip is marked and the export link further down is left out.
  std::optional<std::string_view> folder_name;
  for (const review::Choice& f : context.folders) {
    bool on = folder && *folder == f.id;
    if (on) folder_name = f.name;
    chips += chip("/?folder=" + domain::percent::form_encode(f.id),
                  html::format(R"(<span aria-hidden="true">▤</span> {})", f.name), on, true);
  }
  // The chip stays in the archived view even at a count of 0, so the view being shown still has
  // its chip. It passes false for the current mark.
  if (data.archived > 0 || context.archived)
    chips += chip("/?archived=1", html::format("Arquivadas ({})", data.archived), context.archived, false);
  chips += trusted("</nav>");
  line(std::move(chips));
  if (folder_name)
    line(html::format(
        R"(<p><a class="btn ghost small" href="/settings/export.tar?folder={}" download>Exportar a pasta {} (.tar)</a></p>)",
        domain::percent::form_encode(*folder), *folder_name));

  // Overdue tasks.
  if (!data.due.empty()) {
    line(trusted(R"(<section class="panel warn-panel" aria-labelledby="overdue-h">)"));
    line(trusted(R"(<h2 id="overdue-h"><span aria-hidden="true">!</span> Tarefas atrasadas</h2>)"));
    line(trusted(R"(<ul class="plain">)"));
    for (const meetings::DueTask& task : data.due)
      line(html::format(R"(<li><a href="/meetings/{}">{}</a> <span class="muted">— {} · venceu em {}</span></li>)",
                        task.meeting_id, task.body, task.meeting_title, due_text(task.due_date)));
    line(trusted("</ul>"));
    line(trusted(R"(<p><a href="/actions">Ver todas as tarefas</a></p>)"));
    line(trusted("</section>"));
  }

  // Recording now.
  if (!data.live.empty()) {
    line(trusted(R"(<section aria-labelledby="live-h"><h2 id="live-h">Gravando agora</h2>)"));
    // Appended to `body` directly, so list and closing tag stay on the line of their heading.
    body += lists.live;
    body += trusted("</section>");
  }

  // The rest of today's agenda.
  if (!context.today.empty()) {
    Html today = trusted(
        R"(<section class="panel" aria-labelledby="today-h"><h2 id="today-h">Hoje na agenda</h2><ul class="plain">)");
    for (const calendars::Shown& item : context.today) {
      // Uses >=, so an item is marked from the very instant it starts. home_redrawn_at relies on
      // this when it skips times equal to `now`.
      Html now_mark = now >= item.event.starts_at ? trusted(R"( <span class="ready">agora</span>)") : Html();
      today += html::format(
          R"(<li><span class="seg-time">{}–{}</span> <strong>{}</strong>{} <span class="muted">· {}</span> {} {}</li>)",
          calendar_ui::clock_time(item.event.starts_at, viewer), calendar_ui::clock_time(item.event.ends_at, viewer),
          item.event.title, now_mark, item.calendar, calendar_ui::join_button(item, "small"),
          calendar_ui::prepare_or_open(session, item, viewer, "small", true));
    }
    today += trusted(R"(</ul><p><a href="/calendar?view=day">Ver o dia na agenda</a></p></section>)");
    line(std::move(today));
  }

  // Upcoming and recent.
  line(html::format(R"(<section aria-labelledby="up-h"><h2 id="up-h">{}</h2>)",
                    context.archived ? "Arquivadas" : "Próximas"));
  body += lists.upcoming;
  body += trusted("</section>");
  line(trusted(R"(<section aria-labelledby="recent-h"><h2 id="recent-h">Recentes</h2>)"));
  body += lists.recent;
  body += trusted("</section>");
  line(trusted("</div>"));
  line(trusted("</div>"));

  PageFrame frame = signed_in("Reuniões", session, banner, ok, error);
  // The frame gets the bare address, whatever folder or archive filter is in use.
  frame.address = "/";
  return layout(frame, body);
}

// Takes the earliest of several candidate instants. Each candidate lies after `now`, so the result
// does too, and a caller that waits for it cannot be sent round in a loop at the same instant.
domain::time::Instant home_redrawn_at(domain::time::Instant now, const domain::time::Zone& viewer,
                                      std::span<const calendars::Shown> today) {
  using domain::time::Instant;
  const auto local =
      cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(now + kNewNoteAhead), viewer.tz());
  // Goes to the start of the minute after the offered time, then back by the offset. At 10:02:30
  // the form offers 10:07, the next value is 10:08, and so the page changes at 10:03:00. If the
  // offered time falls exactly on a minute, the change is a full minute away.
  Instant until = std::chrono::time_point_cast<Instant::duration>(
                      cctz::convert(cctz::civil_second(cctz::civil_minute(local) + 1), viewer.tz())) -
                  kNewNoteAhead;
  // Counts in civil days of the viewer's zone rather than adding 24 hours, so the end of the day
  // is right on days when the clocks change.
  const auto day = cctz::civil_day(cctz::convert(now, viewer.tz()));
  until = std::min(
      until, std::chrono::time_point_cast<Instant::duration>(cctz::convert(cctz::civil_second(day + 1), viewer.tz())));
  // Times at or before `now` are skipped, since the page drawn at `now` already shows their
  // effect. For an item running from 9:00 to 10:00 at 9:30, only the end counts.
  for (const calendars::Shown& item : today)
    for (const Instant at : {item.event.starts_at, item.event.ends_at})
      if (at > now) until = std::min(until, at);
  return until;
}

}  // namespace ui
