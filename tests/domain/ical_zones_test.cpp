// The zones TZID parameters name, and local wall times read in a zone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "domain/ical.hpp"
#include "support/zone.hpp"

namespace {

namespace ical = domain::ical;
using testsupport::zone;

// A TZID of `bytes` bytes: prefix segments, then America/New_York.
std::string prefixed_new_york(std::size_t bytes) {
  // The suffix appended below is 17 bytes, so this filler makes the result exactly `bytes` long.
  // `bytes` must be at least 18: at 17 the filler is empty and has no front to overwrite, and
  // below that the unsigned subtraction wraps.
  std::string tzid(bytes - 17, 'x');
  tzid.front() = '/';
  return tzid + "/America/New_York";
}

// Windows names match in any letter case, while IANA names must be exact: `america/new_york` has
// no zone. A prefix is dropped only from a TZID that starts with a slash, and what remains must be
// a whole zone name, so `New_York` alone fails.
TEST(IcalTimeZone, Names) {
  struct Case {
    std::string tzid;
    const char* want;  // null: no zone
  } cases[] = {
      {"America/New_York", "America/New_York"},
      {" \"Europe/Berlin\" ", "Europe/Berlin"},
      {"US/Eastern", "US/Eastern"},
      {"UTC", "UTC"},
      {"E. South America Standard Time", "America/Sao_Paulo"},
      {"\"e. south america standard time\"", "America/Sao_Paulo"},
      {"Central Standard Time (Mexico)", "America/Mexico_City"},
      {"Argentina Standard Time", "America/Buenos_Aires"},
      {"/mozilla.org/20050126_1/America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {"/vendor/2024a/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"/a/b/c/d/e/f/g/h/i/j/Asia/Tokyo", "Asia/Tokyo"},
      {"america/new_york", nullptr},
      {"New_York", nullptr},
      {"prefix/New_York", nullptr},
      {"localtime", nullptr},
      {"posixrules", nullptr},
      {"posix/UTC", nullptr},
      {"right/UTC", nullptr},
      {"/etc/localtime", nullptr},
      {"../../../../etc/passwd", nullptr},
      {"zone.tab", nullptr},
      {"Eastern Standard Time ", "America/New_York"},
      {"Eastern Standard Tim", nullptr},
      {"", nullptr},
      // No zone has a name longer than this, however it ends.
      {prefixed_new_york(ical::max_tzid_bytes), "America/New_York"},
      {prefixed_new_york(ical::max_tzid_bytes + 1), nullptr},
  };
  for (const auto& c : cases) {
    auto z = ical::time_zone(c.tzid);
    if (!c.want) {
      EXPECT_FALSE(z) << c.tzid;
    } else {
      // Stops the test here on a missing zone, because the next line dereferences the result.
      ASSERT_TRUE(z) << c.tzid;
      EXPECT_EQ(z->name(), c.want) << c.tzid;
    }
  }
}

// A time in a gap is read with the offset from before the change: 02:30 in New York at UTC-5 is
// 07:30 UTC, which local clocks show as 03:30. A repeated time takes its first occurrence, so
// 01:30 is read at UTC-4 and gives 05:30 UTC.
TEST(IcalToUtc, GapsAndOverlaps) {
  using cctz::civil_second;
  // Builds the expected instant from UTC fields, so that no expectation depends on the zone rules
  // being tested.
  auto at = [](int y, int mo, int d, int h, int mi) {
    return std::chrono::sys_seconds(cctz::convert(civil_second(y, mo, d, h, mi, 0), cctz::utc_time_zone()));
  };
  struct Case {
    const char* name;
    const char* zone;
    civil_second local;
    std::chrono::sys_seconds want;
  } cases[] = {
      {"plain", "America/Sao_Paulo", civil_second(2024, 1, 5, 10, 0, 0), at(2024, 1, 5, 13, 0)},
      {"missing midnight reads 01:00", "America/Sao_Paulo", civil_second(2018, 11, 4, 0, 0, 0), at(2018, 11, 4, 3, 0)},
      {"repeated hour before midnight takes the earlier", "America/Sao_Paulo", civil_second(2019, 2, 16, 23, 30, 0),
       at(2019, 2, 17, 1, 30)},
      {"spring-forward gap", "America/New_York", civil_second(2024, 3, 10, 2, 30, 0), at(2024, 3, 10, 7, 30)},
      {"fall-back overlap", "America/New_York", civil_second(2024, 11, 3, 1, 30, 0), at(2024, 11, 3, 5, 30)},
      {"a skipped day falls back to UTC", "Pacific/Apia", civil_second(2011, 12, 30, 10, 0, 0),
       at(2011, 12, 30, 10, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(ical::to_utc(zone(c.zone), c.local), c.want) << c.name;
}

}  // namespace
