/*
 * Feeds iCalendar text to ical::parse and compares the events that come back, field by field.
 * Cases about properties go through one_event, which wraps bare property lines in one calendar and
 * one event, while cases about component nesting, the event cap or a leading blank hand parse the
 * whole text themselves. The inputs mix well-formed lines with broken, repeated and oversized
 * ones, so the expectations fix what is dropped, what is cut and which of several lines wins. The
 * escape reader is also checked alone, through ical::unescape.
 */
#include "domain/ical.hpp"

#include <gtest/gtest.h>

#include "domain/text.hpp"
#include "support/zone.hpp"

#include <string>

namespace {

namespace ical = domain::ical;
using ical::IcsTime;
using testsupport::zone;

// The single event of a calendar made of the given lines (joined with CR LF).
ical::VEvent one_event(const std::string& body) {
  // Each line of body must bring its own line break, the last one included. Without it END:VEVENT
  // would be glued to the last value and the event would never be closed.
  auto events = ical::parse("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + body + "END:VEVENT\r\nEND:VCALENDAR\r\n");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
  // function with a result. The run therefore goes on after a wrong count, and the fallback below
  // keeps front() off an empty vector.
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? ical::VEvent{} : events.front();
}

// Folds are undone on bytes, with no regard to what they split. "ã" is the bytes C3 A3, and the
// break between them must vanish without either half being judged alone; likewise "SUM", "
// MARY;LANG", " UAGE=pt:Oi" has to read as SUMMARY;LANGUAGE=pt:Oi.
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
  // There is no VCALENDAR around this event, so parse must also find events at the top level.
  auto events = ical::parse(" BEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\n");
  // " BEGIN" is a line of its own whose name trims to BEGIN.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary, "x");
}

TEST(IcalContentLine, NamesParametersAndValues) {
  // The first colon outside quotes ends the parameters, so the colons in "Silva; Ana: PM" and
  // "a:b" do not start the value, and later colons or semicolons belong to it. Property and
  // parameter names match in either case, as summary and tzid show.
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
  // A repeated parameter takes its last value, and NOVALUE, which has no equals sign, does not
  // spoil the line.
  EXPECT_EQ(e.attendees[1].name, "Second");
  ASSERT_TRUE(e.start);
  EXPECT_EQ(e.start->form, IcsTime::Form::Zoned);
  EXPECT_EQ(e.start->zone.name(), "America/Sao_Paulo");
  EXPECT_EQ(e.location, "Sala 1");
}

TEST(IcalContentLine, LinesWithoutColonAreIgnored) {
  // The bare SUMMARY must not clear the value read before it. In the DESCRIPTION line the one
  // colon is inside quotes, so it counts as a line without a colon.
  auto e = one_event("SUMMARY:kept\r\nSUMMARY\r\nDESCRIPTION;X=\"a:b\"\r\n");
  EXPECT_EQ(e.summary, "kept");
  EXPECT_EQ(e.description, "");
}

TEST(IcalComponents, NestingAndCompleteness) {
  // Properties belong to the innermost open component. If the alarm's lines leaked out, "alarm"
  // would replace "event" as the description; the first END:VEVENT closes just the nested event,
  // so the outer one reads on to "after nesting". Nested and unclosed events are not returned.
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
  // The <= writes one event more than the cap, with uids 0 to max_events.
  for (std::size_t i = 0; i <= ical::max_events; ++i)
    text += "BEGIN:VEVENT\nUID:" + std::to_string(i) + "\nEND:VEVENT\n";
  auto events = ical::parse(text);
  ASSERT_EQ(events.size(), ical::max_events);
  EXPECT_EQ(events.front().uid, "0");
  // Reading keeps the earliest events, so the one lost is the last, whose uid is max_events
  // itself.
  EXPECT_EQ(events.back().uid, std::to_string(ical::max_events - 1));
}

TEST(IcalProperties, ValuesAndCaps) {
  std::string long_summary;
  // "é" takes two bytes, so 600 of them make 1200 bytes. The cap of 500 counts characters and
  // leaves 1000 bytes; a cap on bytes would give a shorter summary.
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
  // The empty line before it does not count as a value, and the later CONFERENCE does not replace
  // the link already found. DURATION and DTSTART below behave the other way: their last line
  // decides, even when unreadable.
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
  // One character short of the 8000 kept, so that the escaped line break, two bytes in the input
  // but one character once read, is the last to fit and the commas after it are dropped.
  for (int i = 0; i < 7'999; ++i) description += "é";
  // The 119 letters and the blank fill the 120 characters kept. Trimming comes before the cut, so
  // the two blanks ahead of the name use up no room and the blank left at the cut stays.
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
  // Cutting this value down to RESOURCE and its blanks would make it look like a resource, and the
  // attendee would be dropped.
  EXPECT_EQ(e.attendees[2].email, "c@example.com") << "a CUTYPE that only begins with RESOURCE";
  // The cut status must keep at least one X, or an unknown status would turn into a cancellation.
  EXPECT_TRUE(e.status.starts_with("CANCELLEDX"));
  ASSERT_TRUE(e.start);
  EXPECT_EQ(e.start->zone.name(), "America/New_York");
}

TEST(IcalProperties, RdateAndExdateLists) {
  // An unreadable entry is skipped without losing its neighbours, and a PERIOD value adds no date.
  // Repeated lines add to the same list, so the three exdates come from two lines of different
  // forms.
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
  // Six lines give four attendees: ROOM and RESOURCE are left out whatever their case, but one
  // with neither name nor email is still kept.
  ASSERT_EQ(e.attendees.size(), 4u);
  // With no CN, the name falls back to the address, trimmed and without its scheme.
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
  // The kept ones are p0 to p49. Had the room used up a place, the last would be p48.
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
  // An unknown escape loses its backslash and keeps the character, so \x gives x, and a lone
  // backslash at the end disappears.
  for (const auto& c : cases) EXPECT_EQ(ical::unescape(c.in), c.out) << c.in;
}

}  // namespace
