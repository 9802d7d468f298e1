// The expansion of recurring events into the occurrences of a window: the rules (RRULE read and
// walked period by period, src/domain/ical_rule.cpp), exclusions, overrides, listed dates, the
// caps, and what a read may do and hold.
//
// Covers src/domain/ical_rule.cpp and src/domain/ical_recurrence.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/ical.hpp"
#include "domain/time.hpp"
#include "support/zone.hpp"

namespace {

namespace ical = domain::ical;
using domain::time::Instant;
using testsupport::zone;

Instant utc(int y, int mo, int d, int h = 0, int mi = 0) {
  return Instant(cctz::convert(cctz::civil_second(y, mo, d, h, mi, 0), cctz::utc_time_zone()));
}

std::string vevent(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

std::vector<ical::Occurrence> expand(const std::string& events, Instant from, Instant to,
                                     const char* default_zone = "UTC") {
  auto found = ical::occurrences("BEGIN:VCALENDAR\r\n" + events + "END:VCALENDAR\r\n", zone(default_zone), from, to);
  EXPECT_TRUE(found) << "the expansion passed its work budget";
  return found.value_or(std::vector<ical::Occurrence>{});
}

// The start days of the occurrences, as YYYY-MM-DD in UTC.
std::vector<std::string> days(const std::vector<ical::Occurrence>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(domain::time::stamp(o.start).substr(0, 10));
  return out;
}

std::vector<std::string> starts(const std::vector<ical::Occurrence>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(domain::time::stamp(o.start).substr(0, 16));
  return out;
}

using Days = std::vector<std::string>;

// Rules over a window wide enough to show their pattern. Starts are in UTC at 10:00.
TEST(Recurrence, RuleSubset) {
  struct Case {
    const char* name;
    const char* dtstart;
    const char* rrule;
    Instant to;
    Days want;
  } cases[] = {
      {"weekly MO,WE from a Wednesday never goes back to its Monday",
       "20240103",
       "FREQ=WEEKLY;BYDAY=MO,WE",
       utc(2024, 1, 16),
       {"2024-01-03", "2024-01-08", "2024-01-10", "2024-01-15"}},
      {"weekly ordinals are ignored",
       "20240103",
       "FREQ=WEEKLY;BYDAY=2MO",
       utc(2024, 1, 23),
       {"2024-01-03", "2024-01-08", "2024-01-15", "2024-01-22"}},
      {"weekly set position picks that week's Monday, dropped before the start",
       "20240103",
       "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=1",
       utc(2024, 1, 23),
       {"2024-01-03", "2024-01-08", "2024-01-15", "2024-01-22"}},
      {"weekly with interval",
       "20240101",
       "FREQ=WEEKLY;INTERVAL=2",
       utc(2024, 2, 1),
       {"2024-01-01", "2024-01-15", "2024-01-29"}},
      {"monthly on the 31st skips shorter months",
       "20240131",
       "FREQ=MONTHLY",
       utc(2024, 8, 1),
       {"2024-01-31", "2024-03-31", "2024-05-31", "2024-07-31"}},
      {"yearly on 29 February keeps to leap years",
       "20200229",
       "FREQ=YEARLY",
       utc(2029, 1, 1),
       {"2020-02-29", "2024-02-29", "2028-02-29"}},
      {"yearly last Sunday of March",
       "20240331",
       "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
       utc(2027, 1, 1),
       {"2024-03-31", "2025-03-30", "2026-03-29"}},
      {"yearly BYDAY without months stays in the start's month",
       "20240603",
       "FREQ=YEARLY;BYDAY=1MO",
       utc(2027, 1, 1),
       {"2024-06-03", "2025-06-02", "2026-06-01"}},
      {"yearly month day ignores the weekday",
       "20240113",
       "FREQ=YEARLY;BYMONTHDAY=13;BYDAY=FR",
       utc(2027, 1, 1),
       {"2024-01-13", "2025-01-13", "2026-01-13"}},
      {"monthly month day and weekday intersect",
       "20230113",
       "FREQ=MONTHLY;BYMONTHDAY=13;BYDAY=FR",
       utc(2024, 12, 31),
       {"2023-01-13", "2023-10-13", "2024-09-13", "2024-12-13"}},
      {"last weekday of the month",
       "20240131",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       utc(2024, 7, 1),
       {"2024-01-31", "2024-02-29", "2024-03-29", "2024-04-30", "2024-05-31", "2024-06-28"}},
      {"plain and ordinal weekdays together",
       "20240106",
       "FREQ=MONTHLY;BYDAY=1SA,MO;COUNT=5",
       utc(2025, 1, 1),
       {"2024-01-06", "2024-01-08", "2024-01-15", "2024-01-22", "2024-01-29"}},
      {"monthly negative month day",
       "20240130",
       "FREQ=MONTHLY;BYMONTHDAY=-2",
       utc(2024, 4, 30),
       {"2024-01-30", "2024-02-28", "2024-03-30", "2024-04-29"}},
      {"daily filters months, month days and weekdays",
       "20240101",
       "FREQ=DAILY;BYMONTH=2;BYDAY=MO;BYMONTHDAY=5,-3",
       utc(2030, 12, 31),
       {"2024-01-01", "2024-02-05", "2029-02-05", "2029-02-26"}},
      {"daily ignores set positions",
       "20240101",
       "FREQ=DAILY;BYSETPOS=2;COUNT=3",
       utc(2025, 1, 1),
       {"2024-01-01", "2024-01-02", "2024-01-03"}},
      {"unknown parts are ignored",
       "20240101",
       "FREQ=DAILY;WKST=SU;X-NAME=1;BYHOUR=5;COUNT=2",
       utc(2025, 1, 1),
       {"2024-01-01", "2024-01-02"}},
      {"yearly BYMONTH list with month days",
       "20240110",
       "FREQ=YEARLY;BYMONTH=6,2;BYMONTHDAY=1;COUNT=4",
       utc(2030, 1, 1),
       {"2024-01-10", "2024-02-01", "2024-06-01", "2025-02-01"}},
      {"yearly weekday rule counts within each month",
       "20240101",
       "FREQ=YEARLY;BYMONTH=1,2;BYDAY=2TU;COUNT=4",
       utc(2030, 1, 1),
       {"2024-01-01", "2024-01-09", "2024-02-13", "2025-01-14"}},
      {"UNTIL equal to an instance keeps it",
       "20240101T100000Z",
       "FREQ=DAILY;UNTIL=20240103T100000Z",
       utc(2025, 1, 1),
       {"2024-01-01", "2024-01-02", "2024-01-03"}},
      {"date UNTIL includes its day",
       "20240101T100000Z",
       "FREQ=DAILY;UNTIL=20240103",
       utc(2025, 1, 1),
       {"2024-01-01", "2024-01-02", "2024-01-03"}},
      {"the start counts toward COUNT even off-pattern",
       "20240102",
       "FREQ=WEEKLY;BYDAY=MO;COUNT=3",
       utc(2025, 1, 1),
       {"2024-01-02", "2024-01-08", "2024-01-15"}},
  };
  for (const auto& c : cases) {
    std::string start = std::string(c.dtstart).size() == 8 ? std::string(c.dtstart) + "T100000Z" : c.dtstart;
    auto got = expand(vevent("UID:r\r\nDTSTART:" + start + "\r\nRRULE:" + c.rrule + "\r\n"), utc(2020, 1, 1), c.to);
    EXPECT_EQ(days(got), c.want) << c.name;
  }
}

TEST(Recurrence, InvalidRulesLeaveTheStartAndRdates) {
  const char* rules[] = {"FREQ=DAILY;INTERVAL=0",
                         "FREQ=DAILY;INTERVAL=1001",
                         "FREQ=DAILY;BYDAY=5XX",
                         "FREQ=DAILY;BYMONTH=13",
                         "FREQ=DAILY;BYSETPOS=0",
                         "FREQ=HOURLY",
                         "INTERVAL=2",
                         "FREQ=DAILY;COUNT=0",
                         "FREQ=DAILY;COUNT=-1",
                         "FREQ=DAILY;BYDAY=",
                         "FREQ=WEEKLY;BYDAY=54MO",
                         "FREQ=MONTHLY;BYMONTHDAY=32"};
  for (const char* rule : rules) {
    auto got = expand(
        vevent(std::string("UID:x\r\nDTSTART:20240101T100000Z\r\nRRULE:") + rule + "\r\nRDATE:20240105T100000Z\r\n"),
        utc(2024, 1, 1), utc(2024, 2, 1));
    ASSERT_EQ(got.size(), 2u) << rule;
    EXPECT_EQ(got[0].id, "x@20240101T100000Z") << rule;
    EXPECT_EQ(got[1].id, "x@20240105T100000Z") << rule;
  }
}

TEST(Recurrence, ZonedInstancesKeepWallTimeAcrossDst) {
  auto got = expand(vevent("UID:z\r\nDTSTART;TZID=America/New_York:20240309T090000\r\nDURATION:PT1H\r\n"
                           "RRULE:FREQ=DAILY;COUNT=3\r\n"),
                    utc(2024, 3, 1), utc(2024, 4, 1));
  EXPECT_EQ(starts(got), (Days{"2024-03-09T14:00", "2024-03-10T13:00", "2024-03-11T13:00"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].time_zone, "America/New_York");
  EXPECT_EQ(got[1].id, "z@20240310T130000Z");
}

TEST(Recurrence, UntilWithoutZIsReadInTheStartsZone) {
  // 18:00 in Sao Paulo is 21:00 UTC; a UTC reading of the UNTIL would drop the third day.
  auto got = expand(vevent("UID:u\r\nDTSTART;TZID=America/Sao_Paulo:20240101T180000\r\n"
                           "RRULE:FREQ=DAILY;UNTIL=20240103T180000\r\n"),
                    utc(2024, 1, 1), utc(2024, 2, 1));
  EXPECT_EQ(days(got), (Days{"2024-01-01", "2024-01-02", "2024-01-03"}));
}

TEST(Recurrence, Exclusions) {
  struct Case {
    const char* name;
    std::string lines;
    const char* default_zone;
    Days want;
  } cases[] = {
      {"COUNT counts an excluded instance",
       "DTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEXDATE:20240102T100000Z\r\n",
       "UTC",
       {"2024-01-01", "2024-01-03"}},
      {"date-form EXDATE removes the instance written on that day",
       "DTSTART;TZID=Asia/Tokyo:20240101T080000\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEXDATE;VALUE=DATE:20240102\r\n",
       "UTC",
       {"2023-12-31", "2024-01-02"}},
      {"date-form EXDATE also removes the instance at that midnight in the default zone",
       "DTSTART:20240101T030000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEXDATE;VALUE=DATE:20240102\r\n",
       "America/Sao_Paulo",
       {"2024-01-01", "2024-01-03"}},
      {"date-time EXDATE matches by instant whatever its zone",
       "DTSTART;TZID=America/New_York:20240101T090000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
       "EXDATE;TZID=Europe/Berlin:20240102T150000\r\n",
       "UTC",
       {"2024-01-01", "2024-01-03"}},
      {"floating EXDATE is read in the default zone, not the start's",
       "DTSTART;TZID=America/New_York:20240101T090000\r\nRRULE:FREQ=DAILY;COUNT=2\r\nEXDATE:20240102T090000\r\n",
       "America/Sao_Paulo",
       {"2024-01-01", "2024-01-02"}},
      {"RDATE equal to a generated instance adds nothing; later RDATE is added",
       "DTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\nRDATE:20240102T100000Z,20240110T100000Z\r\n",
       "UTC",
       {"2024-01-01", "2024-01-02", "2024-01-10"}},
      {"dates expand as dates",
       "DTSTART;VALUE=DATE:20240101\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nEXDATE;VALUE=DATE:20240108\r\n",
       "UTC",
       {"2024-01-01", "2024-01-15"}},
  };
  for (const auto& c : cases) {
    auto got = expand(vevent("UID:e\r\n" + c.lines), utc(2023, 12, 1), utc(2024, 2, 1), c.default_zone);
    EXPECT_EQ(days(got), c.want) << c.name;
  }
}

TEST(Recurrence, Overrides) {
  const std::string master = vevent(
      "UID:m\r\nSUMMARY:Weekly\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\n");
  const std::string moved = vevent(
      "UID:m\r\nSUMMARY:Moved\r\nRECURRENCE-ID:20240108T100000Z\r\nDTSTART:20240110T150000Z\r\n"
      "DTEND:20240110T153000Z\r\n");
  const std::string cancelled = vevent(
      "UID:m\r\nRECURRENCE-ID:20240115T100000Z\r\nSTATUS:CANCELLED\r\n"
      "DTSTART:20240115T100000Z\r\n");
  const std::string far = vevent(
      "UID:m\r\nSUMMARY:From afar\r\nRECURRENCE-ID:20250106T100000Z\r\n"
      "DTSTART:20240125T100000Z\r\n");
  const std::string orphan = vevent("UID:nobody\r\nRECURRENCE-ID:20240108T100000Z\r\nDTSTART:20240126T100000Z\r\n");

  auto got = expand(moved + master + cancelled + far + orphan, utc(2024, 1, 1), utc(2024, 2, 1));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, "m@20240101T100000Z");
  EXPECT_EQ(got[1].title, "Moved");
  EXPECT_EQ(got[1].id, "m@20240108T100000Z") << "an override keeps the id of the instance it replaces";
  EXPECT_EQ(domain::time::stamp(got[1].end), "2024-01-10T15:30:00.000Z");
  EXPECT_EQ(got[2].id, "m@20240122T100000Z");
  EXPECT_EQ(got[3].title, "From afar");
  EXPECT_EQ(got[3].id, "m@20250106T100000Z");

  // A moved instance leaves the window when its override moves it out.
  auto out = expand(master + moved, utc(2024, 1, 8), utc(2024, 1, 9));
  EXPECT_TRUE(out.empty());
}

TEST(Recurrence, CancelledMasterYieldsOnlyItsOverrides) {
  auto got =
      expand(vevent("UID:c\r\nSTATUS:CANCELLED\r\nDTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n") +
                 vevent("UID:c\r\nSUMMARY:kept\r\nRECURRENCE-ID:20240103T100000Z\r\nDTSTART:20240103T120000Z\r\n"),
             utc(2024, 1, 1), utc(2024, 2, 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "kept");
}

TEST(Recurrence, LengthsAndWindowEdges) {
  const Instant from = utc(2024, 1, 10);
  const Instant to = utc(2024, 1, 11);
  struct Case {
    const char* name;
    std::string lines;
    bool shown;
    const char* end;  // when shown
  } cases[] = {
      {"a date without end lasts a day", "DTSTART;VALUE=DATE:20240109\r\n", false, nullptr},
      {"a date without end covers its own day", "DTSTART;VALUE=DATE:20240110\r\n", true, "2024-01-11T00:00:00.000Z"},
      {"a date-time without end has no length", "DTSTART:20240110T120000Z\r\n", true, "2024-01-10T12:00:00.000Z"},
      {"zero length exactly at from is in", "DTSTART:20240110T000000Z\r\n", true, "2024-01-10T00:00:00.000Z"},
      {"zero length exactly at to is out", "DTSTART:20240111T000000Z\r\n", false, nullptr},
      {"ending exactly at from is out", "DTSTART:20240109T230000Z\r\nDTEND:20240110T000000Z\r\n", false, nullptr},
      {"DURATION gives the length", "DTSTART:20240109T230000Z\r\nDURATION:PT2H\r\n", true, "2024-01-10T01:00:00.000Z"},
      {"an end before the start is raised to the start", "DTSTART:20240110T100000Z\r\nDTEND:20240110T090000Z\r\n", true,
       "2024-01-10T10:00:00.000Z"},
  };
  for (const auto& c : cases) {
    auto got = expand(vevent("UID:l\r\n" + c.lines), from, to);
    ASSERT_EQ(got.size(), c.shown ? 1u : 0u) << c.name;
    if (c.shown) {
      EXPECT_EQ(domain::time::stamp(got[0].end), c.end) << c.name;
    }
  }
}

TEST(Recurrence, DatesAtASkippedMidnight) {
  // Sao Paulo skipped 2018-11-04 00:00; the day starts at 01:00 local (03:00 UTC) and, without
  // an end, lasts 86400 seconds.
  auto got = expand(vevent("UID:d\r\nDTSTART;VALUE=DATE:20181103\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"), utc(2018, 11, 1),
                    utc(2018, 11, 10), "America/Sao_Paulo");
  EXPECT_EQ(starts(got), (Days{"2018-11-03T03:00", "2018-11-04T03:00", "2018-11-05T02:00"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(domain::time::stamp(got[1].end), "2018-11-05T03:00:00.000Z");
  EXPECT_EQ(got[1].id, "d@20181104T030000Z");
  EXPECT_TRUE(got[1].all_day);
}

TEST(Recurrence, OccurrenceFields) {
  auto got =
      expand(vevent("SUMMARY:  \r\nDESCRIPTION:d\r\nLOCATION:l\r\nURL:https://u.example\r\n"
                    "DTSTART;VALUE=DATE:20240110\r\n") +
                 vevent("UID:b\r\nSUMMARY:B\r\nURL:https://u.example\r\nX-GOOGLE-CONFERENCE:https://meet.example\r\n"
                        "DTSTART:20240110T120000\r\n") +
                 vevent("UID:c\r\nSUMMARY:C\r\nDTSTART:20240110T130000Z\r\n"),
             utc(2024, 1, 10), utc(2024, 1, 11), "America/Sao_Paulo");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].title, "Sem título");
  EXPECT_EQ(got[0].id, "  -1704855600") << "summary as stored and the start's Unix seconds";
  EXPECT_EQ(got[0].link, "https://u.example");
  EXPECT_TRUE(got[0].all_day);
  EXPECT_EQ(got[0].time_zone, "America/Sao_Paulo");
  EXPECT_EQ(got[1].title, "C");
  EXPECT_EQ(got[1].time_zone, std::nullopt);
  EXPECT_EQ(got[2].link, "https://meet.example");
  EXPECT_EQ(got[2].time_zone, "America/Sao_Paulo");
  EXPECT_EQ(domain::time::stamp(got[2].start), "2024-01-10T15:00:00.000Z");
}

TEST(Recurrence, SkipAheadFindsTheWindowOfOldRules) {
  struct Case {
    const char* name;
    std::string lines;
    Days want;
  } cases[] = {
      {"daily from years ago",
       "DTSTART:20100105T100000Z\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\n",
       {"2024-03-01", "2024-03-04", "2024-03-07"}},
      {"monthly from years ago", "DTSTART:20100105T100000Z\r\nRRULE:FREQ=MONTHLY\r\n", {"2024-03-05"}},
      {"yearly from long ago", "DTSTART:19000301T100000Z\r\nRRULE:FREQ=YEARLY\r\n", {"2024-03-01"}},
      {"a long event begun before the window still shows",
       "DTSTART:20100201T100000Z\r\nDURATION:P40D\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=1\r\n",
       {"2024-02-01", "2024-03-01"}},
      // An end before the start must not push the skip past instances inside the window.
      {"an end before the start does not skip window instances",
       "DTSTART:20100105T100000Z\r\nDTEND:20091201T100000Z\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\n",
       {"2024-03-01", "2024-03-04", "2024-03-07"}},
      {"a negative DURATION does not skip window instances",
       "DTSTART:20100105T100000Z\r\nDURATION:-P60D\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\n",
       {"2024-03-01", "2024-03-04", "2024-03-07"}},
  };
  for (const auto& c : cases) {
    auto got = expand(vevent("UID:s\r\n" + c.lines), utc(2024, 3, 1), utc(2024, 3, 8));
    EXPECT_EQ(days(got), c.want) << c.name;
  }
}

TEST(Recurrence, Caps) {
  // 8000 generated instances after the start: 2000-01-01 plus 8000 days is 2021-11-26.
  auto generated = expand(vevent("UID:g\r\nDTSTART:20000101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=100000\r\n"),
                          utc(2021, 11, 24), utc(2021, 12, 1));
  EXPECT_EQ(days(generated), (Days{"2021-11-24", "2021-11-25", "2021-11-26"}));

  // 20000 periods: a daily rule that matches only in January walks 20000 days (to 2054-10-05)
  // and stops, whatever its count; a yearly rule that never matches yields its start only.
  auto periods = expand(vevent("UID:p\r\nDTSTART:20000131T100000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\n") +
                            vevent("UID:q\r\nDTSTART:20000101T100000Z\r\nRRULE:FREQ=DAILY;BYMONTH=1;COUNT=2000000\r\n"),
                        utc(2054, 1, 30), utc(2056, 1, 1));
  EXPECT_EQ(days(periods), (Days{"2054-01-30", "2054-01-31"}));
  auto start_only = expand(vevent("UID:p\r\nDTSTART:20000131T100000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\n"),
                           utc(2000, 1, 1), utc(2200, 1, 1));
  EXPECT_EQ(days(start_only), (Days{"2000-01-31"}));

  // 2000 results: the earliest by start, then title.
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += vevent("UID:e" + std::to_string(i) + "\r\nSUMMARY:" + (i % 2 ? "b" : "a") + "\r\nDTSTART:2024011" +
                   std::to_string(i % 10) + "T" + (i < 1500 ? "08" : "07") + "0000Z\r\n");
  auto capped = expand(many, utc(2024, 1, 1), utc(2024, 2, 1));
  ASSERT_EQ(capped.size(), ical::max_occurrences);
  EXPECT_EQ(starts(capped).front(), "2024-01-10T07:00");
  EXPECT_EQ(capped.front().title, "a");
  EXPECT_EQ(starts(capped).back(), "2024-01-16T08:00");
  for (std::size_t i = 1; i < capped.size(); ++i)
    ASSERT_TRUE(capped[i - 1].start < capped[i].start ||
                (capped[i - 1].start == capped[i].start && capped[i - 1].title <= capped[i].title));
}

// Every weekday of eleven months with a set position past them: each of the rule's 20000
// periods looks at eleven months and finds nothing.
constexpr std::string_view kCostlyRule =
    "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=366";

// A calendar of `events` events started on 2000-01-01, each with the extra lines.
std::string calendar_with(int events, const std::string& lines) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < events; ++i)
    text += vevent("UID:c" + std::to_string(i) + "\r\nDTSTART:20000101T100000Z\r\n" + lines);
  return text + "END:VCALENDAR\r\n";
}

std::string calendar_of(int events, std::string_view rule) {
  return calendar_with(events, "RRULE:" + std::string(rule) + "\r\n");
}

// `n` copies of `item`, joined by `separator`.
std::string repeated(std::string_view item, int n, std::string_view separator = ",") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? separator : "") + std::string(item);
  return out;
}

