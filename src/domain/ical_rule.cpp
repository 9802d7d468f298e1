#include "domain/ical_rule.hpp"

#include <algorithm>
#include <utility>

#include "domain/ical_text.hpp"
#include "domain/ical_values.hpp"

namespace domain::ical {

namespace {

// Calls `item` with each comma-separated piece, trimmed; false as soon as `item` says so.
template <class F>
bool each_item(std::string_view list, F&& item) {
  while (true) {
    std::size_t comma = list.find(',');
    if (!item(trim(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// The weekday of a two-letter code in any ASCII case (Monday 0), or nothing.
std::optional<int> weekday_code(std::string_view two) {
  static constexpr std::string_view codes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (int i = 0; i < 7; ++i)
    if (iequals(two, codes[i])) return i;
  return std::nullopt;
}

}  // namespace

// The rule of an RRULE text for an event starting at `start`, or nothing when invalid. Repeated
// values of a list part count once: the lists are sets.
std::optional<Rule> read_rule(std::string_view text, const IcsTime& start) {
  Rule rule;
  std::optional<std::string_view> freq;
  std::string_view rest = trim(text);
  bool more = true;
  while (more) {
    std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    more = semi != std::string_view::npos;
    if (more) rest.remove_prefix(semi + 1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    if (iequals(key, "FREQ")) {
      freq = value;
    } else if (iequals(key, "COUNT")) {
      std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
      auto n = read_unsigned(digits);
      if (!n || *n == 0) return std::nullopt;
      rule.count = *n;
    } else if (iequals(key, "UNTIL")) {
      const cctz::time_zone* zone = start.form == IcsTime::Form::Zoned ? &start.zone : nullptr;
      rule.until = read_time(value, nullptr, TzidSource{nullptr, nullptr, zone});
    } else if (iequals(key, "INTERVAL")) {
      auto n = read_signed(value, 1, 1000);
      if (!n) return std::nullopt;
      rule.interval = *n;
    } else if (iequals(key, "BYDAY")) {
      bool ok = each_item(value, [&](std::string_view item) {
        // Two characters at least, the last two a weekday code; an item shorter than that in
        // characters is also shorter in bytes or has no code.
        if (item.size() < 2) return false;
        auto day = weekday_code(item.substr(item.size() - 2));
        if (!day) return false;
        std::string_view prefix = item.substr(0, item.size() - 2);
        int ordinal = 0;
        if (!prefix.empty()) {
          auto n = read_signed(prefix, -53, 53);
          if (!n || *n == 0) return false;
          ordinal = static_cast<int>(*n);
        }
        rule.weekdays.add(ordinal, *day);
        return true;
      });
      if (!ok) return std::nullopt;
    } else if (iequals(key, "BYMONTH")) {
      bool ok = each_item(value, [&](std::string_view item) {
        auto n = read_unsigned(item.starts_with('+') ? item.substr(1) : item);
        if (!n || *n < 1 || *n > 12) return false;
        rule.months = static_cast<std::uint16_t>(rule.months | (1u << *n));
        return true;
      });
      if (!ok) return std::nullopt;
    } else if (iequals(key, "BYMONTHDAY")) {
      bool ok = each_item(value, [&](std::string_view item) {
        auto n = read_signed(item, -31, 31);
        if (!n || *n == 0) return false;
        rule.month_days.add(static_cast<int>(*n));
        return true;
      });
      if (!ok) return std::nullopt;
    } else if (iequals(key, "BYSETPOS")) {
      bool ok = each_item(value, [&](std::string_view item) {
        auto n = read_signed(item, -366, 366);
        if (!n || *n == 0) return false;
        rule.set_positions.add(static_cast<int>(*n));
        return true;
      });
      if (!ok) return std::nullopt;
    }
  }
  if (!freq) return std::nullopt;
  if (iequals(*freq, "DAILY")) rule.freq = Freq::Daily;
  else if (iequals(*freq, "WEEKLY")) rule.freq = Freq::Weekly;
  else if (iequals(*freq, "MONTHLY")) rule.freq = Freq::Monthly;
  else if (iequals(*freq, "YEARLY")) rule.freq = Freq::Yearly;
  else return std::nullopt;
  return rule;
}

namespace {

// ---- Candidate dates ----

int weekday_of(cctz::civil_day d) { return static_cast<int>(cctz::get_weekday(d)); }

int month_length(cctz::civil_month m) { return (cctz::civil_day(m + 1) - 1).day(); }

// ---- Day numbers ----
//
// A period of a rule is anchored by adding days to the start's date. cctz normalises a date that
// far from a month's days in a loop over centuries, years and months (more than 150 ns for a
// step of a few thousand days), so the walk adds to a day number instead and reads its year,
// month and day in a few multiplications (C. Neri and L. Schneider, "Euclidean affine functions
// and their application to calendar algorithms", 2022), making a date only for the days it keeps.

const cctz::civil_day kEpochDay(1970, 1, 1);

// Days since 1970-01-01 (negative before it); cctz's difference costs no loop.
std::int64_t day_number(cctz::civil_day d) { return d - kEpochDay; }

// The day numbers whose dates `ymd_of` reads: years -32800 to about 2.9 million. Periods anchored
// outside them are empty.
constexpr std::int64_t kFirstDayNumber = -12'699'422;
constexpr std::int64_t kLastDayNumber = 1'000'000'000;

struct Ymd {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The date of a day number within [kFirstDayNumber, kLastDayNumber].
Ymd ymd_of(std::int64_t number) {
  // Counted from 1 March of year -32800, so that every quantity is unsigned and fits 32 bits.
  constexpr std::uint32_t kEras = 82;
  constexpr std::uint32_t kShift = 719468 + 146097 * kEras;
  const auto n = static_cast<std::uint32_t>(number + kShift);
  const std::uint32_t n1 = 4 * n + 3;
  const std::uint32_t century = n1 / 146097;
  const std::uint32_t n2 = (n1 % 146097) | 3;
  const std::uint64_t p2 = std::uint64_t{2939745} * n2;
  const auto year_of_century = static_cast<std::uint32_t>(p2 >> 32);
  // The two divisions by constants written as the multiplications a compiler makes of them
  // (exact for every 32-bit dividend), which it does not always make where it deems the code
  // cold: x / 2939745 / 4 and x / 2141.
  const auto day_of_year =  // from 1 March
      static_cast<std::uint32_t>((std::uint64_t{static_cast<std::uint32_t>(p2)} * 1531969483) >> 54);
  const std::uint32_t n3 = 2141 * day_of_year + 197913;
  const bool january_or_february = day_of_year >= 306;
  const auto month = static_cast<int>((n3 >> 16) - (january_or_february ? 12 : 0));
  const auto day = static_cast<int>(((std::uint64_t{n3 & 0xffff} * 1027101007) >> 41) + 1);
  const std::int64_t year =
      std::int64_t{100} * century + year_of_century - std::int64_t{400} * kEras + (january_or_february ? 1 : 0);
  return {year, month, day};
}

cctz::civil_day day_of(const Ymd& d) { return cctz::civil_day(d.year, d.month, d.day); }

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int weekday_of_number(std::int64_t number) { return static_cast<int>(((number + 3) % 7 + 7) % 7); }

int month_length(std::int64_t year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kLengths[month - 1];
}

// Days of one month as bits: bit d stands for day d (1..31).
using DayBits = std::uint32_t;

// The days of a month of `length` days that the month days pick (a negative n counts from the
// end: length + 1 + n).
DayBits month_day_bits(const SignedSet<31>& month_days, int length) {
  DayBits bits = 0;
  for (int d = 1; d <= length; ++d)
    if (month_days.picks(static_cast<std::size_t>(d), static_cast<std::size_t>(length))) bits |= DayBits{1} << d;
  return bits;
}

// The days of month `m` that the weekday entries pick (ordinals count within the month).
DayBits weekday_bits(const Weekdays& weekdays, cctz::civil_month m, int length) {
  const int first_weekday = weekday_of(cctz::civil_day(m));
  DayBits bits = 0;
  for (int day = 0; day < 7; ++day) {
    if (!weekdays.has(day)) continue;
    const int earliest = 1 + (day - first_weekday + 7) % 7;
    const int count = (length - earliest) / 7 + 1;  // how many of this weekday the month has
    for (int k = 1; k <= count; ++k) {
      const auto nth = static_cast<std::size_t>(k), nth_last = static_cast<std::size_t>(count - k + 1);
      if (weekdays.every[day] || weekdays.from_start[day][nth] || weekdays.from_end[day][nth_last])
        bits |= DayBits{1} << (earliest + 7 * (k - 1));
    }
  }
  return bits;
}

// Keeps the days whose weekday is listed, ordinals ignored.
DayBits only_listed_weekdays(DayBits bits, const Weekdays& weekdays, cctz::civil_month m) {
  const int first_weekday = weekday_of(cctz::civil_day(m));
  for (int d = 1; d <= 31; ++d)
    if (((bits >> d) & 1) && !weekdays.has((first_weekday + d - 1) % 7)) bits &= ~(DayBits{1} << d);
  return bits;
}

// The days of month `m` of a MONTHLY or YEARLY period: its month days, else its weekdays, else
// the start's day when the month has it (no clamping).
DayBits month_bits(const Rule& rule, cctz::civil_month m, int start_day) {
  const int length = month_length(m);
  if (rule.month_days.any) return month_day_bits(rule.month_days, length);
  if (!rule.weekdays.empty()) return weekday_bits(rule.weekdays, m, length);
  return start_day <= length ? DayBits{1} << start_day : 0;
}

// The days of some months of one period, as bits, the months ascending.
struct MonthDays {
  std::array<std::pair<cctz::civil_month, DayBits>, 12> months;
  std::size_t count = 0;

  void add(cctz::civil_month m, DayBits bits) { months[count++] = {m, bits}; }
};

// Appends the days of the months, or only those the set positions pick out of them; the dates
// are made only for the days kept.
void append_days(const MonthDays& days, const SignedSet<366>& positions, std::vector<cctz::civil_day>& out) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < days.count; ++k) n += static_cast<std::size_t>(std::popcount(days.months[k].second));
  std::size_t i = 0;
  for (std::size_t k = 0; k < days.count; ++k) {
    const auto& [m, bits] = days.months[k];
    for (DayBits b = bits; b != 0; b &= b - 1)
      if (++i, !positions.any || positions.picks(i, n))
        out.push_back(cctz::civil_day(m.year(), m.month(), std::countr_zero(b)));
  }
}

// Keeps the days the set positions pick out of the ascending `days`, still ascending.
void apply_set_positions(const SignedSet<366>& positions, std::vector<cctz::civil_day>& days) {
  if (!positions.any) return;
  const std::size_t n = days.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (positions.picks(i + 1, n)) days[kept++] = days[i];
  days.resize(kept);
}

}  // namespace

Anchor::Anchor(const IcsTime& start) : day(start.day()), number(day_number(day)), weekday(weekday_of_number(number)) {}

// The candidate dates of period `p`, ascending and without duplicates.
void candidates(const Rule& rule, const Anchor& start, std::int64_t p, std::vector<cctz::civil_day>& out) {
  out.clear();
  const cctz::civil_day& start_day = start.day;
  const std::int64_t step = p * rule.interval;
  switch (rule.freq) {
    case Freq::Daily: {
      const std::int64_t number = start.number + step;
      if (number < kFirstDayNumber || number > kLastDayNumber) return;
      const Ymd d = ymd_of(number);
      if (rule.months != 0 && !rule.has_month(d.month)) return;
      if (rule.month_days.any && !rule.month_days.picks(static_cast<std::size_t>(d.day),
                                                        static_cast<std::size_t>(month_length(d.year, d.month))))
        return;
      if (!rule.weekdays.empty() && !rule.weekdays.has(weekday_of_number(number))) return;
      out.push_back(day_of(d));
      return;
    }
    case Freq::Weekly: {
      const std::int64_t monday = start.number - start.weekday + 7 * step;
      if (monday < kFirstDayNumber || monday + 6 > kLastDayNumber) return;
      for (int i = 0; i < 7; ++i) {
        bool listed = rule.weekdays.empty() ? i == start.weekday : rule.weekdays.has(i);
        if (!listed) continue;
        const Ymd d = ymd_of(monday + i);
        if (rule.months != 0 && !rule.has_month(d.month)) continue;
        out.push_back(day_of(d));
      }
      break;
    }
    case Freq::Monthly: {
      cctz::civil_month m = cctz::civil_month(start_day) + step;
      if (rule.months != 0 && !rule.has_month(m.month())) return;
      DayBits bits = month_bits(rule, m, start_day.day());
      if (rule.month_days.any && !rule.weekdays.empty()) bits = only_listed_weekdays(bits, rule.weekdays, m);
      MonthDays days;
      days.add(m, bits);
      append_days(days, rule.set_positions, out);
      return;
    }
    case Freq::Yearly: {
      cctz::civil_year y = cctz::civil_year(start_day) + step;
      // The listed months in ascending order keep the dates ascending.
      MonthDays days;
      for (int month = 1; month <= 12; ++month) {
        if (rule.months != 0 ? !rule.has_month(month) : month != start_day.month()) continue;
        cctz::civil_month m(y.year(), month);
        days.add(m, month_bits(rule, m, start_day.day()));
      }
      append_days(days, rule.set_positions, out);
      return;
    }
  }
  apply_set_positions(rule.set_positions, out);
}

// The most work one period of the rule can do: the days its candidates() looks at (a month is
// looked at in about 32 steps, whatever the rule lists), and as many again to pick set positions.
std::int64_t period_work(const Rule& rule) {
  std::int64_t days = 1;
  switch (rule.freq) {
    case Freq::Daily: return 1;
    case Freq::Weekly: days = 8; break;
    case Freq::Monthly: days = 32; break;
    case Freq::Yearly: days = 32 * std::max(1, rule.month_count()); break;
  }
  return 1 + (rule.set_positions.any ? 2 * days : days);
}

}  // namespace domain::ical
