/*
 * Turns the text of iCalendar dates, date-times and durations into typed values, giving nothing
 * for text that does not fit. read_time() chooses the form, passes the digits to the strict
 * fixed-width readers, and asks TzidSource::resolve() for a zone only once a date-time without a
 * final Z has been read. date_time_value() feeds it from a content line, while duration() works
 * alone.
 */
#include "domain/ical_values.hpp"

#include <cstdint>
#include <limits>

#include "domain/ical_parse_work.hpp"
#include "domain/ical_text.hpp"

namespace domain::ical {

namespace {

// The caller checks the length first: both bytes are read without a bounds check. `out` is left
// unset on failure.
bool two_digits(std::string_view s, std::size_t at, int& out) {
  if (!is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// "YYYYMMDD", exactly.
std::optional<cctz::civil_day> read_date(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  int y1, y2, m, d;
  if (!two_digits(s, 0, y1) || !two_digits(s, 2, y2) || !two_digits(s, 4, m) || !two_digits(s, 6, d))
    return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  cctz::civil_day day(y1 * 100 + y2, m, d);
  // cctz normalises 31 April to 1 May, so a changed month or day reveals a date that does not
  // exist.
  if (day.month() != m || day.day() != d) return std::nullopt;  // 31 April and the like
  return day;
}

// "YYYYMMDDTHHMMSS", exactly.
std::optional<cctz::civil_second> read_date_time(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  auto day = read_date(s.substr(0, 8));
  if (!day) return std::nullopt;
  int h, mi, se;
  if (!two_digits(s, 9, h) || !two_digits(s, 11, mi) || !two_digits(s, 13, se)) return std::nullopt;
  // A leap second such as 23:59:60 is refused here; cctz would otherwise carry it into the next
  // day.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  return cctz::civil_second(day->year(), day->month(), day->day(), h, mi, se);
}

}  // namespace

// A known zone wins over the TZID text, which is how a rule's UNTIL takes the zone of its event's
// start.
std::optional<cctz::time_zone> TzidSource::resolve() const {
  if (known) return *known;
  if (!tzid) return std::nullopt;
  return cache ? cache->get(*tzid) : time_zone(*tzid);
}

std::optional<IcsTime> read_time(std::string_view raw, const std::string* value_param, const TzidSource& tz) {
  std::string_view v = trim(raw);
  // A value declared as DATE must be eight digits; there is no second attempt to read it as a
  // date-time.
  if ((value_param && iequals(*value_param, "DATE")) || v.size() == 8) {
    auto day = read_date(v);
    if (!day) return std::nullopt;
    return IcsTime::date(*day);
  }
  if (v.empty()) return std::nullopt;
  // Tested before the zone is resolved, so a final Z outranks any TZID.
  if (v.back() == 'Z' || v.back() == 'z') {
    auto at = read_date_time(v.substr(0, v.size() - 1));
    if (!at) return std::nullopt;
    return IcsTime::utc(*at);
  }
  auto at = read_date_time(v);
  if (!at) return std::nullopt;
  // An unresolved zone does not reject the value: the same wall time is kept as floating.
  if (auto zone = tz.resolve()) return IcsTime::zoned(*at, *zone);
  return IcsTime::floating(*at);
}

// Example: "P1DT2H" adds 86,400,000 and 7,200,000 to give 93,600,000 ms; a leading "-" negates the
// sum.
std::optional<std::chrono::milliseconds> duration(std::string_view value) {
  std::string_view s = trim(value);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] != 'P') return std::nullopt;
  s.remove_prefix(1);
  constexpr std::int64_t max_ms = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;  // milliseconds, never negative until the sign is applied
  bool time_part = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == 'T') {
      time_part = true;
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // Each number needs digits and a designator after them, so "PD" and "P5" both fail.
    if (i == start || i == s.size()) return std::nullopt;
    auto n = read_signed(s.substr(start, i - start), 0, std::numeric_limits<std::int64_t>::max());
    if (!n) return std::nullopt;
    std::int64_t unit;
    switch (s[i]) {
      case 'W': unit = 604800; break;
      case 'D': unit = 86400; break;
      case 'H': unit = 3600; break;
      case 'M': unit = 60; break;
      case 'S': unit = 1; break;
      default: return std::nullopt;
    }
    bool date_designator = s[i] == 'W' || s[i] == 'D';
    // W and D must come before the T, and H, M and S after it. M therefore means minutes only, and
    // "P1M" is refused.
    if (date_designator == time_part) return std::nullopt;
    ++i;
    // Both limits are tested before the arithmetic, since signed overflow would be undefined. With
    // the total kept at or below the maximum, negating it cannot overflow either.
    if (*n > max_ms / (unit * 1000)) return std::nullopt;
    std::int64_t item = *n * unit * 1000;
    if (item > max_ms - total) return std::nullopt;
    total += item;
  }
  return std::chrono::milliseconds(negative ? -total : total);
}

std::optional<IcsTime> date_time_value(const ContentLine& line) {
  return read_time(line.value, line.param("VALUE"), TzidSource{line.param("TZID"), nullptr, nullptr});
}

}  // namespace domain::ical
