// The calendar event record as the bridge, iCalendar occurrences and the demo calendar fill it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "domain/ical.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "providers/calendar/events.hpp"

namespace {

using domain::time::stamp;
using providers::calendar::BridgeEvents;
using providers::calendar::CalendarEvent;
using providers::calendar::FakeCalendar;
using providers::calendar::parse_bridge;

// value() is taken without a check, so the text must be an instant that parse_rfc3339 reads. Use
// it for literals of the tests, not for the texts a case expects to be refused.
domain::time::Instant at(std::string_view text) { return domain::time::parse_rfc3339(text).value(); }

// The texts go into the JSON unescaped, so none may hold a bare quote or backslash. A non-empty
// extra must bring its own leading comma, as in ,"location":"Sala 3", because it lands right after
// ends_at and before the closing brace.
std::string item(std::string_view starts_at, std::string_view ends_at, std::string_view extra = "") {
  return fmt::format(R"({{"id":"1","title":"T","starts_at":"{}","ends_at":"{}"{}}})", starts_at, ends_at, extra);
}

// An answer that does not read is recorded as a failure with its body, but the test goes on with
// an empty BridgeEvents. Callers therefore check the size with ASSERT or use at(0) before they
// index an event. Source titles are pasted in unescaped, like the texts of item().
BridgeEvents bridge(const std::vector<std::string>& items, const std::vector<std::string>& sources = {}) {
  std::string body = "{\"events\": [";
  // The comma goes before each element but the first, since JSON allows none after the last.
  for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  body += "], \"sources\": [";
  for (std::size_t i = 0; i < sources.size(); ++i)
    body += fmt::format(R"({}{{"title":"{}"}})", i ? "," : "", sources[i]);
  body += "]}";
  auto r = parse_bridge(body);
  EXPECT_TRUE(r) << body;
  return r.value_or(BridgeEvents{});
}

TEST(BridgeAnswer, InstantsNeedSecondsAndAnOffset) {
  struct Case {
    const char* starts_at;
    const char* start;  // nullptr: the event is dropped
  };
  // The first row proves the conversion: 09:00 at -03:00 is 12:00 UTC. One space or a lower-case t
  // may stand for the T, but two spaces may not, and a date missing from the calendar, such as 30
  // February, does not read.
  const Case cases[] = {
      {"2024-05-10T09:00:00-03:00", "2024-05-10T12:00:00.000Z"},
      {"2024-05-10 12:00:00Z", "2024-05-10T12:00:00.000Z"},
      {"2024-05-10t12:00:00.250Z", "2024-05-10T12:00:00.250Z"},
      {"2024-05-10T09:00:00", nullptr},
      {"2024-05-10T12:00Z", nullptr},
      {"2024-05-10  12:00:00Z", nullptr},
      {"2024-02-30T12:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // The end is fixed at 23:00 UTC, later than each start that reads, so only the start decides
    // what comes out.
    auto out = bridge({item(c.starts_at, "2024-05-10T23:00:00Z")});
    if (c.start == nullptr) {
      EXPECT_TRUE(out.events.empty()) << c.starts_at;
    } else {
      ASSERT_EQ(out.events.size(), 1u) << c.starts_at;
      // The stamp is in UTC with milliseconds, so one comparison covers both the offset and the
      // fraction: .250 must survive.
      EXPECT_EQ(stamp(out.events[0].starts_at), c.start) << c.starts_at;
    }
  }
}

TEST(BridgeAnswer, AnEndThatDoesNotReadOrComesFirstIsTheStart) {
  // One end that is no time, one a second before the start and one equal to it: all three give an
  // event of zero length instead of dropping it.
  for (const char* ends_at : {"amanhã", "2024-05-10T11:59:59Z", "2024-05-10T12:00:00Z"}) {
    auto out = bridge({item("2024-05-10T12:00:00Z", ends_at)});
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].ends_at, out.events[0].starts_at) << ends_at;
  }
  // An end after the start is kept. Its offset has to be applied before the comparison: 10:00 at
  // -03:00 is 13:00 UTC, an hour after the start, though its wall time looks two hours earlier.
  auto out = bridge({item("2024-05-10T12:00:00Z", "2024-05-10 10:00:00-03:00")});
  EXPECT_EQ(stamp(out.events.at(0).ends_at), "2024-05-10T13:00:00.000Z");
}

