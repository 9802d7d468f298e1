// The calendar reader's rules over plain values: windows of days, texts, links, providers,
// participants, the listing and the answer's bytes.
#include "calendar_rules.hpp"

#include <gtest/gtest.h>

#include <cctz/civil_time.h>

namespace {

using namespace calendar_tool;
using nlohmann::json;
namespace store = tools::platform::calendars;

// Builds an instant as whole seconds since the Unix epoch from a UTC date and time, so expected
// values don't depend on the machine's zone. For example utc(2025, 3, 4, 13) is 1741093200.
store::Instant utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), cctz::utc_time_zone()).time_since_epoch().count();
}

// EXPECT_TRUE records a failure without stopping, so value_or supplies a default Zone instead of
// reading an empty optional.
Zone zone(const char* name) {
  auto z = zoneNamed(name);
  EXPECT_TRUE(z) << name;
  return z.value_or(Zone{});
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Accepted names come back unchanged as the identifier. Refused ones include the empty string, an
// absolute path, names with a ".." part, a trailing slash, a zone that doesn't exist and a bare
// offset rule such as "<-03>3".
TEST(CalendarZone, OnlyIanaNames) {
  for (const char* name : {"America/Sao_Paulo", "UTC", "Etc/GMT+3", "America/Argentina/Buenos_Aires"}) {
    auto z = zoneNamed(name);
    ASSERT_TRUE(z) << name;
    EXPECT_EQ(z->identifier, name);
  }
  for (const char* name : {"", "/usr/share/zoneinfo/UTC", "../zoneinfo/UTC", "America/../UTC", "Nowhere/Town",
                           "America/Sao_Paulo/", "<-03>3"}) {
    EXPECT_FALSE(zoneNamed(name)) << name;
  }
}

// A day runs from the first instant of the local date to the first instant of the next one, so its
// length follows the zone's clock changes. São Paulo is three hours behind UTC in 2025, hence days
// that begin at 03:00 UTC. Lisbon's 30 March runs from 00:00 to 23:00 UTC, and its 26 October
// starts at 23:00 UTC on the 25th and lasts 25 hours. Adding a fixed 24 hours to the start would
// fail these rows.
TEST(CalendarWindows, Today) {
  struct Case {
    const char* name;
    const char* zone;
    store::Instant now;
    store::Instant start, end;
    const char* date;
  };
  const std::vector<Case> cases = {
      {"ordinary_day", "America/Sao_Paulo", utc(2025, 3, 4, 13), utc(2025, 3, 4, 3), utc(2025, 3, 5, 3), "2025-03-04"},
      {"just_before_local_midnight", "America/Sao_Paulo", utc(2025, 3, 5, 2, 59, 59), utc(2025, 3, 4, 3),
       utc(2025, 3, 5, 3), "2025-03-04"},
      {"at_local_midnight", "America/Sao_Paulo", utc(2025, 3, 5, 3), utc(2025, 3, 5, 3), utc(2025, 3, 6, 3),
       "2025-03-05"},
      {"day_of_23_hours", "Europe/Lisbon", utc(2025, 3, 30, 12), utc(2025, 3, 30, 0), utc(2025, 3, 30, 23),
       "2025-03-30"},
      {"day_of_25_hours", "Europe/Lisbon", utc(2025, 10, 26, 12), utc(2025, 10, 25, 23), utc(2025, 10, 27, 0),
       "2025-10-26"},
      // Clocks went from 00:00 to 01:00: the day began at 01:00 local time.
      {"midnight_skipped", "America/Sao_Paulo", utc(2018, 11, 4, 12), utc(2018, 11, 4, 3), utc(2018, 11, 5, 2),
       "2018-11-04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The instants are seconds since the epoch, so from_time_t turns them into the clock's time
    // point without scaling.
    auto w = calendarTodayWindow(std::chrono::system_clock::from_time_t(c.now), zone(c.zone));
    // Stops the test here because the lines below dereference the window.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->start, c.start);
    EXPECT_EQ(w->end, c.end);
    EXPECT_EQ(w->date, c.date);
    EXPECT_EQ(w->timeZone, c.zone);
  }
}

// Both dates are inclusive: the window ends at the local midnight after the second one, so equal
// dates give one whole day. The longest range is 62 days, as in 1 January to 3 March 2025, which
// is 31 + 28 + 3; one more day gives no window. Dates must exist and be written as four, two and
// two ASCII digits joined by hyphens, and the first may not come after the second.
TEST(CalendarWindows, Range) {
  struct Case {
    const char* from;
    const char* to;
    // Start and end of the expected window, or empty where the range must be refused.
    std::optional<std::pair<store::Instant, store::Instant>> window;
  };
  const std::vector<Case> cases = {
      {"2025-03-04", "2025-03-04", {{utc(2025, 3, 4, 3), utc(2025, 3, 5, 3)}}},
      {"2025-01-01", "2025-03-03", {{utc(2025, 1, 1, 3), utc(2025, 3, 4, 3)}}},  // 62 days
      {"2025-01-01", "2025-03-04", std::nullopt},                                // 63 days
      {"2024-02-29", "2024-02-29", {{utc(2024, 2, 29, 3), utc(2024, 3, 1, 3)}}},
      {"2025-03-05", "2025-03-04", std::nullopt},
      {"2025-02-30", "2025-03-04", std::nullopt},
      {"2025-02-29", "2025-03-04", std::nullopt},
      {"2025-03-04", "2025-13-01", std::nullopt},
      {"2025-2-3", "2025-03-04", std::nullopt},
      {"2025-03-04", "2025-03-4", std::nullopt},
      {"25-03-04", "2025-03-04", std::nullopt},
      {"2025/03/04", "2025-03-04", std::nullopt},
      {"+025-03-04", "2025-03-04", std::nullopt},
      {"0000-03-04", "2025-03-04", std::nullopt},
      {"2025-03-04T00:00", "2025-03-04", std::nullopt},
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa5-03-04", "2025-03-04", std::nullopt},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
    auto w = calendarRangeWindow(c.from, c.to, zone("America/Sao_Paulo"));
    // Has to stop the test on a mismatch: past this point a window from the code is taken to mean
    // that the row has one too, and both are dereferenced.
    ASSERT_EQ(w.has_value(), c.window.has_value());
    if (!w) continue;
    EXPECT_EQ(w->start, c.window->first);
    EXPECT_EQ(w->end, c.window->second);
    // A range is labelled with its first day; the last day shows up just in the end instant.
    EXPECT_EQ(w->date, c.from);
    EXPECT_EQ(w->timeZone, "America/Sao_Paulo");
  }
}

// Cleaning removes control and format characters without putting a space in their place, so a tab
// between two words joins them. Bytes that aren't valid UTF-8 become U+FFFD instead. The limit
// then counts characters as a reader sees them, not bytes or code points: three accented letters
// cut to 2 leave two letters with their accents, which is six bytes.
TEST(CalendarText, CleansAndCutsByCharacter) {
  const std::string e_acute_combined = "e\xcc\x81";                           // e + U+0301
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9";  // man ZWJ woman
  // Two code points of four bytes that count as one character. Two flags and a "z" cut to 2
  // therefore keep both flags, sixteen bytes in all.
  const std::string flag = "\xf0\x9f\x87\xa7\xf0\x9f\x87\xb7";                // two regional indicators
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The joiner row fixes the order of the steps. If the cut came first, the man, joiner and woman
  // would be one character and both people would survive a limit of 1. Some literals are split in
  // two because a hex escape takes in the hex digits that follow it: "\xae" directly before "def"
  // would be read as one longer escape.
  const std::vector<Case> cases = {
      {"plain", "Reunião semanal", 500, "Reunião semanal"},
      {"tab_and_newline_removed", "Daily\tsync\r\n", 500, "Dailysync"},
      {"bidi_override_removed",
       "abc\xe2\x80\xae"
       "def",
       500, "abcdef"},
      {"byte_order_mark_removed", "\xef\xbb\xbfTitle", 500, "Title"},
      {"c1_control_removed",
       "a\xc2\x85"
       "b",
       500, "ab"},
      {"cut_to_limit", std::string(600, 'x'), 500, std::string(500, 'x')},
      {"accent_counts_once", repeat(e_acute_combined, 3), 2, repeat(e_acute_combined, 2)},
      {"flag_counts_once", flag + flag + "z", 2, flag + flag},
      // The joiner is a format character: without it the two people are two characters.
      {"joiner_removed_splits_emoji", family, 1, "\xf0\x9f\x91\xa8"},
      {"broken_utf8_replaced",
       "a\xff"
       "b",
       500,
       "a\xef\xbf\xbd"
       "b"},
      {"empty", "", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calendarText(c.text, c.limit), c.expected);
  }
}

// The Google and Teams hosts must match exactly, while the two Zoom domains also take subdomains,
// split off at a dot: acme.zoom.us passes and notzoom.us doesn't. The match ignores case. A port
// may be given if it is 443, and a user name, a space, a tab or a format character rules the link
// out. A host that starts with an address but ends in .zoom.us is still a subdomain, so it passes.
TEST(CalendarMeetingUrl, AcceptsOnlyMeetingHostsOverHttps) {
  const std::string longPath = "https://zoom.us/j/" + std::string(4096 - 18, '1');
  struct Case {
    const char* name;
    std::string candidate;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"google_meet", "https://meet.google.com/abc-defg-hij", true},
      {"teams_work", "https://teams.microsoft.com/l/meetup-join/19%3ameeting", true},
      {"teams_consumer", "https://teams.live.com/meet/9312", true},
      {"teams_cloud", "https://teams.cloud.microsoft/meet/1", true},
      {"zoom_us", "https://zoom.us/j/123", true},
      {"zoom_com", "https://zoom.com/j/123", true},
      {"zoom_subdomain", "https://acme.zoom.us/j/123?pwd=Ab", true},
      {"zoom_deep_subdomain", "https://a.b.zoom.com/j/1", true},
      {"host_in_capitals", "HTTPS://Meet.Google.COM/Abc", true},
      {"port_443", "https://acme.zoom.us:443/j/123", true},
      {"no_path", "https://meet.google.com", true},
      {"4096_bytes", longPath, true},
      {"4097_bytes", longPath + "1", false},
      {"port_8443", "https://acme.zoom.us:8443/j/123", false},
      {"http", "http://acme.zoom.us/j/123", false},
      {"user_name", "https://ana@acme.zoom.us/j/123", false},
      {"user_and_password", "https://ana:pw@zoom.us/j/123", false},
      {"space_inside", "https://acme.zoom.us/j/1 23", false},
      {"tab_inside", "https://zoom.us/j/1\t23", false},
      {"format_character_inside", "https://zoom.us/j/1\xe2\x80\x8b", false},
      {"look_alike_domain", "https://notzoom.us/j/1", false},
      {"domain_as_subdomain", "https://zoom.us.example.com/j/1", false},
      {"other_google_host", "https://calendar.google.com/x", false},
      {"teams_subdomain", "https://x.teams.microsoft.com/l/1", false},
      {"ip_address", "https://127.0.0.1/j/1", false},
      {"name_that_begins_with_an_ip_address", "https://10.0.0.1.zoom.us/j/1", true},
      {"port_with_letters", "https://acme.zoom.us:443x/j/1", false},
      {"ip_address_then_port_then_domain", "https://10.0.0.1:443.zoom.us/j/1", false},
      {"no_host", "https:///j/1", false},
      {"not_a_url", "zoom.us/j/1", false},
      {"percent_encoded_host", "https://evil.com%2F.zoom.us/", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = calendarMeetingURL(c.candidate);
    EXPECT_EQ(link.has_value(), c.accepted);
    if (link) {
      // An accepted link is returned as it was written: capitals in the host and an explicit :443
      // stay in place.
      EXPECT_EQ(*link, c.candidate);
    }
  }
}

// Finds links by their https scheme, in any mix of case tried here, without judging the host; the
// meeting rules do that later. A link ends at white space, including a line break and a no-break
// space. Closing punctuation, quotes and brackets are left off even when several follow each
// other, but a final slash and the query stay because they belong to the address. Results keep the
// order of the text.
TEST(CalendarLinks, FindsHttpsTokens) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"sentence_end", "Join: https://meet.google.com/abc-defg-hij.", {"https://meet.google.com/abc-defg-hij"}},
      {"in_parentheses", "(https://zoom.us/j/1)", {"https://zoom.us/j/1"}},
      {"in_angle_brackets", "<https://teams.live.com/meet/9>", {"https://teams.live.com/meet/9"}},
      {"quoted", "href=\"https://zoom.us/j/2\"", {"https://zoom.us/j/2"}},
      {"several_punctuation_marks", "https://zoom.us/j/3?!\"),", {"https://zoom.us/j/3"}},
      {"query_kept", "https://zoom.us/j/4?pwd=x&y=1 next", {"https://zoom.us/j/4?pwd=x&y=1"}},
      {"slash_kept", "https://meet.google.com/abc/ then", {"https://meet.google.com/abc/"}},
      {"capital_scheme", "HTTPS://ZOOM.US/j/5", {"HTTPS://ZOOM.US/j/5"}},
      {"ends_at_line_break",
       "https://zoom.us/j/6\nhttps://zoom.us/j/7",
       {"https://zoom.us/j/6", "https://zoom.us/j/7"}},
      {"ends_at_no_break_space", "https://zoom.us/j/8\xc2\xa0more", {"https://zoom.us/j/8"}},
      {"wide_full_stop_dropped", "https://zoom.us/j/9\xe3\x80\x82", {"https://zoom.us/j/9"}},
      {"http_ignored", "http://zoom.us/j/1", {}},
      {"scheme_alone", "https:// x", {}},
      {"none", "no links here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findLinks(c.text), c.links);
  }
}