std::int64_t spent(const ical::WorkBudget& b, std::int64_t at_first = ical::max_read_work) { return at_first - b.left; }

TEST(Recurrence, WorkBudget) {
  const cctz::time_zone utc_zone = cctz::utc_time_zone();
  const Instant from = utc(2021, 11, 24), to = utc(2021, 12, 1);

  // A costly rule stops once one event's work is spent, its start still shown.
  ical::WorkBudget budget;
  const std::string one_costly = calendar_of(1, kCostlyRule);
  auto one = ical::occurrences(one_costly, utc_zone, utc(2000, 1, 1), utc(2000, 2, 1), budget);
  ASSERT_TRUE(one);
  EXPECT_EQ(days(*one), Days{"2000-01-01"});
  EXPECT_GT(spent(budget), ical::max_event_work / 2);
  EXPECT_LE(spent(budget), ical::max_event_work + static_cast<std::int64_t>(one_costly.size()) * 100);

  // Past the budget, the text is refused; texts that share a budget (the calendars of one read)
  // share what is left.
  ical::WorkBudget small{ical::max_event_work * 5 / 2};
  EXPECT_FALSE(ical::occurrences(calendar_of(3, kCostlyRule), utc_zone, from, to, small));
  EXPECT_GE(small.left, 0);
  ical::WorkBudget shared{ical::max_event_work * 3 / 2};
  EXPECT_TRUE(ical::occurrences(calendar_of(1, kCostlyRule), utc_zone, from, to, shared));
  EXPECT_FALSE(ical::occurrences(calendar_of(1, kCostlyRule), utc_zone, from, to, shared));

  // Rules that yield their 8000 instances, every day from 2000-01-01 to 2021-11-26, stay within
  // one event's work.
  for (std::string_view rule :
       {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;COUNT=100000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;COUNT=100000",
        "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYDAY=MO,TU,WE,TH,FR,SA,SU;COUNT=100000"}) {
    ical::WorkBudget ample;
    auto all = ical::occurrences(calendar_of(1, rule), utc_zone, from, to, ample);
    ASSERT_TRUE(all) << rule;
    EXPECT_EQ(days(*all), (Days{"2021-11-24", "2021-11-25", "2021-11-26"})) << rule;
    EXPECT_LT(spent(ample), ical::max_event_work) << rule;
  }
}

