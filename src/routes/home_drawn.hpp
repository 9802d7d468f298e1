// The home page as the server last drew it: its card lists and whole pages, kept for the next
// request that would draw them the same. The App holds them (App::home_drawn), made empty at the
// start (boot::make_caches), so two Apps of one process share nothing.
#pragma once

#include <cctz/civil_time.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendars/calendars.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "notes/review.hpp"
#include "ui/home_page.hpp"

namespace http {

// The owner's folders that are not archived and templates, each by name: the new-note form's
// choices and the chips.
struct Choices {
  std::vector<review::Choice> folders;
  std::vector<review::Choice> templates;
};

// The last 64 drawings of one kind, each new one in place of the oldest.
template <class Drawn>
class LastDrawn {
 public:
  // What `take` gives of the first drawing it gives something of.
  template <class Take>
  auto first(Take&& take) -> decltype(take(std::declval<const Drawn&>())) {
    std::lock_guard lock(mutex_);
    for (const std::optional<Drawn>& d : drawn_)
      if (d)
        if (auto got = take(*d)) return got;
    return {};
  }
  void keep(Drawn d) {
    std::lock_guard lock(mutex_);
    drawn_[next_] = std::move(d);
    next_ = (next_ + 1) % drawn_.size();
  }

 private:
  std::mutex mutex_;
  std::array<std::optional<Drawn>, 64> drawn_;
  std::size_t next_ = 0;  // the oldest drawing, which the next one replaces
};

// The home page's card lists as last drawn, for a home data (held: its address names it), a viewer
// zone and the viewer's day. While meetings::home gives the same data (nothing committed since,
// and at most a second), the page is drawn again around the lists kept here instead of drawing
// every card again.
class DrawnLists {
 public:
  std::shared_ptr<const ui::HomeLists> get(const std::shared_ptr<const meetings::Home>& data,
                                           const domain::time::Zone& viewer, domain::time::Instant now) {
    if (auto lists = find(data, viewer, now)) return lists;
    const auto day = cctz::civil_day(cctz::convert(now, viewer.tz()));
    auto lists = std::make_shared<const ui::HomeLists>(ui::home_lists(*data, viewer, now));
    drawn_.keep(Drawn{data, std::string(viewer.name()), day, lists});
    return lists;
  }
  // The lists as last drawn for them, without drawing: null when none are.
  std::shared_ptr<const ui::HomeLists> find(const std::shared_ptr<const meetings::Home>& data,
                                            const domain::time::Zone& viewer, domain::time::Instant now) {
    const auto day = cctz::civil_day(cctz::convert(now, viewer.tz()));
    return drawn_.first(
        [&](const Drawn& d) { return d.data == data && d.day == day && d.zone == viewer.name() ? d.lists : nullptr; });
  }

 private:
  struct Drawn {
    std::shared_ptr<const meetings::Home> data;
    std::string zone;
    cctz::civil_day day;
    std::shared_ptr<const ui::HomeLists> lists;
  };
  LastDrawn<Drawn> drawn_;
};

// The home page as last drawn for a session's view, and what it was drawn from. While the kept
// reads it was drawn from are still what the page reads (the same data, choices, today's items and
// cards: each is read again once its read no longer holds, at least every second), for the same
// session and flash, and until the clock reaches the first instant at which the page would be
// drawn otherwise (the new note's default time moves on a minute, one of today's items starts or
// ends), it is answered again as drawn. A page with a refused form or an error, or with a
// recording's banner (whose clock moves), is always drawn anew.
class DrawnPages {
 public:
  struct From {
    std::shared_ptr<const meetings::Home> data;
    std::shared_ptr<const Choices> choices;
    std::shared_ptr<const std::vector<calendars::Shown>> today;  // none outside the plain view
    std::shared_ptr<const ui::HomeLists> cards;
    // What the page shows of the session.
    std::string id, email, display_name, timezone, csrf;
    std::optional<std::string> folder;
    bool archived = false;
    std::optional<std::string> flash;

    bool operator==(const From&) const = default;
  };

  // The page drawn from `from`, when it is still the page at `now`.
  std::optional<std::string> find(const From& from, domain::time::Instant now) {
    return drawn_.first([&](const Drawn& d) -> std::optional<std::string> {
      if (now >= d.drawn_at && now < d.until && d.from == from) return *d.page;
      return std::nullopt;
    });
  }
  // Keeps the page drawn at `now` from `from`, the page until `until`.
  void keep(From from, domain::time::Instant now, domain::time::Instant until, std::string page) {
    drawn_.keep(Drawn{std::move(from), now, until, std::make_shared<const std::string>(std::move(page))});
  }

 private:
  struct Drawn {
    From from;
    domain::time::Instant drawn_at;
    domain::time::Instant until;
    std::shared_ptr<const std::string> page;
  };
  LastDrawn<Drawn> drawn_;
};

// The two, as the App holds them.
struct HomeDrawings {
  DrawnLists lists;
  DrawnPages pages;
};

}  // namespace http
