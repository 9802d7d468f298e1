/*
 * Draws the page of one person from records that the caller passes in. Each block is a function
 * that returns its own piece of HTML, and the entry point joins them from what comes next to what
 * is past: contact line, coming events, open items, decisions, meetings. The session's time zone
 * is resolved once; events take it as a zone and the meeting cards take its name. Events and open
 * items keep their panel when empty, while decisions vanish.
 */
#include "ui/person_page.hpp"

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "ui/calendar_ui.hpp"
#include "ui/frame.hpp"
#include "workspace/people.hpp"

using core::MeetingStatus;

namespace ui {

namespace {

using domain::status::MeetingStatus;
using html::trusted;

Html meeting_link(std::string_view id, std::string_view title) {
  return html::format(R"(<a href="/meetings/{}">{}</a>)", id, title);
}

// Joins the parts that exist: both give “e-mail · company”, a company alone starts without the
// dot, and with neither the paragraph is still drawn, empty.
Html lead(const people::Person& p) {
  Html text;
  if (p.email) text = email_address(*p.email);
  if (p.company) text += html::format("{}{}", text.empty() ? "" : " · ", *p.company);
  return html::format(R"(<p class="lead">{}</p>)", text);
}

// The 30 days are only words here: the list is drawn as given, so whoever fills it must keep to
// that range.
Html next_events(const core::Session& session, std::span<const calendars::Shown> upcoming,
                 const domain::time::Zone& viewer) {
  Html out = trusted(R"(<section class="panel" aria-labelledby="next-h"><h2 id="next-h">Próximas reuniões</h2>)");
  if (upcoming.empty()) {
    out += trusted(R"(<p class="empty">Nada marcado com essa pessoa nos próximos 30 dias.</p>)");
  } else {
    out += trusted(R"(<ul class="plain">)");
    for (const calendars::Shown& item : upcoming)
      out += html::format(R"(<li>{} <strong>{}</strong> <span class="muted">· {} · {}</span></li>)",
                          calendar_ui::prepare_or_open(session, item, viewer, "small", true), item.event.title,
                          domain::time::human(item.event.starts_at, viewer), item.calendar);
    out += trusted("</ul>");
  }
  return out + trusted("</section>");
}

Html open_items(std::span<const people::OpenItem> items) {
  Html out =
      trusted(R"(<section class="panel" aria-labelledby="open-h"><h2 id="open-h">Em aberto com essa pessoa</h2>)");
  if (items.empty()) {
    out += trusted(R"(<p class="empty">Nada em aberto com essa pessoa.</p>)");
  } else {
    out += trusted(R"(<ul class="plain">)");
    for (const people::OpenItem& i : items) {
      Html due;
      // The deadline is optional and brings its own separator, so an item without one ends right
      // after the meeting link.
      if (i.due_date) due = html::format(" · prazo {}", due_text(*i.due_date));
      out += html::format(R"(<li>{} <span class="muted">· {}{}</span></li>)", i.body,
                          meeting_link(i.meeting_id, i.meeting_title), due);
    }
    out += trusted("</ul>");
  }
  return out + trusted("</section>");
}

// No decisions gives empty HTML, heading included; the page tests for that before it adds the
// block.
Html decided(std::span<const people::PersonDecision> decisions) {
  if (decisions.empty()) return {};
  Html out = trusted(
      R"(<section class="panel" aria-labelledby="decided-h"><h2 id="decided-h">Decidido com essa pessoa</h2><ul class="plain">)");
  for (const people::PersonDecision& d : decisions)
    out += html::format(R"(<li>{} <span class="muted">· {}</span></li>)", d.body,
                        meeting_link(d.meeting_id, d.meeting_title));
  return out + trusted("</ul></section>");
}

Html meetings(std::span<const people::PersonMeeting> list, std::string_view viewer_zone) {
  Html cards;
  for (const people::PersonMeeting& m : list) {
    // The stored status is text. A value that does not parse gets the badge of a draft, so the
    // card is still drawn.
    auto status = MeetingStatus::parse(m.status);
    std::optional<std::string_view> date;
    if (m.date) date = *m.date;
    cards += html::format(
        R"(<li class="card"><a class="card-link" href="/meetings/{}"><span class="card-title">{}</span></a>)"
        R"(<div class="card-meta">{} {}</div></li>)",
        m.id, m.title, when(date, viewer_zone, viewer_zone),
        badge(status ? *status : MeetingStatus(MeetingStatus::Draft)));
  }
  return html::format(
      R"(<section aria-labelledby="met-h"><h2 id="met-h">Reuniões ({})</h2><ul class="cards">{}</ul></section>)",
      list.size(), cards);
}

}  // namespace

std::string person(const core::Session& session, const capture::LiveBanner* banner, const people::Page& page,
                   std::span<const calendars::Shown> upcoming) {
  const domain::time::Zone viewer = domain::time::zone_or_utc(session.timezone);
  Html body = trusted(R"(<p><a href="/people">← Pessoas</a></p>)");
  body += html::format("<h1>{}</h1>", page.person.name);
  body += lead(page.person) + trusted("\n");
  body += next_events(session, upcoming, viewer) + trusted("\n");
  body += open_items(page.open_items) + trusted("\n");
  // Tested so that a person without decisions leaves no blank line in the page.
  if (Html d = decided(page.decisions); !d.empty()) body += d + trusted("\n");
  body += meetings(page.meetings, viewer.name());
  return layout(signed_in(page.person.name, session, banner, std::nullopt, std::nullopt), body);
}

}  // namespace ui