// What a text costs is more than its rules: its bytes and lines, the TZIDs it names, its events,
// and each date it lists. Each text below is cheap in bytes but costs more than the budget in one of those, and is
// refused without overdrawing the budget; a read's whole budget takes it.
TEST(Recurrence, EveryCostlyPartOfATextCounts) {
  const std::string dates = repeated("20000102", 60'000);
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"RDATEs, placed in time one by one", calendar_with(1, "RDATE;VALUE=DATE:" + dates + "\r\n")},
      {"EXDATEs, placed in time one by one",
       calendar_with(1, "RRULE:FREQ=DAILY\r\nEXDATE;VALUE=DATE:" + dates + "\r\n")},
      {"events", calendar_with(6'000, "")},
      {"empty lines", calendar_with(1, repeated("X:", 200'000, "\r\n") + "\r\n")},
      {"TZIDs of their own, each looked up among the zone names",
       [] {
         std::string lines;
         for (int i = 0; i < 2'500; ++i)
           lines += fmt::format("DTSTART;TZID=A/B{:05}/America/Sao_Paul:20240101T100000\r\n", i);
         return calendar_with(1, lines);
       }()},
      {"instances of rules", calendar_of(10, "FREQ=DAILY;COUNT=8000")},
      {"periods of rules that find nothing", calendar_of(3, kCostlyRule)},
  };
  constexpr std::int64_t kSmall = 1'000'000;
  for (const Case& c : cases) {
    ASSERT_LT(static_cast<std::int64_t>(c.text.size()), kSmall) << c.why;
    ical::WorkBudget small{kSmall};
    EXPECT_FALSE(ical::occurrences(c.text, cctz::utc_time_zone(), utc(2024, 1, 1), utc(2024, 3, 1), small)) << c.why;
    EXPECT_GE(small.left, 0) << c.why;
    ical::WorkBudget read;
    EXPECT_TRUE(ical::occurrences(c.text, cctz::utc_time_zone(), utc(2024, 1, 1), utc(2024, 3, 1), read)) << c.why;
  }
}

// A value a rule lists again adds nothing to what the rule does: rules that repeat their values
// thousands of times yield what they yield with each value once, for the work of reading their
// longer text alone.
TEST(Recurrence, RepeatedRuleValuesCountOnce) {
  struct Case {
    const char* rule;  // {} stands for the repeated list
    const char* value;
  } cases[] = {
      {"FREQ=YEARLY;BYMONTH=1;BYDAY={}", "MO"},
      {"FREQ=YEARLY;BYMONTH=1;BYDAY={}", "-1FR"},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS={}", "-1"},
      {"FREQ=YEARLY;BYMONTH={};BYMONTHDAY=13", "3"},
      {"FREQ=MONTHLY;BYMONTHDAY={};BYDAY=FR", "13"},
      {"FREQ=WEEKLY;BYDAY={}", "WE"},
  };
  for (const Case& c : cases) {
    const std::string once = calendar_of(1, fmt::format(fmt::runtime(c.rule), c.value));
    const std::string many = calendar_of(1, fmt::format(fmt::runtime(c.rule), repeated(c.value, 20'000)));
    ical::WorkBudget for_once, for_many;
    auto want = ical::occurrences(once, cctz::utc_time_zone(), utc(2023, 1, 1), utc(2025, 1, 1), for_once);
    auto got = ical::occurrences(many, cctz::utc_time_zone(), utc(2023, 1, 1), utc(2025, 1, 1), for_many);
    ASSERT_TRUE(want && got) << c.rule;
    EXPECT_FALSE(want->empty()) << c.rule;
    EXPECT_EQ(days(*got), days(*want)) << c.rule;
    EXPECT_EQ(spent(for_many) - spent(for_once), static_cast<std::int64_t>(many.size() - once.size())) << c.rule;
  }
}

// The largest feed a read accepts (8 MB), made of the usual kinds of events, stays well within
// one read's budget.
TEST(Recurrence, AnOrdinaryFeedAsLargeAsAFeedMayBeIsRead) {
  const char* rules[] = {"FREQ=WEEKLY;BYDAY=MO,TH", "FREQ=MONTHLY;BYDAY=1MO", "FREQ=DAILY;INTERVAL=3",
                         "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "FREQ=WEEKLY;BYDAY=TH;COUNT=400"};
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  for (int i = 0; text.size() < 7'900'000; ++i) {
    text += fmt::format(
        "BEGIN:VEVENT\r\nUID:event-{0}@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
        "DTSTART;TZID=America/Sao_Paulo:2024{1:02}{2:02}T{3:02}0000\r\n"
        "DTEND;TZID=America/Sao_Paulo:2024{1:02}{2:02}T{3:02}4500\r\n"
        "SUMMARY:Reunião de acompanhamento {0} com a equipe de produto\r\n"
        "DESCRIPTION:Pauta: revisar métricas\\, decidir próximos passos\\nLink: https://meet.example/{0}\r\n"
        "LOCATION:Sala {4}\r\nORGANIZER;CN=Ana Souza:mailto:ana@example.com\r\n"
        "ATTENDEE;CN=Bruno Lima;PARTSTAT=ACCEPTED:mailto:bruno@example.com\r\n"
        "ATTENDEE;CN=\"Carla Dias\";PARTSTAT=NEEDS-ACTION:mailto:carla@example.com\r\n{5}"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\n",
        i, 1 + i % 12, 1 + i % 28, 8 + i % 10, i % 30,
        i % 25 == 0 ? fmt::format("RRULE:{}\r\nEXDATE;TZID=America/Sao_Paulo:2024{:02}{:02}T{:02}0000\r\n",
                                  rules[i / 25 % 5], 1 + i % 12, 1 + i % 28, 8 + i % 10)
                    : std::string());
  }
  text += "END:VCALENDAR\r\n";
  ical::WorkBudget budget;
  auto found = ical::occurrences(text, zone("America/Sao_Paulo"), utc(2024, 5, 1), utc(2024, 7, 2), budget);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->empty());
  EXPECT_LT(spent(budget), ical::max_read_work * 3 / 4);
}

// Daily rules whose steps span months and years, and rules that find no date for thousands of
// periods: the periods are counted in days from the start, whatever the step.
TEST(Recurrence, DailyStepsOfManyDays) {
  const struct {
    const char* rule;
    Instant from, to;
    Days want;
  } cases[] = {
      {"FREQ=DAILY;INTERVAL=1000;COUNT=4",
       utc(2000, 1, 1),
       utc(2010, 1, 1),
       {"2000-01-01", "2002-09-27", "2005-06-23", "2008-03-19"}},
      // April, June, September and November have no 31st: nothing in 20000 periods of 499 days.
      {"FREQ=DAILY;INTERVAL=499;BYMONTHDAY=31;BYMONTH=4,6,9,11", utc(2000, 1, 1), utc(2200, 1, 1), {"2000-01-01"}},
      {"FREQ=DAILY;INTERVAL=499;BYMONTHDAY=31", utc(2000, 1, 1), utc(2030, 1, 1), {"2000-01-01", "2006-10-31"}},
      {"FREQ=DAILY;INTERVAL=997;BYMONTH=2",
       utc(2000, 1, 1),
       utc(2060, 1, 1),
       {"2000-01-01", "2019-02-09", "2049-02-18"}},
      {"FREQ=DAILY;INTERVAL=3;BYMONTHDAY=-1;BYDAY=MO",
       utc(2000, 1, 1),
       utc(2006, 1, 1),
       {"2000-01-01", "2000-01-31", "2003-03-31", "2005-01-31", "2005-10-31"}},
      {"FREQ=DAILY;COUNT=5;BYMONTH=2;BYMONTHDAY=29",
       utc(2000, 1, 1),
       utc(2020, 1, 1),
       {"2000-01-01", "2000-02-29", "2004-02-29", "2008-02-29", "2012-02-29"}},
  };
  for (const auto& c : cases) {
    auto got =
        expand(vevent("UID:d\r\nDTSTART:20000101T100000Z\r\nRRULE:" + std::string(c.rule) + "\r\n"), c.from, c.to);
    EXPECT_EQ(days(got), c.want) << c.rule;
  }
}

// Texts that cost seconds of a processor before their work was counted as it costs: a long TZID
// resolved again for every date it applies to, daily periods whose dates were normalised one by
// one. Each is read by the budget, as it says below; the time each takes is the benchmark's
// (bench/ical_bench.cpp), never this test's.
TEST(Recurrence, TextsThatCostMoreThanTheirWorkOnceAreReadOrRefused) {
  // `events` events, each with a TZID of `name_bytes` bytes on an RDATE (or EXDATE) list of
  // `dates` dates, one a day from 2000-01-01 at 10:00.
  auto listed = [](int events, std::string_view property, int name_bytes, int dates) {
    std::string list;
    for (int i = 0; i < dates; ++i) {
      const cctz::civil_day d = cctz::civil_day(2000, 1, 1) + i;
      list += fmt::format("{}{:04}{:02}{:02}T100000", i > 0 ? "," : "", d.year(), d.month(), d.day());
    }
    std::string lines;
    for (int e = 0; e < events; ++e)
      lines += fmt::format("UID:t{}\r\nDTSTART:20240101T100000Z\r\n{};TZID={}:{}\r\n", e, property,
                           std::string(static_cast<std::size_t>(name_bytes), 'X'), list);
    return lines;
  };
  const struct {
    const char* why;
    std::string text;
    std::optional<std::size_t> read;  // the occurrences read, or nothing when refused
  } cases[] = {
      {"a TZID of a million bytes on 62,500 RDATEs (2 MB)",
       "BEGIN:VCALENDAR\r\n" + vevent(listed(1, "RDATE", 1'000'000, 62'500)) + "END:VCALENDAR\r\n", 62},
      {"a TZID of 100,000 bytes on 6,250 EXDATEs (200 KB)",
       "BEGIN:VCALENDAR\r\n" + vevent(listed(1, "EXDATE", 100'000, 6'250)) + "END:VCALENDAR\r\n", 0},
      {"1,400 daily rules every 499 days that ask for the 31st of 30-day months",
       calendar_with(1'400, "RRULE:FREQ=DAILY;INTERVAL=499;BYMONTHDAY=31;BYMONTH=4,6,9,11\r\n"), 0},
      {"1,400 daily rules from 2000 that ask for 31 February",
       calendar_of(1'400, "FREQ=DAILY;COUNT=5;BYMONTH=2;BYMONTHDAY=31"), 0},
  };
  for (const auto& c : cases) {
    ical::WorkBudget budget;
    auto found = ical::occurrences(c.text, cctz::utc_time_zone(), utc(2024, 5, 1), utc(2024, 7, 2), budget);
    EXPECT_EQ(found.has_value(), c.read.has_value()) << c.why;
    if (found && c.read) {
      EXPECT_EQ(found->size(), *c.read) << c.why;
    }
    EXPECT_GE(budget.left, 0) << c.why;
  }
}

// What one read of `events` (the VEVENTs of one calendar) is charged, from a budget that
// cannot run out.
std::int64_t charged(const std::string& events) {
  constexpr std::int64_t ample = std::int64_t{1} << 50;
  ical::WorkBudget budget{ample};
  EXPECT_TRUE(ical::occurrences("BEGIN:VCALENDAR\r\n" + events + "END:VCALENDAR\r\n", cctz::utc_time_zone(),
                                utc(2024, 5, 1), utc(2024, 7, 2), budget));
  return spent(budget, ample);
}

// A listed date costs what keeping its value, placing it in time and looking it up cost, wherever
// it stands: the list of a master expanded, but also one that no expansion reads.
TEST(Recurrence, EveryListedDateIsCharged) {
  constexpr int n = 2'000;
  std::string list;
  for (int i = 0; i < n; ++i) {
    const cctz::civil_day d = cctz::civil_day(2030, 1, 1) + i;
    list += fmt::format("{}{:04}{:02}{:02}", i > 0 ? "," : "", d.year(), d.month(), d.day());
  }
  const std::string dates = "RDATE;VALUE=DATE:" + list + "\r\n";
  const std::string exdates = "EXDATE;VALUE=DATE:" + list + "\r\n";
  const struct {
    const char* why;
    std::string with, without;  // the events with the list and without it
  } cases[] = {
      {"the RDATEs of a recurring master", vevent("UID:a\r\nDTSTART:20240501T100000Z\r\n" + dates),
       vevent("UID:a\r\nDTSTART:20240501T100000Z\r\n")},
      {"the EXDATEs of a recurring master",
       vevent("UID:a\r\nDTSTART:20240501T100000Z\r\nRRULE:FREQ=DAILY\r\n" + exdates),
       vevent("UID:a\r\nDTSTART:20240501T100000Z\r\nRRULE:FREQ=DAILY\r\n")},
      {"the EXDATEs of a single event", vevent("UID:a\r\nDTSTART:20240501T100000Z\r\n" + exdates),
       vevent("UID:a\r\nDTSTART:20240501T100000Z\r\n")},
      {"the RDATEs of an override",
       vevent("UID:a\r\nDTSTART:20240501T100000Z\r\nRRULE:FREQ=DAILY\r\n") +
           vevent("UID:a\r\nRECURRENCE-ID:20240502T100000Z\r\nDTSTART:20240502T110000Z\r\n" + dates),
       vevent("UID:a\r\nDTSTART:20240501T100000Z\r\nRRULE:FREQ=DAILY\r\n") +
           vevent("UID:a\r\nRECURRENCE-ID:20240502T100000Z\r\nDTSTART:20240502T110000Z\r\n")},
      {"the RDATEs of a master without a start", vevent("UID:a\r\n" + dates), vevent("UID:a\r\n")},
  };
  for (const auto& c : cases) EXPECT_GE(charged(c.with) - charged(c.without), n * ical::listed_date_work) << c.why;

  // Dates that reach the window are ordered among the others, and pay for it too.
  std::string reaching;
  for (int i = 0; i < n; ++i)
    reaching += fmt::format("{}202405{:02}T{:02}{:02}00Z", i > 0 ? "," : "", 2 + i / 1440, i / 60 % 24, i % 60);
  EXPECT_GE(charged(vevent("UID:a\r\nDTSTART:20240501T100000Z\r\nRDATE:" + reaching + "\r\n")) -
                charged(vevent("UID:a\r\nDTSTART:20240501T100000Z\r\n")),
            n * (ical::listed_date_work + ical::placed_date_work));
}

// What a parse keeps (its events, their texts, dates and attendees) is taken from the read's
// memory as it is made and given back once the expansion is done; what the occurrences returned
// keep stays taken. An attendee keeps 80 bytes from a line of 11: a text of many bare attendees is
// refused for the memory it would hold, not read into a hundred megabytes.
TEST(Recurrence, WhatAReadKeepsIsTakenFromItsMemory) {
  auto text = [](int events, int attendees, const char* start) {
    std::string lines;
    for (int i = 0; i < attendees; ++i) lines += "ATTENDEE:\r\n";
    std::string out = "BEGIN:VCALENDAR\r\n";
    for (int i = 0; i < events; ++i)
      out += fmt::format("BEGIN:VEVENT\r\nUID:a{}\r\nDTSTART:{}\r\n{}END:VEVENT\r\n", i, start, lines);
    return out + "END:VCALENDAR\r\n";
  };
  const Instant from = utc(2024, 5, 1), to = utc(2024, 7, 2);
  // 20,000 events of 33 bare attendees each, before the window: 7.1 MB that would keep about 110
  // MB, for little work.
  const std::string bare = text(20'000, 33, "20200510T100000Z");
  ical::WorkBudget budget;
  EXPECT_FALSE(ical::occurrences(bare, cctz::utc_time_zone(), from, to, budget));
  EXPECT_GE(budget.memory_left, 0);

  // The same on a small budget of memory, at a scale that shows the limit: 40 events of 33
  // attendees keep more than 40 * 33 * 80 bytes while they are parsed.
  const std::string small = text(40, 33, "20200510T100000Z");
  const std::int64_t attendees = 40 * 33 * static_cast<std::int64_t>(sizeof(ical::EventAttendee));
  ical::WorkBudget short_of_them{ical::max_read_work, attendees};
  EXPECT_FALSE(ical::occurrences(small, cctz::utc_time_zone(), from, to, short_of_them));
  // Outside the window, they give no occurrence, and their memory is all given back.
  ical::WorkBudget enough{ical::max_read_work, 4 * attendees};
  auto none = ical::occurrences(small, cctz::utc_time_zone(), from, to, enough);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(enough.memory_left, 4 * attendees);
  // Inside it, each occurrence keeps its copy of its attendees.
  ical::WorkBudget kept{ical::max_read_work, 4 * attendees};
  auto all = ical::occurrences(text(40, 33, "20240510T100000Z"), cctz::utc_time_zone(), from, to, kept);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 40u);
  EXPECT_LE(kept.memory_left, 3 * attendees);
}

// Listed dates are placed by their instants, whatever their order: the first listed of an
// instant is the one kept, the start and generated instances come before them, exclusions of an
// instant or of a day remove them, and one outside the window whose override moves into it is shown.
TEST(Recurrence, ListedDatesInAnyOrder) {
  const std::string events =
      vevent(
          "UID:m\r\nSUMMARY:m\r\nDTSTART:20240501T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
          "RDATE:20240529T100000Z,19990101T100000Z,20240527T100000Z,20240508T100000Z,20240610T100000Z\r\n"
          "RDATE:20240525T000000Z,20240530T150000Z,20240529T100000Z,20240520T100000Z,20240501T100000Z\r\n"
          "RDATE;VALUE=DATE:20240525\r\n"
          "EXDATE:20240527T100000Z\r\nEXDATE;VALUE=DATE:20240530\r\n") +
      vevent("UID:m\r\nSUMMARY:moved\r\nRECURRENCE-ID:20240610T100000Z\r\nDTSTART:20240512T090000Z\r\n");
  const auto found = expand(events, utc(2024, 5, 1), utc(2024, 6, 1));
  std::vector<std::string> got;
  for (const auto& o : found) got.push_back(o.id + (o.all_day ? " all day" : ""));
  EXPECT_EQ(starts(found),
            (std::vector<std::string>{"2024-05-01T10:00", "2024-05-08T10:00", "2024-05-12T09:00", "2024-05-15T10:00",
                                      "2024-05-20T10:00", "2024-05-25T00:00", "2024-05-29T10:00"}));
  EXPECT_EQ(got, (std::vector<std::string>{"m@20240501T100000Z", "m@20240508T100000Z", "m@20240610T100000Z",
                                           "m@20240515T100000Z", "m@20240520T100000Z", "m@20240525T000000Z",
                                           "m@20240529T100000Z"}));
}

// The meeting link of an event is looked for once, however many occurrences the event has, and the
// search is charged to the read: a description of links run together costs its search once, and
// each occurrence the bytes it copies.
TEST(Recurrence, TheMeetingLinkIsLookedForOncePerEventAndCharged) {
  const std::string links = repeated("https://", 500, "") + std::string(3'000, ';') + " https://zoom.us/j/1";
  auto master = [&](std::string_view description, int dates) {
    std::string list;
    for (int i = 0; i < dates; ++i) list += fmt::format("{}20240502T{:02}{:02}00Z", i > 0 ? "," : "", i / 60, i % 60);
    return vevent(
        fmt::format("UID:a\r\nDTSTART:20240501T090000Z\r\nRDATE:{}\r\nDESCRIPTION:{}\r\n", list, description));
  };
  for (int dates : {10, 700}) {
    const std::int64_t occurrences = dates + 1;
    const std::int64_t search = ical::meeting_link_work({"", "", links}) - ical::meeting_link_work({"", "", ""});
    EXPECT_EQ(charged(master(links, dates)) - charged(master("", dates)),
              static_cast<std::int64_t>(links.size()) + search + occurrences * static_cast<std::int64_t>(links.size()) +
                  occurrences * static_cast<std::int64_t>(std::string_view("https://zoom.us/j/1").size()))
        << dates;
    auto found = expand(master(links, dates), utc(2024, 5, 1), utc(2024, 5, 3));
    ASSERT_EQ(found.size(), static_cast<std::size_t>(occurrences));
    for (const auto& o : found) EXPECT_EQ(o.meeting_link, "https://zoom.us/j/1");
  }
  EXPECT_GE(ical::meeting_link_work({links}),
            static_cast<std::int64_t>(links.size()) + 501 * ical::link_candidate_work);
}

// A TZID longer than any zone name names no zone: the value is floating, and the name is neither
// looked up among the zones nor kept, so that distinct long names cost what their bytes cost.
TEST(Recurrence, TzidsLongerThanAnyZoneNameAreNoZone) {
  auto prefixed = [](std::size_t bytes) {  // a prefixed name of New York of `bytes` bytes
    std::string tzid(bytes - 17, 'x');
    tzid.front() = '/';
    return tzid + "/America/New_York";
  };
  auto start = [](const std::string& tzid) {
    auto found =
        expand(vevent("UID:t\r\nDTSTART;TZID=\"" + tzid + "\":20240510T100000\r\n"), utc(2024, 5, 1), utc(2024, 6, 1));
    return found.size() == 1 ? starts(found)[0] : "";
  };
  EXPECT_EQ(start(prefixed(ical::max_tzid_bytes)), "2024-05-10T14:00");
  EXPECT_EQ(start(prefixed(ical::max_tzid_bytes + 1)), "2024-05-10T10:00");
  EXPECT_EQ(start(prefixed(1'000'000)), "2024-05-10T10:00");

  // 200 events, each with a TZID of its own.
  auto distinct = [](std::size_t bytes) {
    std::string events;
    for (int i = 0; i < 200; ++i)
      events += vevent(fmt::format("UID:d{}\r\nDTSTART;TZID={:0{}}:20240510T100000\r\n", i, i, bytes));
    return events;
  };
  const std::int64_t past = charged(distinct(ical::max_tzid_bytes + 1));
  const std::int64_t within = charged(distinct(ical::max_tzid_bytes));
  EXPECT_EQ(within - past, 200 * ical::zone_work - 200);
}

TEST(Recurrence, ResultCapStopsEachMasterAfterOneMore) {
  std::string events = vevent("UID:a\r\nDTSTART:20240101T000000Z\r\nRRULE:FREQ=DAILY\r\n");
  std::string text;
  for (int i = 0; i < 2100; ++i) text += vevent("UID:s" + std::to_string(i) + "\r\nDTSTART:20240101T000000Z\r\n");
  // 2100 single events fill the list; a later recurring master still adds its first instance
  // before stopping, and the sort keeps the earliest 2000.
  auto got = expand(text + events, utc(2024, 1, 1), utc(2024, 3, 1));
  EXPECT_EQ(got.size(), ical::max_occurrences);
}

TEST(Recurrence, OccurrenceOfUsesTheEventsOwnStartForLength) {
  ical::VEvent e;
  e.uid = "o";
  e.start = ical::IcsTime::utc(cctz::civil_second(2024, 1, 1, 10, 0, 0));
  e.end = ical::IcsTime::utc(cctz::civil_second(2024, 1, 1, 12, 0, 0));
  ical::Expansion ctx{cctz::utc_time_zone(), utc(2024, 1, 1), utc(2024, 2, 1)};
  auto moved = ical::IcsTime::utc(cctz::civil_second(2024, 1, 5, 10, 0, 0));
  auto o = ical::occurrence_of(e, ctx, moved, moved);
  ASSERT_TRUE(o);
  EXPECT_EQ(domain::time::stamp(o->end), "2024-01-05T12:00:00.000Z");
  EXPECT_EQ(o->id, "o@20240105T100000Z");
  e.status = "CANCELLED";
  EXPECT_FALSE(ical::occurrence_of(e, ctx, moved, moved));
}

TEST(Recurrence, TakeOverrideRemovesIt) {
  ical::Overrides overrides;
  ical::VEvent first, second;
  first.summary = "first";
  second.summary = "second";
  overrides.put("u", 100, first);
  overrides.put("u", 100, second);
  EXPECT_FALSE(ical::take_override(overrides, "u", 101));
  auto taken = ical::take_override(overrides, "u", 100);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->summary, "second");
  EXPECT_FALSE(ical::take_override(overrides, "u", 100));
  EXPECT_TRUE(overrides.take_rest().empty());
}

}  // namespace