// Sources are tried in the order event link, notes, location, and the first link that passes the
// meeting rules wins. A refused event link doesn't end the search, and neither does a refused link
// in the notes: the example.com one is skipped for the Teams link behind it.
TEST(CalendarMeetingLink, EventLinkFirstThenNotesThenLocation) {
  const std::string meet = "https://meet.google.com/abc-defg-hij";
  const std::string teams = "https://teams.microsoft.com/l/meetup-join/1";
  const std::string zoom443 = "https://acme.zoom.us:443/j/123";
  struct Case {
    const char* name;
    store::Event event;
    std::optional<std::string> link;
  };
  // Sets the three fields that can hold a link and leaves the rest of the event at its defaults.
  auto event = [](std::optional<std::string> url, std::optional<std::string> notes,
                  std::optional<std::string> location) {
    store::Event e;
    e.url = std::move(url);
    e.notes = std::move(notes);
    e.location = std::move(location);
    return e;
  };
  const std::vector<Case> cases = {
      {"event_link", event(zoom443, "see " + meet, teams), zoom443},
      {"event_link_8443_falls_back_to_notes", event("https://acme.zoom.us:8443/j/123", meet, std::nullopt), meet},
      {"event_link_http_falls_back", event("http://acme.zoom.us/j/123", meet, std::nullopt), meet},
      {"event_link_with_user_falls_back", event("https://u@acme.zoom.us/j/123", meet, std::nullopt), meet},
      {"event_link_with_space_falls_back", event("https://acme.zoom.us/j/1 23", meet, std::nullopt), meet},
      {"notes_before_location", event(std::nullopt, "Meet: " + meet, teams), meet},
      {"location_when_notes_have_none", event(std::nullopt, "agenda", teams), teams},
      {"first_accepted_in_notes", event(std::nullopt, "https://example.com/x then " + teams, std::nullopt), teams},
      {"notes_and_location_not_joined", event(std::nullopt, "https://zoom.us/j/1", "23"), "https://zoom.us/j/1"},
      {"notes_cut_at_16384_characters", event(std::nullopt, std::string(16384, 'x') + " " + meet, std::nullopt),
       std::nullopt},
      {"link_inside_the_first_16384", event(std::nullopt, std::string(16300, 'x') + " " + meet, std::nullopt), meet},
      {"location_cut_at_1000_characters", event(std::nullopt, std::nullopt, std::string(1000, 'x') + " " + teams),
       std::nullopt},
      {"nothing", event(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calendarMeetingLink(c.event), c.link);
  }
}

TEST(CalendarProvider, Table) {
  using T = store::SourceType;
  struct Case {
    T type;
    const char* title;
    const char* provider;
  };
  const std::vector<Case> cases = {
      {T::local, "On This Computer", "local"},
      {T::exchange, "Work", "outlook"},
      {T::mobileMe, "x", "icloud"},
      {T::subscribed, "Feriados", "other"},
      {T::birthdays, "Contacts", "other"},
      {T::other, "Weather", "other"},
      {T::caldav, "  iCloud \n", "icloud"},
      {T::caldav, "Google", "google"},
      {T::caldav, "GMAIL", "google"},
      {T::caldav, "ana.souza@gmail.com", "google"},
      {T::caldav, "Ana@GoogleMail.com ", "google"},
      {T::caldav, "ana@gmail.com.br", "caldav"},
      {T::caldav, "gmail.com", "caldav"},
      {T::caldav, "Work", "caldav"},
      {T::caldav, "", "caldav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(calendarProvider(c.type, c.title), c.provider);
  }
}

// A record holds the name, the me flag and, where they can be given, the domain and the status.
// The part of the address before the domain is left out. Without a usable name there is no record
// at all, so an address can't stand in for a missing name.
TEST(CalendarParticipant, RecordsNeverCarryTheAddress) {
  using S = store::ParticipantStatus;
  struct Case {
    const char* name;
    store::Participant p;
    // Empty when the participant must be dropped instead of shown with fewer fields.
    std::optional<json> record;
  };
  // The default status is unknown, which adds no status key, so the rows about domains compare
  // against shorter records.
  auto who = [](std::optional<std::string> name, std::string address, S status = S::unknown, bool me = false) {
    return store::Participant{std::move(name), std::move(address), me, status};
  };
  // The domain follows the last at sign, is percent-decoded and put in lower case:
  // "caio%40team@Exa%6Dple.org" gives example.org. Spaces, tabs and no-break spaces around it are
  // trimmed, but an encoded line break makes the domain unusable. An unusable domain loses its key
  // and the person stays listed. The limit is 100 characters: 97 letters plus ".br" fit, and 98
  // plus ".br" don't. Names lose format characters and are then cut to 200.
  const std::vector<Case> cases = {
      {"accepted", who("Bia", "mailto:bia@corp.example", S::accepted),
       json{{"name", "Bia"}, {"me", false}, {"domain", "corp.example"}, {"status", "accepted"}}},
      {"upper_case_address", who("Ana", "MAILTO:Ana@Example.COM", S::pending, true),
       json{{"name", "Ana"}, {"me", true}, {"domain", "example.com"}, {"status", "pending"}}},
      {"percent_encoded", who("Caio", "mailto:caio%40team@Exa%6Dple.org", S::declined),
       json{{"name", "Caio"}, {"me", false}, {"domain", "example.org"}, {"status", "declined"}}},
      {"spaces_around_domain", who("Duda", "mailto:duda@\t example.net \xc2\xa0", S::tentative),
       json{{"name", "Duda"}, {"me", false}, {"domain", "example.net"}, {"status", "tentative"}}},
      {"not_mailto", who("Eva", "https://example.com/eva"), json{{"name", "Eva"}, {"me", false}}},
      {"no_at_sign", who("Fabi", "mailto:fabi"), json{{"name", "Fabi"}, {"me", false}}},
      {"broken_percent_encoding", who("Gil", "mailto:gil@exa%zzmple.com"), json{{"name", "Gil"}, {"me", false}}},
      {"domain_with_other_characters", who("Hugo", "mailto:hugo@exa_mple.com"), json{{"name", "Hugo"}, {"me", false}}},
      {"domain_with_line_break", who("Ivo", "mailto:ivo@example.com%0A"), json{{"name", "Ivo"}, {"me", false}}},
      {"domain_of_101_characters", who("Jo", "mailto:jo@" + std::string(98, 'a') + ".br"),
       json{{"name", "Jo"}, {"me", false}}},
      {"domain_of_100_characters", who("Jo", "mailto:jo@" + std::string(97, 'a') + ".br"),
       json{{"name", "Jo"}, {"me", false}, {"domain", std::string(97, 'a') + ".br"}}},
      {"empty_domain", who("Lu", "mailto:lu@ "), json{{"name", "Lu"}, {"me", false}}},
      {"delegated_has_no_status", who("Mia", "mailto:mia@x.org", S::delegated),
       json{{"name", "Mia"}, {"me", false}, {"domain", "x.org"}}},
      {"completed_has_no_status", who("Noa", "mailto:noa@x.org", S::completed),
       json{{"name", "Noa"}, {"me", false}, {"domain", "x.org"}}},
      {"in_process_has_no_status", who("Oto", "mailto:oto@x.org", S::inProcess),
       json{{"name", "Oto"}, {"me", false}, {"domain", "x.org"}}},
      {"name_cleaned_and_cut", who("\xe2\x80\xae" + std::string(250, 'n'), "mailto:n@x.org"),
       json{{"name", std::string(200, 'n')}, {"me", false}, {"domain", "x.org"}}},
      {"no_name", who(std::nullopt, "mailto:p@x.org", S::accepted), std::nullopt},
      {"empty_name", who("", "mailto:p@x.org", S::accepted), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole records, so an extra key, such as a status for a delegated participant, fails
    // as surely as a missing one.
    EXPECT_EQ(participant(c.p), c.record);
  }
}

// Seconds are written with one decimal place, also for zero and for instants before 1970. The
// other form is in UTC with a Z and pads the year to four digits, so the year 999 becomes 0999.
TEST(CalendarTimes, Texts) {
  EXPECT_EQ(secondsText(utc(2025, 3, 4, 13)), "1741093200.0");
  EXPECT_EQ(secondsText(0), "0.0");
  EXPECT_EQ(secondsText(-86400), "-86400.0");
  EXPECT_EQ(internetTime(utc(2025, 3, 4, 13)), "2025-03-04T13:00:00Z");
  EXPECT_EQ(internetTime(utc(999, 1, 2, 3, 4, 5)), "0999-01-02T03:04:05Z");
}

// Answers are compared byte by byte: keys in sorted order, no white space, and slashes and
// non-ASCII letters written as they are.
TEST(CalendarAnswer, SortedKeysUnescapedSlashesAndFallback) {
  EXPECT_EQ(calendarAnswerText(rejection()), R"({"message":"calendar-command-rejected","status":"error"})");
  EXPECT_EQ(calendarAnswerText(permissionFailure()), R"({"message":"calendar-permission-failed","status":"error"})");
  EXPECT_EQ(calendarAnswerText(json{{"z", "https://zoom.us/j/1"}, {"a", "ç"}}),
            R"({"a":"ç","z":"https://zoom.us/j/1"})");
  // A lone 0xff byte isn't valid UTF-8, so the value can't be serialised and a fixed text is
  // returned in its place. That text has status before message, unlike the sorted answers above.
  const std::string fallback = calendarAnswerText(json{{"status", "\xff"}});
  EXPECT_EQ(fallback, R"({"status":"error","message":"calendar-response-failed"})");
  EXPECT_EQ(fallback.size(), 55u);
}

// Full access is the one status here reported as authorized. Write-only access counts as denied,
// because it doesn't let the reader see events.
TEST(CalendarAuthorization, Names) {
  using A = AuthorizationStatus;
  EXPECT_EQ(calendarAuthorization(A::notDetermined), "not-determined");
  EXPECT_EQ(calendarAuthorization(A::restricted), "restricted");
  EXPECT_EQ(calendarAuthorization(A::denied), "denied");
  EXPECT_EQ(calendarAuthorization(A::fullAccess), "authorized");
  EXPECT_EQ(calendarAuthorization(A::writeOnly), "denied");
  EXPECT_EQ(calendarAuthorization(A::unknown), "error");
}

// ---- the listing ----

store::Calendar calendar(std::string title, std::optional<std::string> account, std::string accountTitle = "",
                         store::SourceType type = store::SourceType::local) {
  // Without an account id the calendar keeps an empty account, and the title and type arguments
  // are ignored.
  store::Calendar c;
  c.title = std::move(title);
  if (account) c.account = store::Account{*account, std::move(accountTitle), type};
  return c;
}

// The first argument is the position of the event's calendar in the list handed to calendarToday,
// not an identifier. It isn't checked here, so a test can pass a position that doesn't exist.
store::Event event(std::size_t cal, std::string id, std::optional<std::string> title, store::Instant start,
                   store::Instant end) {
  store::Event e;
  e.calendar = cal;
  e.identifier = std::move(id);
  e.title = std::move(title);
  e.start = start;
  e.end = end;
  return e;
}

// One ordinary São Paulo day, from 03:00 UTC to 03:00 UTC on the next date. The listing tests
// share it, so their event times are in UTC and local midnight falls at hour 3.
const CalendarTodayWindow kMarch4{utc(2025, 3, 4, 3), utc(2025, 3, 5, 3), "2025-03-04", "America/Sao_Paulo"};

// Reading through a const json doesn't create missing keys, so the answer must already have an
// events array and each event an id.
std::vector<std::string> ids(const json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer["events"]) out.push_back(e["id"].get<std::string>());
  return out;
}

// Accounts are told apart by id, and the first calendar of an account supplies its title and type:
// acct-b stays "work" and caldav. A calendar without an account adds no source. Sorting goes by
// code point, which puts capitals before small letters, so "Zeta" precedes "work". Titles are
// cleaned before the comparison; with its tab still there, acct-c would sort after acct-d.
TEST(CalendarListing, SourcesOnePerAccountSortedInUnicodeOrder) {
  using T = store::SourceType;
  std::vector<store::Calendar> calendars = {
      calendar("Trabalho", "acct-b", "work", T::caldav),
      calendar("Pessoal", "acct-a", "On This Computer", T::local),
      calendar("Equipe", "acct-b", "renamed later", T::exchange),  // same account: not listed again
      calendar("Solta", std::nullopt),
      calendar("Feriados", "acct-c", "Zeta\t", T::subscribed),
      calendar("Outro", "acct-d", "Zeta", T::caldav),  // equal title: keeps the calendars' order
  };
  json answer = calendarToday(calendars, {}, kMarch4, kTodayEventLimit);
  EXPECT_EQ(answer["sources"], json::parse(R"([
    {"id":"acct-a","title":"On This Computer","type":"local"},
    {"id":"acct-c","title":"Zeta","type":"other"},
    {"id":"acct-d","title":"Zeta","type":"caldav"},
    {"id":"acct-b","title":"work","type":"caldav"}])"));
  EXPECT_EQ(answer["status"], "authorized");
  EXPECT_EQ(answer["date"], "2025-03-04");
  EXPECT_EQ(answer["timeZone"], "America/Sao_Paulo");
  // With no events the key is still there and holds an empty array.
  EXPECT_EQ(answer["events"], json::array());
}

TEST(CalendarListing, AtMostAHundredSourcesTheFirstAfterSorting) {
  std::vector<store::Calendar> calendars;
  // The accounts are added from the highest number down, so cutting before sorting would lose
  // "Conta 001", the last one added. Padding to three digits makes text order agree with number
  // order.
  for (int i = 101; i >= 1; --i) {
    char title[16];
    std::snprintf(title, sizeof title, "Conta %03d", i);
    calendars.push_back(calendar("c", "id-" + std::to_string(i), title));
  }
  json answer = calendarToday(calendars, {}, kMarch4, kTodayEventLimit);
  ASSERT_EQ(answer["sources"].size(), 100u);
  EXPECT_EQ(answer["sources"][0]["title"], "Conta 001");
  EXPECT_EQ(answer["sources"][99]["title"], "Conta 100");
}

// An event belongs to the window if it starts before the window's end and ends after its start, so
// one that merely touches either midnight is left out. Kept events are ordered by start, then by
// title, then by their place in the input. Events with no end, an end before the start, or no
// matching calendar are dropped.
TEST(CalendarListing, WindowEdgesOrderAndCalendarlessEvents) {
  std::vector<store::Calendar> calendars = {calendar("Work", "acct", "On This Computer")};
  auto at = [](int d, int h, int m = 0) { return utc(2025, 3, d, h, m); };
  std::vector<store::Event> events = {
      event(0, "late-title", "b", at(4, 13), at(4, 14)),
      event(0, "early-title", "a", at(4, 13), at(4, 14)),
      event(0, "untitled", std::nullopt, at(4, 13), at(4, 13)),  // no title sorts as empty; zero length kept
      event(0, "accented", "\xc3\xa9", at(4, 13), at(4, 14)),    // é after ASCII letters
      event(0, "earlier", "z", at(4, 12), at(4, 15)),
      event(0, "across-midnight", "x", at(4, 2), at(4, 4)),  // 23:00 to 01:00 local time
      event(0, "ends-at-start", "x", at(4, 2), at(4, 3)),    // ends at the local midnight
      event(0, "starts-at-end", "x", at(5, 3), at(5, 4)),    // starts at the next midnight
      event(0, "ends-before-start", "x", at(4, 14), at(4, 13)),
      event(0, "no-end", "x", at(4, 10), at(4, 11)),
      event(0, "tie-kept-in-store-order", "b", at(4, 13), at(4, 14)),
  };
  // Position 9 is the "no-end" row, so this index has to follow if rows are added or moved above
  // it.
  events[9].end.reset();
  store::Event calendarless = event(0, "calendarless", "x", at(4, 10), at(4, 11));
  calendarless.calendar.reset();
  events.push_back(calendarless);
  // There is one calendar, so position 7 points past the list. The time lies inside the window,
  // which leaves the calendar as the sole reason for dropping the event.
  events.push_back(event(7, "unknown-calendar", "x", at(4, 10), at(4, 11)));

  json answer = calendarToday(calendars, events, kMarch4, kTodayEventLimit);
  // Each id is the store's identifier, a colon and the start in seconds, which keeps repeats of
  // one event apart. "earlier" has the title "z" yet comes before the 13:00 events, because the
  // start outranks the title.
  EXPECT_EQ(ids(answer),
            (std::vector<std::string>{"across-midnight:1741053600.0", "earlier:1741089600.0", "untitled:1741093200.0",
                                      "early-title:1741093200.0", "late-title:1741093200.0",
                                      "tie-kept-in-store-order:1741093200.0", "accented:1741093200.0"}));
}

// Compares two full records: one with its optional fields filled in, and one whose optional values
// are empty or unusable.
TEST(CalendarListing, EventRecord) {
  std::vector<store::Calendar> calendars = {calendar("Work\t", "acct", "Team", store::SourceType::caldav),
                                            calendar("Loose", std::nullopt)};
  store::Event e = event(0, "uid-1", "Daily\xe2\x80\xae sync", utc(2025, 3, 4, 13), utc(2025, 3, 4, 14));
  e.location = "Sala 2";
  e.notes = "Join https://meet.google.com/abc-defg-hij";
  // Even numbers get a name and odd ones don't, which shows that the list is cut to 50 before
  // nameless attendees are dropped. That leaves P0 to P48, 25 people. Dropping first would leave
  // all 40 named ones, up to P78.
  for (int i = 0; i < 80; ++i) {
    std::optional<std::string> name;
    // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    if (i % 2 == 0) name = "P" + std::to_string(i);
#pragma GCC diagnostic pop
    e.attendees.push_back(
        {name, "mailto:p" + std::to_string(i) + "@example.org", false, store::ParticipantStatus::accepted});
  }
  // The unknown status adds no key, and the domain comes out in lower case.
  e.organizer = store::Participant{"Org", "mailto:org@Example.org", true, store::ParticipantStatus::unknown};
  // An empty identifier still yields an id, a colon followed by the start. The empty location and
  // the nameless organizer must leave no key behind.
  store::Event bare = event(1, "", std::nullopt, utc(2025, 3, 4, 15), utc(2025, 3, 5, 3));
  bare.allDay = true;
  bare.location = "";
  bare.attendees.push_back({std::nullopt, "mailto:x@y.org", false, store::ParticipantStatus::accepted});
  bare.organizer = store::Participant{std::nullopt, "mailto:o@y.org", false, store::ParticipantStatus::accepted};

  json answer = calendarToday(calendars, {e, bare}, kMarch4, kTodayEventLimit);
  ASSERT_EQ(answer["events"].size(), 2u);
  json first = answer["events"][0];
  json attendees = first["attendees"];
  // The attendees are taken out and checked separately, so the rest can be compared as one whole
  // object.
  first.erase("attendees");
  EXPECT_EQ(first, json::parse(R"({"id":"uid-1:1741093200.0","title":"Daily sync","start":"2025-03-04T13:00:00Z",
    "end":"2025-03-04T14:00:00Z","allDay":false,"calendar":"Work","provider":"caldav","location":"Sala 2",
    "meetingUrl":"https://meet.google.com/abc-defg-hij",
    "organizer":{"name":"Org","me":true,"domain":"example.org"}})"));
  ASSERT_EQ(attendees.size(), 25u);  // the named half of the first 50
  EXPECT_EQ(attendees[0], json::parse(R"({"name":"P0","me":false,"domain":"example.org","status":"accepted"})"));
  EXPECT_EQ(attendees[24]["name"], "P48");
  // Nothing optional, no account, an attendee list without a named attendee.
  EXPECT_EQ(answer["events"][1], json::parse(R"({"id":":1741100400.0","title":"","start":"2025-03-04T15:00:00Z",
    "end":"2025-03-05T03:00:00Z","allDay":true,"calendar":"Loose","provider":"other","attendees":[]})"));
}

// The limit applies to the finished id, after the colon and start are added. With 600 letters the
// cut falls inside the identifier, so the start is lost entirely; cutting the identifier first
// would have left 512 letters plus the start.
TEST(CalendarListing, IdentifierCutTo512Characters) {
  std::vector<store::Calendar> calendars = {calendar("c", "a", "A")};
  json answer =
      calendarToday(calendars, {event(0, std::string(600, 'u'), "t", utc(2025, 3, 4, 13), utc(2025, 3, 4, 14))},
                    kMarch4, kTodayEventLimit);
  EXPECT_EQ(answer["events"][0]["id"], std::string(512, 'u'));
}

// The 150 events start one minute apart from 04:00 UTC and are handed over latest first. Keeping
// e0 to e99 therefore needs the sort to come before the cut.
TEST(CalendarListing, LimitKeepsTheFirstInEventOrder) {
  std::vector<store::Calendar> calendars = {calendar("c", "a", "A")};
  std::vector<store::Event> events;
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (int i = 149; i >= 0; --i)
    events.push_back(
        event(0, "e" + std::to_string(i), "t", utc(2025, 3, 4, 4) + i * 60, utc(2025, 3, 4, 4) + i * 60 + 30));
#pragma GCC diagnostic pop
  json answer = calendarToday(calendars, events, kMarch4, kTodayEventLimit);
  ASSERT_EQ(answer["events"].size(), 100u);
  EXPECT_EQ(ids(answer).front(), "e0:" + secondsText(utc(2025, 3, 4, 4)));
  EXPECT_EQ(ids(answer).back(), "e99:" + secondsText(utc(2025, 3, 4, 4) + 99 * 60));
  // The same events under the range limit come back complete, so the cut to 100 comes from the
  // limit passed in and not from the listing itself.
  EXPECT_EQ(calendarToday(calendars, events, kMarch4, kRangeEventLimit)["events"].size(), 150u);
}

}  // namespace
