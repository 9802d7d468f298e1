// The recurrence rules (RRULE) that the expansion of recurring events walks: a rule read from its
// text, and the candidate dates of each of its periods. Not for use outside the module.
#pragma once

#include <cctz/civil_time.h>

#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/ical.hpp"

namespace domain::ical {

enum class Freq { Daily, Weekly, Monthly, Yearly };

// The BYDAY entries of a rule, repeated entries collapsed: for each weekday (Monday 0 .. Sunday
// 6), whether it is listed without an ordinal, and the ordinals it is listed with, counted from
// the start of the month or from its end (1 to 53 each).
struct Weekdays {
  std::array<bool, 7> every{};
  std::array<std::bitset<54>, 7> from_start{};
  std::array<std::bitset<54>, 7> from_end{};
  std::uint8_t listed = 0;  // bit w: weekday w is listed, with an ordinal or without

  bool empty() const { return listed == 0; }
  bool has(int day) const { return (listed >> day) & 1; }
  void add(int ordinal, int day) {
    listed = static_cast<std::uint8_t>(listed | (1 << day));
    if (ordinal == 0) every[day] = true;
    else if (ordinal > 0) from_start[day].set(static_cast<std::size_t>(ordinal));
    else from_end[day].set(static_cast<std::size_t>(-ordinal));
  }
};

// A list of signed values 1..N and -N..-1 (month days, set positions), repeated values collapsed.
template <std::size_t N>
struct SignedSet {
  std::bitset<N + 1> from_start;
  std::bitset<N + 1> from_end;
  bool any = false;

  void add(int v) {
    any = true;
    if (v > 0) from_start.set(static_cast<std::size_t>(v));
    else from_end.set(static_cast<std::size_t>(-v));
  }
  // Whether the value picks position `i` (1-based) of `n`.
  bool picks(std::size_t i, std::size_t n) const {
    return (i <= N && from_start[i]) || (n + 1 - i <= N && from_end[n + 1 - i]);
  }
};

struct Rule {
  Freq freq = Freq::Daily;
  std::optional<std::uint64_t> count;
  std::optional<IcsTime> until;
  std::int64_t interval = 1;
  Weekdays weekdays;
  std::uint16_t months = 0;  // bit m: month m (1..12) is listed
  SignedSet<31> month_days;
  SignedSet<366> set_positions;

  bool has_month(int m) const { return (months >> m) & 1; }
  int month_count() const { return std::popcount(months); }
};

// The rule of an RRULE text for an event starting at `start`, or nothing when invalid. Repeated
// values of a list part count once: the lists are sets.
std::optional<Rule> read_rule(std::string_view text, const IcsTime& start);

// The start of a rule's periods: the start's date as written, its day number and its weekday.
struct Anchor {
  cctz::civil_day day;
  std::int64_t number;
  int weekday;

  explicit Anchor(const IcsTime& start);
};

// The candidate dates of period `p`, ascending and without duplicates.
void candidates(const Rule& rule, const Anchor& start, std::int64_t p, std::vector<cctz::civil_day>& out);

// The most work one period of the rule can do: the days its candidates() looks at (a month is
// looked at in about 32 steps, whatever the rule lists), and as many again to pick set positions.
std::int64_t period_work(const Rule& rule);

}  // namespace domain::ical