TEST(BridgeAnswer, MapsTheFieldsOfAnItem) {
  // Each text is longer than its field holds: 250 characters are cut to 200, 1100 to 1000 and 130
  // to 120.
  const std::string long_id(250, 'i');
  const std::string location = std::string(1100, 'l');
  const std::string calendar = std::string(130, 'c');
  auto out = bridge({fmt::format(
      R"({{"id":"{}","title":"","starts_at":"2024-05-10T12:00:00Z","ends_at":"2024-05-10T13:00:00Z","all_day":true,)"
      R"("timezone":"Nowhere/Zone","calendar":"{}","location":"{}","attendees":[{{"name":"Ana"}},{{"name":"","email":"b@x.example"}}]}})",
      long_id, calendar, location)});
  ASSERT_EQ(out.events.size(), 1u);
  const CalendarEvent& e = out.events[0];
  EXPECT_EQ(e.id, std::string(200, 'i'));
  EXPECT_EQ(e.title, "");
  EXPECT_EQ(e.description, "");
  EXPECT_EQ(e.location, std::string(1000, 'l'));
  EXPECT_EQ(e.calendar, std::string(120, 'c'));
  // The zone name is carried as text, without having to exist.
  EXPECT_EQ(e.time_zone, "Nowhere/Zone");
  EXPECT_TRUE(e.all_day);
  EXPECT_EQ(e.meeting_link, std::nullopt);
  // An attendee with an empty name still counts when there is an address.
  ASSERT_EQ(e.attendees.size(), 2u);
  EXPECT_EQ(e.attendees[0].name, "Ana");
  EXPECT_EQ(e.attendees[0].email, std::nullopt);
  EXPECT_EQ(e.attendees[1].email, "b@x.example");

  // With the optional members left out, the time zone is absent while the calendar is an empty
  // string; code that reads events must tell the two apart.
  auto bare = bridge({item("2024-05-10T12:00:00Z", "2024-05-10T13:00:00Z")});
  EXPECT_FALSE(bare.events.at(0).all_day);
  EXPECT_EQ(bare.events.at(0).time_zone, std::nullopt);
  EXPECT_EQ(bare.events.at(0).calendar, "");
}

