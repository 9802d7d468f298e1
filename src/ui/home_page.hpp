// The home page "Reuniões" and its meeting cards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/html.hpp"
#include "domain/time.hpp"
#include "ui/frame.hpp"
#include "ui/records_fwd.hpp"

namespace ui {

// What the home route gathers for the page besides the meetings.
struct HomeContext {
  std::span<const review::Choice> folders;    // unarchived folders, by name
  std::span<const review::Choice> templates;  // by name
  std::span<const calendars::Shown> today;    // what is left of today's agenda, by start, at most 8
  std::optional<std::string_view> folder;     // the folder filter of the view
  bool archived = false;                      // the archived view
  const Refill* refill = nullptr;             // a refused new-note form, drawn again
};

// One meeting card of the home lists: title link, time, badge, consent readiness (drafts only),
// folder chip, open tasks and calendar origin.
html::Html meeting_card(const core::Meeting& meeting, std::optional<std::string_view> folder_name,
                        std::int64_t attendees, std::int64_t consented, std::int64_t open_actions,
                        std::string_view viewer_zone);

// The cards in order as a list, or the empty-list text in a paragraph.
html::Html card_list(std::span<const meetings::Card> cards, std::string_view viewer_zone, std::string_view empty_text);

// The card lists of the home page, drawn: the meetings recording now, the upcoming ones, and the
// recent ones grouped by day. They depend on the data, the viewer zone and (the groups' labels)
// the viewer's day only, so a page drawn again from the same data may take them as they are.
struct HomeLists {
  html::Html live;      // empty when nothing records
  html::Html upcoming;  // the list, or its empty-list text
  html::Html recent;    // the groups, or the empty-list text
};
HomeLists home_lists(const meetings::Home& data, const domain::time::Zone& viewer, domain::time::Instant now);

// The home page "Reuniões": search box, new-note form, folder chips, overdue tasks, recordings,
// today's agenda, upcoming meetings and the recent ones grouped by day, the lists as home_lists
// drew them from `data`. `now` is the current instant; the viewer zone is the session's.
std::string home(const core::Session& session, const capture::LiveBanner* banner, const meetings::Home& data,
                 const HomeLists& lists, const HomeContext& context, domain::time::Instant now,
                 std::optional<std::string_view> ok, std::optional<std::string_view> error);

// The first instant after `now` at which the home page drawn at `now` for the viewer would be drawn
// otherwise: the new note's default time (five minutes on, to the minute) moves on, the viewer's
// day ends (the recent meetings are grouped by it), or one of `today`'s items starts (it is marked
// "agora") or ends (it leaves the list).
domain::time::Instant home_redrawn_at(domain::time::Instant now, const domain::time::Zone& viewer,
                                      std::span<const calendars::Shown> today);

}  // namespace ui
