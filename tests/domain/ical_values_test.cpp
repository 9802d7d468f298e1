// Date, date-time and duration values of iCalendar text.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "domain/ical.hpp"
#include "support/zone.hpp"

namespace {

namespace ical = domain::ical;
using ical::IcsTime;
using testsupport::zone;

// Units add up, and on their own side of the T they may repeat or come in any order: PT1S1H is 1 +
// 3600 = 3601 seconds. Having no units at all, as in P or PT, means zero, while a number without a
// unit or a unit without a number is refused.
TEST(IcalDuration, Grammar) {
  using std::chrono::milliseconds;
  struct Case {
    const char* in;
    std::optional<long long> seconds;
  } cases[] = {
      {"PT1H30M", 5400},
      {"-P1W", -604800},
      {"+P1D", 86400},
      {"P", 0},
      {"PT", 0},
      {"P1D1D", 172800},
      {"PT1S1H", 3601},
      {"P1W2D", 777600},
      {"P1DT2H", 93600},
      {"PT1HT2M", 3720},
      {" PT5M ", 300},
      {"P1H", std::nullopt},
      {"PT1D", std::nullopt},
      {"pt1h", std::nullopt},
      {"PT1h", std::nullopt},
      {"PT1.5H", std::nullopt},
      {"PT1", std::nullopt},
      {"PTH", std::nullopt},
      {"", std::nullopt},
      {"1H", std::nullopt},
      {"P٣D", std::nullopt},
      {"P99999999999999999999D", std::nullopt},
      {"P106751991168D", std::nullopt},  // beyond 2^63-1 milliseconds
      {"P106751991167D", 106751991167LL * 86400},
  };
  for (const auto& c : cases) {
    auto d = ical::duration(c.in);
    if (!c.seconds) {
      EXPECT_FALSE(d) << c.in;
    } else {
      // ASSERT ends the test here, since the next line dereferences the optional.
      ASSERT_TRUE(d) << c.in;
      // The largest row, 106751991167 days, is 9223372036828800000 ms and still fits in 63 bits;
      // one more day would not.
      EXPECT_EQ(*d, milliseconds(*c.seconds * 1000)) << c.in;
    }
  }
}

// The forms are tried by precedence: a trimmed value of eight bytes is a date whatever VALUE says,
// and a final Z beats TZID. For 20230229 the fields must be checked, because cctz::civil_day alone
// would roll it over to 1 March.
TEST(IcalDateTime, Forms) {
  auto sp = zone("America/Sao_Paulo");
  const cctz::civil_second ten(2024, 1, 5, 10, 0, 0);
  struct Case {
    const char* name;
    // Given already split into name, parameters and value, so no unfolding or quoting plays a part
    // here.
    ical::ContentLine line;
    std::optional<IcsTime> want;
  } cases[] = {
      {"VALUE=DATE", {"DTSTART", {{"VALUE", "DATE"}}, "20240105"}, IcsTime::date(cctz::civil_day(2024, 1, 5))},
      {"eight bytes", {"DTSTART", {}, " 20240105 "}, IcsTime::date(cctz::civil_day(2024, 1, 5))},
      {"eight bytes beat VALUE=DATE-TIME",
       {"DTSTART", {{"VALUE", "DATE-TIME"}}, "20240105"},
       IcsTime::date(cctz::civil_day(2024, 1, 5))},
      {"VALUE=DATE with a time", {"DTSTART", {{"VALUE", "date"}}, "20240105T100000"}, std::nullopt},
      {"impossible date", {"DTSTART", {}, "20230229"}, std::nullopt},
      {"zoned", {"DTSTART", {{"TZID", "America/Sao_Paulo"}}, "20240105T100000"}, IcsTime::zoned(ten, sp)},
      {"unknown zone is floating", {"DTSTART", {{"TZID", "Mars/Olympus"}}, "20240105T100000"}, IcsTime::floating(ten)},
      {"floating", {"DTSTART", {}, "20240105T100000"}, IcsTime::floating(ten)},
      {"UTC ignores TZID", {"DTSTART", {{"TZID", "America/Sao_Paulo"}}, "20240105T100000Z"}, IcsTime::utc(ten)},
      {"lower-case z", {"DTSTART", {}, "20240105T100000z"}, IcsTime::utc(ten)},
      {"hour 24", {"DTSTART", {}, "20240105T240000"}, std::nullopt},
      {"fraction", {"DTSTART", {}, "20240105T100000.5Z"}, std::nullopt},
      {"empty", {"DTSTART", {}, "  "}, std::nullopt},
      {"trailing text", {"DTSTART", {}, "20240105T100000X"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ical::date_time_value(c.line), c.want) << c.name;
}

}  // namespace