TEST(BridgeAnswer, MeetingLinkFromJoinUrlThenLocation) {
  const std::string teams = "https://teams.microsoft.com/l/meetup-join/1";
  const std::string zoom = "https://zoom.us/j/1";
  struct Case {
    const char* why;
    std::string extra;
    std::optional<std::string> link;
  };
  // In the first row both links belong to known services, so only the order decides. In the
  // second, join_url does not match a service and is passed over, and the link is picked out of
  // the words around it in the location.
  const Case cases[] = {
      {"join_url wins", fmt::format(R"(,"join_url":"{}","location":"{}")", teams, zoom), teams},
      {"an unknown service in join_url leaves the location's link",
       fmt::format(R"(,"join_url":"https://example.com/x","location":"Sala {}")", zoom), zoom},
      {"no link anywhere", R"(,"location":"Sala 3")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = bridge({item("2024-05-10T12:00:00Z", "2024-05-10T13:00:00Z", c.extra)});
    EXPECT_EQ(out.events.at(0).meeting_link, c.link) << c.why;
  }
}

TEST(BridgeAnswer, Limits) {
  std::vector<std::string> items;
  for (int i = 0; i < 600; ++i)
    items.push_back(item((i == 3 || i == 200 || i == 499) ? "nunca" : "2024-05-10T12:00:00Z", "2024-05-10T13:00:00Z"));
  // The limit counts items, not events: the first 500 are taken and the three unreadable ones
  // among them (3, 200 and 499) are not made up for by later items, so 500 - 3 = 497.
  EXPECT_EQ(bridge(items).events.size(), 497u);

  std::string people;
  for (int i = 0; i < 60; ++i) people += fmt::format(R"({}{{"name":"P{}"}})", i ? "," : "", i);
  auto out = bridge({item("2024-05-10T12:00:00Z", "2024-05-10T13:00:00Z", ",\"attendees\":[" + people + "]")});
  // The first 50 of the 60 are kept in their order, so the last one is P49.
  ASSERT_EQ(out.events.at(0).attendees.size(), 50u);
  EXPECT_EQ(out.events[0].attendees[49].name, "P49");

  // A malformed item beyond the 500th still fails the whole answer.
  items.push_back(R"({"id":"x"})");
  // The body is joined here because bridge() would record a failure for an answer that is meant
  // not to read.
  std::string body = "{\"events\": [";
  for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  EXPECT_FALSE(parse_bridge(body + "]}"));
}

TEST(BridgeAnswer, SourceTitles) {
  struct Case {
    const char* why;
    std::vector<std::string> sources;
    std::vector<std::string> titles;
  };
  std::vector<std::string> forty, thirty;
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (int i = 0; i < 40; ++i) forty.push_back("C" + std::to_string(i));
#pragma GCC diagnostic pop
  thirty.assign(forty.begin(), forty.begin() + 30);
  // Both titles have 81 characters and differ only in the last. Cut to 80 they are equal, so one
  // remains, which shows that the cut comes before the comparison of neighbours.
  const std::string long_a = std::string(80, 'x') + "a", long_b = std::string(80, 'x') + "b";
  const Case cases[] = {
      {"only neighbours are compared", {"A", "A", "B", "A"}, {"A", "B", "A"}},
      {"the first 30", forty, thirty},
      {"a title is cut to 80 characters", {std::string(100, 't')}, {std::string(80, 't')}},
      {"titles equal after the cut are neighbours alike", {long_a, long_b}, {std::string(80, 'x')}},
      {"characters, not bytes", {std::string(90, 'a') + "é"}, {std::string(80, 'a')}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge({}, c.sources).source_titles, c.titles) << c.why;
}

// Returned by value, so a test may change its copy without touching another case. The description
// and the link are left unset for the tests that need them.
domain::ical::Occurrence occurrence() {
  domain::ical::Occurrence o;
  o.id = "uid@20240510T120000Z";
  o.title = "Reunião";
  o.location = "Sala 1";
  // One attendee has only an address and the other only a name, to show what becomes of each
  // absent half.
  o.attendees = {{std::nullopt, "a@x.example"}, {"Bia", std::nullopt}};
  o.time_zone = "America/Sao_Paulo";
  o.start = at("2024-05-10T12:00:00Z");
  o.end = at("2024-05-10T13:00:00Z");
  return o;
}

TEST(FromOccurrence, CutsDescriptionAndCalendarInCharacters) {
  struct Case {
    const char* why;
    std::string description;
    std::string calendar;
    std::size_t description_chars;
    std::size_t calendar_chars;
  };
  const Case cases[] = {
      {"4001 characters keep 4000", std::string(4001, 'd'), "Trabalho", 4000, 8},
      {"4000 two-byte characters stay whole",
       [] {
         // The std::string constructor that repeats takes a single char, and "é" is two bytes in
         // UTF-8, hence the loop. The result is 8000 bytes; a cut at 4000 bytes would leave 2000
         // characters.
         std::string s;
         for (int i = 0; i < 4000; ++i) s += "é";
         return s;
       }(),
       "", 4000, 0},
      {"a calendar name of 121 characters keeps 120", "", std::string(121, 'c'), 0, 120},
  };
  for (const Case& c : cases) {
    auto o = occurrence();
    o.description = c.description;
    auto e = CalendarEvent::from_occurrence(o, c.calendar);
    EXPECT_EQ(domain::text::char_count(e.description), c.description_chars) << c.why;
    // The count alone might not reveal a character split by the cut, so the bytes are checked too.
    EXPECT_TRUE(domain::text::is_valid_utf8(e.description)) << c.why;
    EXPECT_EQ(domain::text::char_count(e.calendar), c.calendar_chars) << c.why;
  }
}

TEST(FromOccurrence, TakesTheRestAsItIs) {
  auto e = CalendarEvent::from_occurrence(occurrence(), "Trabalho");
  EXPECT_EQ(e.id, "uid@20240510T120000Z");
  EXPECT_EQ(e.title, "Reunião");
  EXPECT_EQ(e.location, "Sala 1");
  EXPECT_EQ(e.calendar, "Trabalho");
  EXPECT_EQ(e.time_zone, "America/Sao_Paulo");
  EXPECT_EQ(e.starts_at, at("2024-05-10T12:00:00Z"));
  EXPECT_EQ(e.ends_at, at("2024-05-10T13:00:00Z"));
  EXPECT_FALSE(e.all_day);
  ASSERT_EQ(e.attendees.size(), 2u);
  // An absent name becomes an empty string here; the address is not put in its place, unlike in
  // the Google and Graph page readers.
  EXPECT_EQ(e.attendees[0].name, "");
  EXPECT_EQ(e.attendees[0].email, "a@x.example");
  EXPECT_EQ(e.attendees[1].name, "Bia");
  EXPECT_EQ(e.attendees[1].email, std::nullopt);
}

// The expansion finds each event's meeting link once (domain::ical::occurrences); the event of an
// occurrence carries it as found, in the whole description even where the event's is cut.
TEST(FromOccurrence, MeetingLink) {
  const std::string zoom = "https://zoom.us/j/1";
  struct Case {
    const char* why;
    std::string link, location, description;
    std::optional<std::string> found;
  };
  // In the second row the link starts after 4100 letters and a space, beyond the 4000 characters
  // the event keeps, so a search of the cut description would miss it.
  const Case cases[] = {
      {"an unknown service in the link leaves the location's", "https://example.com/e", "Sala " + zoom, "", zoom},
      {"a link past the 4000th character of the description", "", "", std::string(4100, 'x') + " " + zoom, zoom},
      {"none", "https://example.com/e", "Sala 1", "Pauta", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string text = fmt::format(
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nDTSTART:20240510T120000Z\r\nURL:{}\r\nLOCATION:{}\r\n"
        "DESCRIPTION:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        c.link, c.location, c.description);
    // The window is the one UTC day that holds DTSTART, so exactly one occurrence is expected and
    // element 0 may be read after the check.
    auto found =
        domain::ical::occurrences(text, cctz::utc_time_zone(), at("2024-05-10T00:00:00Z"), at("2024-05-11T00:00:00Z"));
    ASSERT_TRUE(found && found->size() == 1) << c.why;
    EXPECT_EQ(CalendarEvent::from_occurrence((*found)[0], "").meeting_link, c.found) << c.why;
  }
}

TEST(DemoCalendar, ThreeMeetingsAfterTodayInTheZone) {
  struct Case {
    const char* zone;
    std::vector<std::string> ids;
    std::vector<std::string> starts;
  };
  // Both zones give local starts of 10:00, 15:00 and 09:00, one, two and four days after the local
  // today. In São Paulo, at -03:00, 10:00 is 13:00 UTC; in Tokyo, at +09:00, it is 01:00 UTC.
  const Case cases[] = {
      {"America/Sao_Paulo",
       {"fake-investor-2024-05-11", "fake-product-2024-05-12", "fake-customer-2024-05-14"},
       {"2024-05-11T13:00:00.000Z", "2024-05-12T18:00:00.000Z", "2024-05-14T12:00:00.000Z"}},
      {"Asia/Tokyo",
       {"fake-investor-2024-05-12", "fake-product-2024-05-13", "fake-customer-2024-05-15"},
       {"2024-05-12T01:00:00.000Z", "2024-05-13T06:00:00.000Z", "2024-05-15T00:00:00.000Z"}},
  };
  // Chosen so that the two zones disagree on the date: it is 20:30 on the 10th in São Paulo and
  // already 08:30 on the 11th in Tokyo. Taking today from UTC would give Tokyo the wrong ids.
  const auto now = at("2024-05-10T23:30:00Z");
  for (const Case& c : cases) {
    auto zone = domain::time::find_zone(c.zone).value();
    auto events = FakeCalendar::events(now, zone);
    // Stops the test here on a wrong count, since the loops and checks below index three events.
    ASSERT_EQ(events.size(), 3u);
    const int minutes[] = {45, 30, 60};
    for (std::size_t i = 0; i < 3; ++i) {
      const CalendarEvent& e = events[i];
      EXPECT_EQ(e.id, c.ids[i]) << c.zone;
      EXPECT_EQ(stamp(e.starts_at), c.starts[i]) << c.zone;
      EXPECT_EQ(e.ends_at - e.starts_at, std::chrono::minutes(minutes[i])) << c.zone;
      EXPECT_EQ(e.calendar, "Demonstração");
      EXPECT_EQ(e.time_zone, c.zone);
      EXPECT_EQ(e.location, "");
      EXPECT_FALSE(e.all_day);
    }
    EXPECT_TRUE(events[0].title.starts_with("Atualização com investidores — "));
    EXPECT_EQ(events[0].description, "Métricas de outubro\nPreço do piloto\nPedidos de apresentação");
    EXPECT_EQ(events[1].title, "Sincronização semanal de produto");
    EXPECT_EQ(events[1].description, "Beta\nPlano anual");
    EXPECT_TRUE(events[2].title.starts_with("Entrevista de cliente — "));
    EXPECT_EQ(events[2].description, "");

    EXPECT_EQ(domain::ical::meeting_host(events[0].meeting_link.value_or("")), "Teams");
    EXPECT_NE(events[0].meeting_link.value_or("").find("/l/meetup-join/"), std::string::npos);
    EXPECT_EQ(domain::ical::meeting_host(events[1].meeting_link.value_or("")), "Google Meet");
    EXPECT_EQ(events[2].meeting_link, std::nullopt);

    ASSERT_EQ(events[0].attendees.size(), 2u);
    ASSERT_EQ(events[1].attendees.size(), 2u);
    ASSERT_EQ(events[2].attendees.size(), 1u);
    EXPECT_EQ(events[0].attendees[1].email, events[1].attendees[1].email);  // the same colleague
    // The .example domain is reserved, so no demo address can belong to a real person. An absent
    // address reads as empty and fails as well.
    for (const auto& e : events)
      for (const auto& a : e.attendees) EXPECT_TRUE(a.email.value_or("").ends_with(".example")) << *a.email;

    // The same local day gives the same events.
    auto again = FakeCalendar::events(now + std::chrono::minutes(20), zone);
    // Twenty minutes later it is 23:50 UTC, still the same date in both zones, so ids, starts and
    // links must not depend on the time of day.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(again[i].id, events[i].id);
      EXPECT_EQ(again[i].starts_at, events[i].starts_at);
      EXPECT_EQ(again[i].meeting_link, events[i].meeting_link);
    }
  }
}

}  // namespace
