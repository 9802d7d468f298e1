// The time grid of the agenda's day and week views: items shorter than a day placed as blocks in
// 96 quarter-hour rows, overlapping ones side by side, all by position classes (r, s, c, w).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/html.hpp"
#include "domain/time.hpp"
#include "ui/calendar_ui.hpp"

namespace calendar_ui {

// An item of the agenda list that gets a block: its position in the list and its UTC times.
struct Timed {
  std::size_t index = 0;
  domain::time::Instant starts_at;
  domain::time::Instant ends_at;
};

// One item placed on one day.
struct Placed {
  std::size_t index = 0;     // into the agenda list
  std::uint32_t row = 1;     // 1..96, a quarter hour each
  std::uint32_t span = 1;    // rows, 1..96
  std::uint32_t column = 1;  // first of 12 width units, 1..12
  std::uint32_t width = 12;  // 12, 6, 4, 3 or 2

  bool operator==(const Placed&) const = default;
};

// One member of a group of items that overlap one another: minutes from local midnight (end at
// most 1454) and its column from 0.
struct Member {
  std::size_t index = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t column = 0;
};
using Cluster = std::vector<Member>;

// Appends the cluster's members as placed blocks, in cluster order, and empties the cluster. Six
// columns at most are drawn: members past the sixth share the last one.
void flush(Cluster& cluster, std::vector<Placed>& out);

// The blocks of the timed items on that local day, cluster after cluster.
std::vector<Placed> lay_out(Date day, std::span<const Timed> items, const domain::time::Zone& zone);

// What the time grid draws besides the agenda list.
struct GridInput {
  std::span<const calendars::Shown> shown;  // the agenda list
  std::span<const Timed> timed;             // its items without spans_days, in agenda order
  AgendaPlace context;
  Date first;  // the days drawn: first..last (one or seven)
  Date last;
  Date today;
  domain::time::Instant now;
};

// Day heads, the all-day strip, the hour labels and the day columns with their blocks and, on
// today, the current-time line.
html::Html time_grid(const GridInput& input, const domain::time::Zone& zone);

}  // namespace calendar_ui
