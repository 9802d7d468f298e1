#include "domain/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace domain::time;

constexpr std::string_view BAD_FORMAT = "Use data e hora no formato AAAA-MM-DDTHH:MM.";
constexpr std::string_view GAP = "Esse horário não existe nesse fuso (mudança de horário de verão).";

Instant at(std::string_view rfc3339) {
  auto i = parse_rfc3339(rfc3339);
  EXPECT_TRUE(i) << rfc3339;
  return i.value_or(Instant{});
}

// The stamp of the instant, or the refusal's sentence.
std::string outcome(const base::Result<Instant>& r) {
  if (r) return stamp(*r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid);
  return r.error().detail();
}

TEST(TimeStamp, ThreeDigitsTruncated) {
  EXPECT_EQ(stamp(at("2025-03-04T12:34:56.789999Z")), "2025-03-04T12:34:56.789Z");
  EXPECT_EQ(stamp(at("2025-03-04T12:34:56Z")), "2025-03-04T12:34:56.000Z");
  EXPECT_EQ(stamp(at("1969-12-31T23:59:59.9999Z")), "1969-12-31T23:59:59.999Z");
}

TEST(TimeParseRfc3339, AcceptsStoredAndOffsetForms) {
  struct Case {
    const char* in;
    const char* stamp;
  };
  const Case cases[] = {
      {"2025-03-04T12:34:56.789Z", "2025-03-04T12:34:56.789Z"},
      {"2025-03-04T09:34:56-03:00", "2025-03-04T12:34:56.000Z"},
      {"2025-03-04T18:04:56.5+05:30", "2025-03-04T12:34:56.500Z"},
      {"2025-03-04t12:34:56z", "2025-03-04T12:34:56.000Z"},
      {"2025-03-04T12:34:56.123456789123Z", "2025-03-04T12:34:56.123Z"},
      {"2025-03-04T12:34:56-00:00", "2025-03-04T12:34:56.000Z"},
      {"2024-02-29T00:00:00+01:00", "2024-02-28T23:00:00.000Z"},
      {"2041-01-01T00:00:00Z", "2041-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    auto i = parse_rfc3339(c.in);
    ASSERT_TRUE(i) << c.in;
    EXPECT_EQ(stamp(*i), c.stamp) << c.in;
  }
  auto nanos = parse_rfc3339("1970-01-01T00:00:00.000000001Z");
  ASSERT_TRUE(nanos);
  EXPECT_EQ(nanos->time_since_epoch(), std::chrono::nanoseconds(1));
}

TEST(TimeParseRfc3339, RefusesEverythingElse) {
  const char* refused[] = {
      "",
      "2025-03-04",
      "2025-03-04T12:34Z",      // no seconds
      "2025-03-04T12:34:56",    // no offset
      "2025-03-04 12:34:56Z",   // space for T
      "2025-03-04T12:34:56.Z",  // empty fraction
      "2025-02-30T00:00:00Z",   // no such day
      "2025-13-01T00:00:00Z",
      "2025-03-04T24:00:00Z",
      "2025-03-04T12:34:60Z",
      "2025-03-04T12:34:56+0300",
      "2025-03-04T12:34:56+24:00",
      "2025-03-04T12:34:56Zx",
      " 2025-03-04T12:34:56Z",
      "25-03-04T12:34:56Z",
      "2025-3-04T12:34:56Z",
      // Beyond what an Instant holds, never wrapped into another year.
      "2608-04-10T12:00:00Z",
      "1500-04-10T12:00:00Z",
      "2262-04-11T23:47:16Z",
      "2262-04-11T22:47:16-01:00",
  };
  for (const char* in : refused) EXPECT_FALSE(parse_rfc3339(in)) << in;
  EXPECT_EQ(stamp(parse_rfc3339("2262-04-11T23:47:15.9Z").value()), "2262-04-11T23:47:15.900Z");
  EXPECT_EQ(stamp(parse_rfc3339("1677-09-21T00:12:45Z").value()), "1677-09-21T00:12:45.000Z");
}

TEST(TimeParseRfc3339, ASpaceSeparatorWhenAsked) {
  const auto space = DateTimeSeparator::TOrSpace;
  EXPECT_EQ(stamp(parse_rfc3339("2025-03-04 09:34:56.5-03:00", space).value()), "2025-03-04T12:34:56.500Z");
  EXPECT_EQ(stamp(parse_rfc3339("2025-03-04t12:34:56Z", space).value()), "2025-03-04T12:34:56.000Z");
  for (const char* in : {"2025-03-04 12:34Z", "2025-03-04 12:34:56", "2025-03-04  12:34:56Z", "2025-03-04_12:34:56Z"})
    EXPECT_FALSE(parse_rfc3339(in, space)) << in;
  EXPECT_FALSE(parse_rfc3339("2025-03-04 12:34:56Z", DateTimeSeparator::T));
}

TEST(TimeZoneOrUtc, FindsIanaNamesOnly) {
  struct Case {
    std::string in;
    std::string name;
  };
  const Case cases[] = {
      {" America/Sao_Paulo ", "America/Sao_Paulo"},
      {"\u00A0Europe/Berlin\n", "Europe/Berlin"},
      {"Etc/GMT+3", "Etc/GMT+3"},
      {"UTC", "UTC"},
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"america/sao_paulo", "UTC"},
      {"Brasília", "UTC"},
      {"", "UTC"},
      {"Mars/Olympus_Mons", "UTC"},
      {"America", "UTC"},  // a directory of the database
      {"America/", "UTC"},
      {"America//Sao_Paulo", "UTC"},
      {"Fixed/UTC+05:00", "UTC"},
      {"UTC+3", "UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(zone_or_utc(c.in).name(), c.name) << c.in;
  EXPECT_EQ(zone_or_utc("America/Sao_Paulo"), zone_or_utc(" America/Sao_Paulo"));
  EXPECT_EQ(zone_or_utc("nowhere"), Zone::utc());
}

TEST(TimeZoneOrUtc, PathsAndNonZoneFilesAreNeverRead) {
  const std::string refused[] = {
      "/etc/localtime",
      "/usr/share/zoneinfo/America/Sao_Paulo",
      "../../../etc/passwd",
      "America/../Europe/Berlin",
      "./UTC",
      "localtime",
      "posix/America/Sao_Paulo",
      "right/Europe/Berlin",
      "posixrules",
      "zone.tab",
      "tzdata.zi",
      "file:/etc/localtime",
      ":America/Sao_Paulo",
      std::string("Europe/Berlin\0/x", 16),
      "Europe\\Berlin",
  };
  for (const std::string& in : refused) {
    Zone z = zone_or_utc(in);
    EXPECT_EQ(z.name(), "UTC") << in;
    EXPECT_EQ(input_value(at("2025-07-01T12:00:00Z"), z), "2025-07-01T12:00") << in;
  }
}

TEST(TimeLocalToUtc, ReadsFieldValuesInTheZone) {
  struct Case {
    const char* why;
    const char* text;
    const char* zone;
    std::string_view expected;  // stamp, or the refusal's sentence
  };
  const Case cases[] = {
      {"minutes", "2025-05-10T14:30", "America/Sao_Paulo", "2025-05-10T17:30:00.000Z"},
      {"seconds and spaces", " 2025-05-10T14:30:45 ", "America/Sao_Paulo", "2025-05-10T17:30:45.000Z"},
      {"trailing line feed", "2025-05-10T14:30\n", "UTC", "2025-05-10T14:30:00.000Z"},
      {"leap day", "2024-02-29T10:00", "UTC", "2024-02-29T10:00:00.000Z"},
      {"space for T", "2025-05-10 14:30", "UTC", BAD_FORMAT},
      {"date only", "2025-05-10", "UTC", BAD_FORMAT},
      {"day first", "10/05/2025 14:30", "UTC", BAD_FORMAT},
      {"no such day", "2025-02-30T10:00", "UTC", BAD_FORMAT},
      {"no leap day", "2025-02-29T10:00", "UTC", BAD_FORMAT},
      {"hour 24", "2025-05-10T24:00", "UTC", BAD_FORMAT},
      {"minute 60", "2025-05-10T14:60", "UTC", BAD_FORMAT},
      {"second 60", "2025-05-10T14:30:60", "UTC", BAD_FORMAT},
      {"one-digit month", "2025-5-10T14:30", "UTC", BAD_FORMAT},
      {"lower-case t", "2025-05-10t14:30", "UTC", BAD_FORMAT},
      {"an offset", "2025-05-10T14:30Z", "UTC", BAD_FORMAT},
      {"a fraction", "2025-05-10T14:30:45.123", "UTC", BAD_FORMAT},
      {"empty", "", "UTC", BAD_FORMAT},
      {"ill-formed bytes", "2025-05-10T14:30\xff", "UTC", BAD_FORMAT},
      {"New York spring gap", "2025-03-09T02:30", "America/New_York", GAP},
      {"New York autumn overlap: the first", "2025-11-02T01:30", "America/New_York", "2025-11-02T05:30:00.000Z"},
      {"São Paulo 2018: midnight skipped", "2018-11-04T00:00", "America/Sao_Paulo", GAP},
      {"São Paulo 2018: inside the gap", "2018-11-04T00:30", "America/Sao_Paulo", GAP},
      {"São Paulo 2018: after the gap", "2018-11-04T01:00", "America/Sao_Paulo", "2018-11-04T03:00:00.000Z"},
      {"São Paulo 2018: before the gap", "2018-11-03T23:59", "America/Sao_Paulo", "2018-11-04T02:59:00.000Z"},
      {"São Paulo 2019 overlap: summer time", "2019-02-16T23:30", "America/Sao_Paulo", "2019-02-17T01:30:00.000Z"},
      {"São Paulo 2025: no summer time", "2025-11-02T00:30", "America/Sao_Paulo", "2025-11-02T03:30:00.000Z"},
      {"Berlin spring gap", "2025-03-30T02:30", "Europe/Berlin", GAP},
      {"Berlin autumn overlap: the first", "2025-10-26T02:30", "Europe/Berlin", "2025-10-26T00:30:00.000Z"},
      {"Berlin winter", "2025-01-15T12:00", "Europe/Berlin", "2025-01-15T11:00:00.000Z"},
      {"Berlin summer after 2037", "2040-07-01T12:00", "Europe/Berlin", "2040-07-01T10:00:00.000Z"},
      {"Berlin winter after 2037", "2040-01-15T12:00", "Europe/Berlin", "2040-01-15T11:00:00.000Z"},
      {"Berlin gap after 2037", "2040-03-25T02:30", "Europe/Berlin", GAP},
      {"Berlin overlap after 2037", "2040-10-28T02:30", "Europe/Berlin", "2040-10-28T00:30:00.000Z"},
      {"unknown zone reads as UTC", "2025-05-10T14:30", "Nowhere/City", "2025-05-10T14:30:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(local_to_utc(c.text, zone_or_utc(c.zone))), c.expected) << c.why;
}

TEST(TimeInputValue, LocalDateAndTimeWithoutSeconds) {
  struct Case {
    const char* instant;
    const char* zone;
    const char* value;
  };
  const Case cases[] = {
      {"2025-01-01T02:15:00Z", "America/Sao_Paulo", "2024-12-31T23:15"},
      {"2025-01-01T02:15:59.999Z", "UTC", "2025-01-01T02:15"},
      {"2040-07-01T10:00:00Z", "Europe/Berlin", "2040-07-01T12:00"},
      {"2025-10-26T00:30:00Z", "Europe/Berlin", "2025-10-26T02:30"},
      {"2025-10-26T01:30:00Z", "Europe/Berlin", "2025-10-26T02:30"},
  };
  for (const Case& c : cases) {
    Zone z = zone_or_utc(c.zone);
    EXPECT_EQ(input_value(at(c.instant), z), c.value) << c.instant << " " << c.zone;
  }
  // The value reads back as the same minute.
  Zone sp = zone_or_utc("America/Sao_Paulo");
  EXPECT_EQ(outcome(local_to_utc(input_value(at("2025-06-01T15:45:00Z"), sp), sp)), "2025-06-01T15:45:00.000Z");
}

TEST(TimeHuman, PortugueseShortForm) {
  struct Case {
    const char* instant;
    const char* zone;
    const char* text;
  };
  const Case cases[] = {
      {"2025-03-05T12:30:00Z", "America/Sao_Paulo", "qua 05/03 09:30"},
      {"2025-03-06T01:00:00Z", "America/Sao_Paulo", "qua 05/03 22:00"},  // Thursday in UTC
      {"2025-03-03T00:00:00Z", "UTC", "seg 03/03 00:00"},
      {"2025-03-04T00:00:00Z", "UTC", "ter 04/03 00:00"},
      {"2025-03-06T00:00:00Z", "UTC", "qui 06/03 00:00"},
      {"2025-03-07T00:00:00Z", "UTC", "sex 07/03 00:00"},
      {"2025-03-08T23:59:59Z", "UTC", "sáb 08/03 23:59"},
      {"2025-03-09T00:00:00Z", "UTC", "dom 09/03 00:00"},
      {"2040-07-01T10:05:00Z", "Europe/Berlin", "dom 01/07 12:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(human(at(c.instant), zone_or_utc(c.zone)), c.text) << c.instant;
}

TEST(TimeWeekdayIn, FirstWorkdayNamed) {
  struct Case {
    const char* text;
    std::optional<Weekday> day;
  };
  const Case cases[] = {
      {"Até SEXTA-feira", Weekday::Friday},
      {"sábado", std::nullopt},
      {"domingo ou sunday", std::nullopt},
      {"segunda ou sexta", Weekday::Monday},
      {"sexta ou segunda", Weekday::Monday},
      {"na TERÇA", Weekday::Tuesday},
      {"na terca", std::nullopt},
      {"by Wednesday", Weekday::Wednesday},
      {"quintal", Weekday::Thursday},
      {"FRIDAY", Weekday::Friday},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(weekday_in(c.text), c.day) << c.text;
}

}  // namespace
