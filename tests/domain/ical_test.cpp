#include "domain/ical.hpp"

#include <gtest/gtest.h>

#include "domain/text.hpp"

#include <string>

namespace {

namespace ical = domain::ical;
using ical::IcsTime;

cctz::time_zone zone(const char* name) {
  cctz::time_zone z;
  EXPECT_TRUE(cctz::load_time_zone(name, &z)) << name;
  return z;
}

// The single event of a calendar made of the given lines (joined with CR LF).
ical::VEvent one_event(const std::string& body) {
  auto events = ical::parse("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + body + "END:VEVENT\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? ical::VEvent{} : events.front();
}

TEST(IcalUnfold, ContinuationLines) {
  struct Case {
    const char* name;
    std::string body;
    std::string summary;
  } cases[] = {
      {"one blank is removed, nothing inserted", "SUMMARY:Plan\r\n ning\r\n", "Planning"},
      {"a second blank stays", "SUMMARY:Plan\r\n  ning\r\n", "Plan ning"},
      {"a tab continues too", "SUMMARY:Plan\r\n\tning\r\n", "Planning"},
      {"bare line feeds", "SUMMARY:Plan\n ning\n", "Planning"},
      {"empty lines neither end nor continue", "SUMMARY:Plan\r\n\r\n ning\r\n", "Planning"},
      {"fold inside a UTF-8 sequence", "SUMMARY:Reuni\xC3\r\n \xA3o\r\n", "Reunião"},
      {"fold inside a four-byte sequence", "SUMMARY:ok \xF0\x9F\r\n \x98\x80\r\n", "ok \xF0\x9F\x98\x80"},
      {"fold inside the name and the parameters", "SUM\r\n MARY;LANG\r\n UAGE=pt:Oi\r\n", "Oi"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_event(c.body).summary, c.summary) << c.name;
}

TEST(IcalUnfold, LeadingBlankBeforeAnyLineStartsALine) {
  auto events = ical::parse(" BEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\n");
  // " BEGIN" is a line of its own whose name trims to BEGIN.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary, "x");
}

TEST(IcalContentLine, NamesParametersAndValues) {
  auto e = one_event(
      "summary:Call: agenda; notes\r\n"
      "ATTENDEE;CN=\"Silva; Ana: PM\";ROLE=REQ:mailto:ana@example.com\r\n"
      "ATTENDEE;cn=First;CN=Second;NOVALUE:mailto:b@example.com\r\n"
      "DTSTART;tzid=America/Sao_Paulo;VALUE=DATE-TIME:20240105T100000\r\n"
      "LOCATION;X-Q=\"a:b\":Sala 1\r\n");
  EXPECT_EQ(e.summary, "Call: agenda; notes");
  ASSERT_EQ(e.attendees.size(), 2u);
  EXPECT_EQ(e.attendees[0].name, "Silva; Ana: PM");
  EXPECT_EQ(e.attendees[0].email, "ana@example.com");
  EXPECT_EQ(e.attendees[1].name, "Second");
  ASSERT_TRUE(e.start);
  EXPECT_EQ(e.start->form, IcsTime::Form::Zoned);
  EXPECT_EQ(e.start->zone.name(), "America/Sao_Paulo");
  EXPECT_EQ(e.location, "Sala 1");
}

TEST(IcalContentLine, LinesWithoutColonAreIgnored) {
  auto e = one_event("SUMMARY:kept\r\nSUMMARY\r\nDESCRIPTION;X=\"a:b\"\r\n");
  EXPECT_EQ(e.summary, "kept");
  EXPECT_EQ(e.description, "");
}

TEST(IcalComponents, NestingAndCompleteness) {
  std::string text =
      "BEGIN:VCALENDAR\r\nSUMMARY:calendar level\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nDESCRIPTION:event\r\n"
      "BEGIN:VALARM\r\nDESCRIPTION:alarm\r\nEND:VALARM\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:nested\r\nEND:VEVENT\r\n"
      "SUMMARY:after nesting\r\nEND:VEVENT\r\n"
      "END:VEVENT\r\n"  // no event open: ignored
      "BEGIN:VTODO\r\nSUMMARY:todo\r\nEND:VTODO\r\n"
      "BEGIN:VEVENT\r\nUID:unclosed\r\n";
  auto events = ical::parse(text);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].uid, "a");
  EXPECT_EQ(events[0].description, "event");
  EXPECT_EQ(events[0].summary, "after nesting");
}

TEST(IcalComponents, EventCap) {
  std::string text;
  for (std::size_t i = 0; i <= ical::max_events; ++i)
    text += "BEGIN:VEVENT\nUID:" + std::to_string(i) + "\nEND:VEVENT\n";
  auto events = ical::parse(text);
  ASSERT_EQ(events.size(), ical::max_events);
  EXPECT_EQ(events.front().uid, "0");
  EXPECT_EQ(events.back().uid, std::to_string(ical::max_events - 1));
}

TEST(IcalProperties, ValuesAndCaps) {
  std::string long_summary;
  for (int i = 0; i < 600; ++i) long_summary += "é";
  auto e = one_event(
      "UID:  abc  \r\n"
      "SUMMARY:" +
      long_summary +
      "\r\n"
      "DESCRIPTION:a\\, b\\nc\\\\d\\;\r\n"
      "URL: https://example.com/x \r\n"
      "STATUS: cancelled \r\n"
      "RRULE: FREQ=DAILY;COUNT=2 \r\n"
      "X-GOOGLE-CONFERENCE:\r\n"
      "X-GOOGLE-CONFERENCE:https://meet.example/abc\r\n"
      "CONFERENCE;VALUE=URI:https://other.example\r\n"
      "DURATION:PT1H\r\nDURATION:bad\r\n"
      "DTSTART:20240105T100000Z\r\nDTSTART:garbage\r\n"
      "DTEND;VALUE=DATE:20240106\r\n");
  EXPECT_EQ(e.uid, "abc");
  EXPECT_EQ(domain::text::char_count(e.summary), 500u);
  EXPECT_EQ(e.summary.size(), 1000u);
  EXPECT_EQ(e.description, "a, b\nc\\d;");
  EXPECT_EQ(e.url, "https://example.com/x");
  EXPECT_EQ(e.status, "CANCELLED");
  EXPECT_EQ(e.rrule, "FREQ=DAILY;COUNT=2");
  EXPECT_EQ(e.conference, "https://meet.example/abc");
  EXPECT_FALSE(e.duration) << "a malformed later DURATION makes it absent";
  EXPECT_FALSE(e.start) << "an unreadable later DTSTART makes it absent";
  EXPECT_EQ(e.end, IcsTime::date(cctz::civil_day(2024, 1, 6)));
}

// Long values are cut as they are read, keeping what the whole would have kept: the first
// characters of a text (escapes read), of an attendee's name (trimmed first), a status that is
// no status; a quoted parameter is read in place or put together.
TEST(IcalProperties, LongValuesKeepWhatTheWholeWouldKeep) {
  std::string description;
  for (int i = 0; i < 7'999; ++i) description += "é";
  const std::string name = std::string(119, 'A') + " " + std::string(1'000'000, 'B');
  auto e = one_event("DESCRIPTION:" + description + "\\n" + std::string(1'000'000, ',') +
                     "\r\n"
                     "ATTENDEE;CN=\"  " +
                     name +
                     "\":mailto:a@example.com\r\n"
                     "ATTENDEE;CN=\"Bia\" \"Souza\";CUTYPE=\"INDIVIDUAL\":mailto:b@example.com\r\n"
                     "ATTENDEE;CUTYPE=\"RESOURCE" +
                     std::string(1'000, ' ') +
                     "X\":mailto:c@example.com\r\n"
                     "STATUS:CANCELLED" +
                     std::string(1'000'000, 'X') +
                     "\r\n"
                     "DTSTART;TZID= \"America/New_York\" :20240105T100000\r\n");
  EXPECT_EQ(e.description, description + "\n");
  ASSERT_EQ(e.attendees.size(), 3u);
  EXPECT_EQ(e.attendees[0].name, std::string(119, 'A') + " ");
  EXPECT_EQ(e.attendees[1].name, "Bia Souza");
  EXPECT_EQ(e.attendees[2].email, "c@example.com") << "a CUTYPE that only begins with RESOURCE";
  EXPECT_TRUE(e.status.starts_with("CANCELLEDX"));
  ASSERT_TRUE(e.start);
  EXPECT_EQ(e.start->zone.name(), "America/New_York");
}

TEST(IcalProperties, RdateAndExdateLists) {
  auto e = one_event(
      "RDATE;TZID=America/New_York:20240105T100000,bad,20240106T100000\r\n"
      "RDATE;VALUE=PERIOD:20240107T100000Z/PT1H\r\n"
      "EXDATE;VALUE=DATE:20240108,20240109\r\n"
      "EXDATE:20240110T100000Z\r\n");
  auto ny = zone("America/New_York");
  ASSERT_EQ(e.rdates.size(), 2u);
  EXPECT_EQ(e.rdates[0], IcsTime::zoned(cctz::civil_second(2024, 1, 5, 10, 0, 0), ny));
  EXPECT_EQ(e.rdates[1], IcsTime::zoned(cctz::civil_second(2024, 1, 6, 10, 0, 0), ny));
  ASSERT_EQ(e.exdates.size(), 3u);
  EXPECT_EQ(e.exdates[0], IcsTime::date(cctz::civil_day(2024, 1, 8)));
  EXPECT_EQ(e.exdates[1], IcsTime::date(cctz::civil_day(2024, 1, 9)));
  EXPECT_EQ(e.exdates[2], IcsTime::utc(cctz::civil_second(2024, 1, 10, 10, 0, 0)));
}

TEST(IcalProperties, Attendees) {
  auto e = one_event(
      "ATTENDEE;CUTYPE=ROOM:mailto:room@example.com\r\n"
      "ATTENDEE;CUTYPE=Resource:mailto:projector@example.com\r\n"
      "ATTENDEE;CUTYPE=INDIVIDUAL:MAILTO: ana@example.com \r\n"
      "ATTENDEE:Mailto:bob@example.com\r\n"
      "ATTENDEE;CN=  :mailto:no-at-sign\r\n"
      "ATTENDEE;CN=Carla:urn:uuid:1234\r\n");
  ASSERT_EQ(e.attendees.size(), 4u);
  EXPECT_EQ(e.attendees[0], (ical::EventAttendee{"ana@example.com", "ana@example.com"}));
  EXPECT_EQ(e.attendees[1], (ical::EventAttendee{std::nullopt, std::nullopt})) << "Mailto: is not a scheme we read";
  EXPECT_EQ(e.attendees[2], (ical::EventAttendee{std::nullopt, std::nullopt}));
  EXPECT_EQ(e.attendees[3], (ical::EventAttendee{"Carla", std::nullopt}));
}

TEST(IcalProperties, AttendeeCapCountsOnlyKeptAttendees) {
  std::string body = "ATTENDEE;CUTYPE=ROOM:mailto:room@example.com\r\n";
  for (int i = 0; i < 60; ++i) body += "ATTENDEE:mailto:p" + std::to_string(i) + "@example.com\r\n";
  auto e = one_event(body);
  ASSERT_EQ(e.attendees.size(), ical::max_attendees);
  EXPECT_EQ(e.attendees.back().email, "p49@example.com");
}

TEST(IcalUnescape, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\,b", "a,b"},   {"a\\;b", "a;b"}, {"a\\nb", "a\nb"}, {"a\\Nb", "a\nb"},
      {"a\\\\b", "a\\b"}, {"a\\xb", "axb"}, {"end\\", "end"},  {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ical::unescape(c.in), c.out) << c.in;
}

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
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(*d, milliseconds(*c.seconds * 1000)) << c.in;
    }
  }
}

TEST(IcalDateTime, Forms) {
  auto sp = zone("America/Sao_Paulo");
  const cctz::civil_second ten(2024, 1, 5, 10, 0, 0);
  struct Case {
    const char* name;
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

// A TZID of `bytes` bytes: prefix segments, then America/New_York.
std::string prefixed_new_york(std::size_t bytes) {
  std::string tzid(bytes - 17, 'x');
  tzid.front() = '/';
  return tzid + "/America/New_York";
}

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
      ASSERT_TRUE(z) << c.tzid;
      EXPECT_EQ(z->name(), c.want) << c.tzid;
    }
  }
}

TEST(IcalToUtc, GapsAndOverlaps) {
  using cctz::civil_second;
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
