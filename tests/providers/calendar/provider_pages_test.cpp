// Google Calendar and Microsoft Graph answers read into events (and, for what a failing read costs,
// the bridge's answer of src/providers/calendar/events.cpp and the reader of src/providers/calendar/records.cpp), the
// profile records of the sign-in, and the pure parts of the sign-in: authorisation addresses and the
// PKCE challenge.
//
// Covers src/providers/calendar/google.cpp, src/providers/calendar/microsoft.cpp and src/providers/calendar/oauth.cpp.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <malloc.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "domain/ical.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "providers/calendar/events.hpp"
#include "providers/calendar/records.hpp"
#include "support/cost.hpp"

namespace {

using domain::time::stamp;
using providers::calendar::CalendarEvent;
using providers::calendar::GooglePage;
using providers::calendar::GraphPage;
using providers::calendar::kTooMuchWork;
using providers::calendar::Me;
using providers::calendar::parse_google_page;
using providers::calendar::parse_graph_page;
using providers::calendar::Primary;

constexpr std::string_view kGoogleUnreadable = "O Google Calendar devolveu um formato inesperado.";
constexpr std::string_view kGraphUnreadable = "O Microsoft 365 devolveu um formato inesperado.";

const domain::time::Zone& sao_paulo() {
  static const domain::time::Zone z = domain::time::find_zone("America/Sao_Paulo").value();
  return z;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// ---- Google ----

GooglePage google(const std::string& body) {
  auto r = parse_google_page(body, sao_paulo());
  EXPECT_TRUE(r) << body;
  return r.value_or(GooglePage{});
}

std::string google_items(const std::vector<std::string>& items) {
  std::string body = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  return body + "]}";
}

// One Google item with a timed start and end and the extra members.
std::string g_item(std::string_view extra = "", std::string_view id = "e1") {
  return fmt::format(R"({{"id":"{}","start":{{"dateTime":"2024-05-10T09:00:00-03:00"}},)"
                     R"("end":{{"dateTime":"2024-05-10T10:00:00-03:00"}}{}}})",
                     id, extra);
}

TEST(GooglePage, EmptyPageAndTokens) {
  GooglePage empty = google("{}");
  EXPECT_TRUE(empty.events.empty());
  EXPECT_FALSE(empty.next_page_token);
  EXPECT_EQ(google(R"({"nextPageToken":""})").next_page_token, "");
  EXPECT_EQ(google(R"({"nextPageToken":"abc=="})").next_page_token, "abc==");
  // Unlisted members anywhere are skipped with their values.
  GooglePage extra = google(R"({"kind":"x","items":[{"id":"a","etag":{"deep":[1,2]},)"
                            R"("start":{"dateTime":"2024-05-10T12:00:00Z","other":null},"creator":{}}]})");
  ASSERT_EQ(extra.events.size(), 1u);
}

TEST(GooglePage, StartsEndsAndAllDay) {
  struct Case {
    std::string start;
    std::string end;        // "" leaves "end" out
    const char* starts_at;  // nullptr: dropped
    const char* ends_at;
    bool all_day;
  };
  const Case cases[] = {
      {R"({"dateTime":"2024-05-10T09:00:00-03:00"})", R"({"dateTime":"2024-05-10T13:15:00.5Z"})",
       "2024-05-10T12:00:00.000Z", "2024-05-10T13:15:00.500Z", false},
      // An end before the start is raised to it.
      {R"({"dateTime":"2024-05-10T09:00:00-03:00"})", R"({"dateTime":"2024-05-10T10:30:00Z"})",
       "2024-05-10T12:00:00.000Z", "2024-05-10T12:00:00.000Z", false},
      {R"({"date":"2024-05-10"})", R"({"date":"2024-05-11"})", "2024-05-10T03:00:00.000Z", "2024-05-11T03:00:00.000Z",
       true},
      // A dateTime without offset drops the start; at the end it gives the start.
      {R"({"dateTime":"2024-05-10T09:00:00"})", R"({"date":"2024-05-11"})", nullptr, nullptr, false},
      {R"({"dateTime":"2024-05-10T12:00:00Z"})", R"({"dateTime":"2024-05-10T13:00:00"})", "2024-05-10T12:00:00.000Z",
       "2024-05-10T12:00:00.000Z", false},
      // An unreadable start dateTime drops the item even with a good date.
      {R"({"dateTime":"nope","date":"2024-05-10"})", "", nullptr, nullptr, false},
      {R"({"date":"2024-02-30"})", "", nullptr, nullptr, false},
      {R"({"timeZone":"UTC"})", "", nullptr, nullptr, false},
      // No end: zero length; an end before the start is raised to it.
      {R"({"dateTime":"2024-05-10T12:00:00Z"})", "", "2024-05-10T12:00:00.000Z", "2024-05-10T12:00:00.000Z", false},
      {R"({"dateTime":"2024-05-10T12:00:00Z"})", R"({"dateTime":"2024-05-10T11:00:00Z"})", "2024-05-10T12:00:00.000Z",
       "2024-05-10T12:00:00.000Z", false},
      {R"({"dateTime":"2024-05-10T12:00:00Z"})", R"({"dateTime":"bad","date":"2024-05-12"})",
       "2024-05-10T12:00:00.000Z", "2024-05-10T12:00:00.000Z", false},
      // A time the server's instants cannot hold (before 1678 or after 2262) does not read: never
      // an instant wrapped around into another year. At the end it gives the start.
      {R"({"dateTime":"2608-04-10T12:00:00Z"})", "", nullptr, nullptr, false},
      {R"({"dateTime":"1500-04-10T12:00:00Z"})", "", nullptr, nullptr, false},
      {R"({"date":"2608-04-10"})", R"({"date":"2608-04-11"})", nullptr, nullptr, false},
      {R"({"dateTime":"2024-05-10T12:00:00Z"})", R"({"dateTime":"2608-04-10T12:00:00Z"})", "2024-05-10T12:00:00.000Z",
       "2024-05-10T12:00:00.000Z", false},
      {R"({"date":"2024-05-10"})", R"({"date":"9999-12-31"})", "2024-05-10T03:00:00.000Z", "2024-05-10T03:00:00.000Z",
       true},
      {R"({"dateTime":"2262-04-11T23:47:15Z"})", "", "2262-04-11T23:47:15.000Z", "2262-04-11T23:47:15.000Z", false},
      {R"({"dateTime":"2262-04-11T23:47:16Z"})", "", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    std::string item = R"({"id":"a","start":)" + c.start + (c.end.empty() ? "" : R"(,"end":)" + c.end) + "}";
    GooglePage p = google(google_items({item}));
    if (!c.starts_at) {
      EXPECT_TRUE(p.events.empty()) << item;
      continue;
    }
    ASSERT_EQ(p.events.size(), 1u) << item;
    EXPECT_EQ(stamp(p.events[0].starts_at), c.starts_at) << item;
    EXPECT_EQ(stamp(p.events[0].ends_at), c.ends_at) << item;
    EXPECT_EQ(p.events[0].all_day, c.all_day) << item;
  }
}

TEST(GooglePage, StatusTitleAndTexts) {
  GooglePage p = google(google_items({
      g_item(R"(,"status":"cancelled")", "gone"),
      g_item(R"(,"status":"Cancelled")", "kept-capital"),
      g_item(R"(,"status":"tentative")", "kept-other"),
      g_item("", "untitled"),
      g_item(R"(,"summary":"")", "empty-title"),
      R"({"id":"zone","summary":"  Reunião  ","start":{"dateTime":"2024-05-10T12:00:00Z","timeZone":"Europe/Lisbon"}})",
  }));
  ASSERT_EQ(p.events.size(), 5u);
  EXPECT_EQ(p.events[0].id, "kept-capital");
  EXPECT_EQ(p.events[1].id, "kept-other");
  EXPECT_EQ(p.events[2].title, "Sem título");
  EXPECT_EQ(p.events[3].title, "");
  EXPECT_EQ(p.events[4].title, "  Reunião  ");
  EXPECT_EQ(p.events[4].time_zone, "Europe/Lisbon");
  EXPECT_FALSE(p.events[2].time_zone);
  EXPECT_EQ(p.events[2].calendar, "");

  const std::string long_id = repeat("é", 250);
  const std::string link = "https://meet.google.com/abc-defg-hij";
  const std::string description = repeat("á", 4500) + " " + link;
  GooglePage cut = google(google_items(
      {g_item(fmt::format(R"(,"description":"{}","location":"{}")", description, repeat("ô", 1200)), long_id)}));
  ASSERT_EQ(cut.events.size(), 1u);
  EXPECT_EQ(domain::text::char_count(cut.events[0].id), 200u);
  EXPECT_EQ(domain::text::char_count(cut.events[0].description), 4000u);
  EXPECT_EQ(domain::text::char_count(cut.events[0].location), 1000u);
  EXPECT_EQ(cut.events[0].meeting_link, link) << "found in the whole description";
}

TEST(GooglePage, Attendees) {
  std::string people;
  for (int i = 0; i < 60; ++i) {
    bool resource = i % 12 == 0;  // 5 rooms
    people += fmt::format(R"({}{{"email":"p{}@x.example","displayName":"P{}","resource":{}}})", i ? "," : "", i, i,
                          resource ? "true" : "false");
  }
  GooglePage many = google(google_items({g_item(R"(,"attendees":[)" + people + "]")}));
  ASSERT_EQ(many.events.at(0).attendees.size(), 50u);
  EXPECT_EQ(many.events[0].attendees[0].name, "P1");
  EXPECT_EQ(many.events[0].attendees[49].name, "P54") << "the first 50 that are not rooms";

  GooglePage shapes = google(google_items({g_item(
      R"(,"attendees":[{"email":"so@x.example"},{"displayName":""},{},{"displayName":"Ana","email":"ana@x.example"}])")}));
  const auto& a = shapes.events.at(0).attendees;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].name, "so@x.example");
  EXPECT_EQ(a[0].email, "so@x.example");
  EXPECT_EQ(a[1].name, "");
  EXPECT_FALSE(a[1].email);
  EXPECT_EQ(a[2].name, "Ana");

  // An empty person is taken and counts toward the 50 without giving an attendee.
  std::string with_empty = "{}";
  for (int i = 0; i < 50; ++i) with_empty += fmt::format(R"(,{{"email":"q{}@x.example"}})", i);
  GooglePage counted = google(google_items({g_item(R"(,"attendees":[)" + with_empty + "]")}));
  ASSERT_EQ(counted.events.at(0).attendees.size(), 49u);
  EXPECT_EQ(counted.events[0].attendees.back().name, "q48@x.example");
}

TEST(GooglePrimary, NeedsATextId) {
  EXPECT_EQ(Primary::read(R"({"id":"ana@example.com","summary":"x"})").value().id, "ana@example.com");
  for (const char* body : {"{}", R"({"id":null})", R"({"id":5})", "not json"})
    EXPECT_FALSE(Primary::read(body)) << body;
}

// ---- Microsoft Graph ----

GraphPage graph(const std::string& body) {
  auto r = parse_graph_page(body, sao_paulo());
  EXPECT_TRUE(r) << body;
  return r.value_or(GraphPage{});
}

std::string graph_items(const std::vector<std::string>& items) {
  std::string body = R"({"value":[)";
  for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  return body + "]}";
}

std::string m_item(std::string_view extra = "", std::string_view start = "2024-05-10T12:00:00.0000000",
                   std::string_view end = "2024-05-10T13:00:00.0000000") {
  return fmt::format(R"({{"id":"m1","start":{{"dateTime":"{}","timeZone":"UTC"}},"end":{{"dateTime":"{}"}}{}}})", start,
                     end, extra);
}

TEST(GraphPage, EmptyPageAndNextLink) {
  GraphPage empty = graph("{}");
  EXPECT_TRUE(empty.events.empty());
  EXPECT_FALSE(empty.next_link);
  const std::string next = "https://graph.microsoft.com/v1.0/me/calendarView?$skiptoken=a%2Bb";
  EXPECT_EQ(graph(R"({"value":[],"@odata.nextLink":")" + next + "\"}").next_link, next);
}

TEST(GraphPage, WallTimes) {
  struct Case {
    const char* start;
    const char* starts_at;  // nullptr: dropped
  };
  const Case cases[] = {
      {"2024-05-10T09:30:00.0000000", "2024-05-10T09:30:00.000Z"},
      {"2024-05-10T09:30:00Z", "2024-05-10T09:30:00.000Z"},
      {"2024-05-10T09:30:00.5Z", "2024-05-10T09:30:00.000Z"},
      {"2024-05-10T09:30:00ZZ", "2024-05-10T09:30:00.000Z"},
      {"2024-05-10T09:30:00+02:00", nullptr},
      {"2024-05-10T09:30", nullptr},
      {"2024-05-10 09:30:00", nullptr},
      {"2024-13-10T09:30:00", nullptr},
      // Beyond what the server's instants hold: no event, never one wrapped into another year.
      {"2608-04-10T09:30:00.0000000", nullptr},
      {"1500-04-10T09:30:00.0000000", nullptr},
  };
  for (const Case& c : cases) {
    GraphPage p = graph(graph_items({m_item("", c.start, "2024-05-10T10:00:00")}));
    if (!c.starts_at) {
      EXPECT_TRUE(p.events.empty()) << c.start;
      continue;
    }
    ASSERT_EQ(p.events.size(), 1u) << c.start;
    EXPECT_EQ(stamp(p.events[0].starts_at), c.starts_at) << c.start;
    EXPECT_EQ(stamp(p.events[0].ends_at), "2024-05-10T10:00:00.000Z") << c.start;
  }
  // No fallback to the start for an end that does not read; an end first is raised to the start.
  EXPECT_TRUE(graph(graph_items({m_item("", "2024-05-10T09:30:00", "soon")})).events.empty());
  EXPECT_TRUE(graph(graph_items({m_item("", "2024-05-10T09:30:00", "2608-04-10T09:30:00")})).events.empty());
  EXPECT_TRUE(
      graph(graph_items({m_item(R"(,"isAllDay":true)", "2608-04-10T00:00:00", "2608-04-11T00:00:00")})).events.empty());
  GraphPage early = graph(graph_items({m_item("", "2024-05-10T09:30:00", "2024-05-10T08:00:00")}));
  EXPECT_EQ(early.events.at(0).ends_at, early.events[0].starts_at);
}

TEST(GraphPage, AllDayDatesInTheZone) {
  GraphPage p = graph(graph_items({
      m_item(R"(,"isAllDay":true)", "2024-05-10T00:00:00.0000000", "2024-05-11T00:00:00.0000000"),
      m_item(R"(,"isAllDay":true)", "2024-05-10T15:00:00.0000000", "2024-05-11T00:00:00.0000000"),
  }));
  ASSERT_EQ(p.events.size(), 2u);
  for (const CalendarEvent& e : p.events) {
    EXPECT_TRUE(e.all_day);
    EXPECT_EQ(stamp(e.starts_at), "2024-05-10T03:00:00.000Z");
    EXPECT_EQ(stamp(e.ends_at), "2024-05-11T03:00:00.000Z");
  }
}

TEST(GraphPage, CancelledTitleAndTexts) {
  GraphPage p = graph(graph_items({
      m_item(R"(,"isCancelled":true,"subject":"gone")"),
      m_item(R"(,"isCancelled":false,"subject":"  Revisão  ")"),
      m_item(R"(,"subject":"   ")"),
      m_item(R"(,"subject":"")"),
      m_item(R"(,"subject":null)"),
  }));
  ASSERT_EQ(p.events.size(), 4u);
  EXPECT_EQ(p.events[0].title, "  Revisão  ");
  EXPECT_EQ(p.events[1].title, "Sem título");
  EXPECT_EQ(p.events[2].title, "Sem título");
  EXPECT_EQ(p.events[3].title, "Sem título");
  EXPECT_FALSE(p.events[0].time_zone) << "Graph's timeZone member is not read";

  const std::string link = "https://zoom.us/j/987654321";
  GraphPage cut = graph(graph_items({m_item(fmt::format(R"(,"bodyPreview":"{} {}","location":{{"displayName":"{}"}})",
                                                        repeat("a", 4500), link, repeat("b", 1100)))}));
  ASSERT_EQ(cut.events.size(), 1u);
  EXPECT_EQ(cut.events[0].description.size(), 4000u);
  EXPECT_EQ(cut.events[0].location.size(), 1000u);
  EXPECT_EQ(cut.events[0].meeting_link, link);
  EXPECT_EQ(
      domain::text::char_count(
          graph(
              graph_items({fmt::format(
                  R"({{"id":"{}","start":{{"dateTime":"2024-05-10T12:00:00"}},"end":{{"dateTime":"2024-05-10T12:00:00"}}}})",
                  repeat("ü", 320))}))
              .events.at(0)
              .id),
      300u);
}

// ---- both providers' pages ----

// A provider's page reader as the tables below see it: the events of a page or why it refused it,
// on the read's budget when one is given; its sentence for a page it cannot read; and the n-th
// event's item with extra members (Google's with an id of its own), in a page of such items.
struct Provider {
  const char* name;
  std::function<outbound::ProviderResult<std::vector<CalendarEvent>>(const std::string&, domain::ical::WorkBudget*)>
      read;
  std::string_view unreadable;
  std::function<std::string(std::string_view extra, int n)> item;
  std::function<std::string(const std::vector<std::string>&)> page;
};

template <class Page>
outbound::ProviderResult<std::vector<CalendarEvent>> events_of(outbound::ProviderResult<Page> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(r->events);
}

const Provider kGoogle{
    "Google",
    [](const std::string& body, domain::ical::WorkBudget* budget) {
      return events_of(budget ? parse_google_page(body, sao_paulo(), *budget) : parse_google_page(body, sao_paulo()));
    },
    kGoogleUnreadable,
    [](std::string_view extra, int n) { return g_item(extra, n == 0 ? "e1" : "e2"); },
    google_items,
};
const Provider kGraph{
    "Microsoft Graph",
    [](const std::string& body, domain::ical::WorkBudget* budget) {
      return events_of(budget ? parse_graph_page(body, sao_paulo(), *budget) : parse_graph_page(body, sao_paulo()));
    },
    kGraphUnreadable,
    [](std::string_view extra, int) { return m_item(extra); },
    graph_items,
};

TEST(ProviderPages, PagesThatFailWhole) {
  struct Case {
    const Provider& provider;
    std::string body;
  };
  const Case cases[] = {
      {kGoogle, R"({"items":null})"},
      {kGoogle, R"({"items":[{"summary":"sem id"}]})"},
      {kGoogle, R"({"items":[{"id":7}]})"},
      {kGoogle, R"({"items":[{"id":"a","summary":"x","summary":"y"}]})"},
      {kGoogle, R"({"items":[{"id":"a","attendees":[{"resource":null}]}]})"},
      {kGoogle, R"({"items":[{"id":"a","conferenceData":{"entryPoints":null}}]})"},
      {kGoogle, R"({"items":[]} {})"},
      {kGoogle, ""},
      {kGraph, R"({"value":null})"},
      {kGraph, R"({"value":[{"start":{"dateTime":"2024-05-10T12:00:00"},"end":{"dateTime":"2024-05-10T12:00:00"}}]})"},
      {kGraph, R"({"value":[{"id":"a","end":{"dateTime":"2024-05-10T12:00:00"}}]})"},
      {kGraph, R"({"value":[{"id":"a","start":{"dateTime":"2024-05-10T12:00:00"}}]})"},
      {kGraph, R"({"value":[{"id":"a","start":{},"end":{"dateTime":"2024-05-10T12:00:00"}}]})"},
      {kGraph, R"({"value":[{"id":1,"start":{"dateTime":"x"},"end":{"dateTime":"x"}}]})"},
      {kGraph, R"({"value":[{"id":"a","id":"b","start":{"dateTime":"x"},"end":{"dateTime":"x"}}]})"},
      {kGraph, R"({"value":[{"id":"a","isAllDay":null,"start":{"dateTime":"x"},"end":{"dateTime":"x"}}]})"},
      {kGraph, R"({"value":[{"id":"a","attendees":null,"start":{"dateTime":"x"},"end":{"dateTime":"x"}}]})"},
  };
  for (const Case& c : cases) {
    auto r = c.provider.read(c.body, nullptr);
    ASSERT_FALSE(r) << c.provider.name << ": " << c.body;
    EXPECT_EQ(r.error().message, c.provider.unreadable) << c.provider.name << ": " << c.body;
    EXPECT_FALSE(r.error().status) << c.provider.name << ": " << c.body;
  }
}

TEST(ProviderPages, MeetingLinkPriority) {
  // Google: the hangout link, then the first https entry point of the conference, then the
  // location, then the description.
  const std::string hangout = "https://meet.google.com/aaa-bbbb-ccc";
  const std::string zoom = "https://zoom.us/j/123456789";
  const std::string teams = "https://teams.microsoft.com/l/meetup-join/19%3ameeting";
  const std::string other = "https://meet.google.com/zzz-yyyy-xxx";
  // Graph: the online meeting's join address, then onlineMeetingUrl, then the location, then the
  // body's preview.
  const std::string join = "https://teams.microsoft.com/l/meetup-join/19%3ameeting_a";
  const std::string url = "https://zoom.us/j/111";
  const std::string place = "https://meet.google.com/aaa-bbbb-ccc";
  const std::string preview = "https://zoom.us/j/222";
  struct Case {
    const Provider& provider;
    std::string extra;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {kGoogle,
       fmt::format(R"(,"hangoutLink":"{}","conferenceData":{{"entryPoints":[{{"uri":"{}"}}]}},"location":"{}")",
                   hangout, zoom, teams),
       hangout},
      {kGoogle,
       fmt::format(R"(,"conferenceData":{{"entryPoints":[{{"uri":"{}"}}]}},"location":"{}","description":"{}")", zoom,
                   teams, other),
       zoom},
      {kGoogle, fmt::format(R"(,"location":"{}","description":"{}")", teams, other), teams},
      {kGoogle, fmt::format(R"(,"description":"veja {}")", other), other},
      // A telephone entry point is passed over for the next https one.
      {kGoogle,
       fmt::format(R"(,"conferenceData":{{"entryPoints":[{{"uri":"tel:+55-11-5555"}},{{"uri":"{}"}},{{"uri":"{}"}}]}})",
                   zoom, hangout),
       zoom},
      // An entry point with the scheme in capitals is never the conference link.
      {kGoogle, R"(,"conferenceData":{"entryPoints":[{"uri":"HTTPS://zoom.us/j/1"},{"entryPointType":"video"}]})",
       std::nullopt},
      // A link that no service owns is not a meeting link.
      {kGoogle, R"(,"hangoutLink":"https://example.com/call")", std::nullopt},
      {kGraph,
       fmt::format(R"(,"onlineMeeting":{{"joinUrl":"{}"}},"onlineMeetingUrl":"{}","location":{{"displayName":"{}"}})",
                   join, url, place),
       join},
      {kGraph,
       fmt::format(R"(,"onlineMeeting":{{"joinUrl":null}},"onlineMeetingUrl":"{}","bodyPreview":"{}")", url, preview),
       url},
      {kGraph, fmt::format(R"(,"location":{{"displayName":"Sala {}"}},"bodyPreview":"{}")", place, preview), place},
      {kGraph, fmt::format(R"(,"onlineMeeting":null,"bodyPreview":"entre em {}.")", preview), preview},
      {kGraph, R"(,"onlineMeetingUrl":"https://example.com/x")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto events = c.provider.read(c.provider.page({c.provider.item(c.extra, 0)}), nullptr);
    ASSERT_TRUE(events) << c.provider.name << ": " << c.extra;
    ASSERT_EQ(events->size(), 1u) << c.provider.name << ": " << c.extra;
    EXPECT_EQ(events->at(0).meeting_link, c.link) << c.provider.name << ": " << c.extra;
  }
}

// The work a page is charged, and whether a budget of exactly that reads it and one unit less is
// refused for its work.
std::int64_t charged_exactly(const std::string& body, const Provider& provider) {
  domain::ical::WorkBudget ample{std::int64_t{1} << 50};
  EXPECT_TRUE(provider.read(body, &ample)) << provider.name;
  const std::int64_t work = (std::int64_t{1} << 50) - ample.left;
  domain::ical::WorkBudget enough{work};
  EXPECT_TRUE(provider.read(body, &enough)) << provider.name;
  EXPECT_EQ(enough.left, 0) << provider.name;
  domain::ical::WorkBudget short_of_one{work - 1};
  auto refused = provider.read(body, &short_of_one);
  EXPECT_FALSE(refused) << provider.name;
  if (!refused) {
    EXPECT_EQ(refused.error().message, kTooMuchWork) << provider.name;
  }
  return work;
}

// A page is read on the read's budget: its bytes, then each event's meeting link; a page whose
// reading the budget cannot pay for is refused for its work. Two events of a long text where each
// provider looks for the link (Google's description, Graph's body preview).
TEST(ProviderPages, ThePageAndItsMeetingLinksTakeTheReadsBudget) {
  struct Case {
    const Provider& provider;
    const char* member;
    std::string text;
  };
  const Case cases[] = {
      {kGoogle, "description", repeat("https://a ", 100)},
      {kGraph, "bodyPreview", repeat("https://a ", 25)},
  };
  for (const Case& c : cases) {
    const std::string extra = fmt::format(R"(,"{}":"{}")", c.member, c.text);
    const std::string body = c.provider.page({c.provider.item(extra, 0), c.provider.item(extra, 1)});
    EXPECT_EQ(charged_exactly(body, c.provider),
              static_cast<std::int64_t>(body.size()) * providers::calendar::records::kJsonByteWork +
                  2 * domain::ical::meeting_link_work({c.text}))
        << c.provider.name;
  }
}

// The values a page is read into, and the events made of them, are kept on the read's budget as
// they are made: a page of empty records, a few bytes each, is refused for its work before it holds
// much more than that budget's memory, while a page of ordinary events holds a small part of it.
TEST(ProviderPages, ThePagesValuesAreKeptOnTheReadsBudget) {
  using Parse = std::function<bool(const std::string&, domain::ical::WorkBudget&)>;
  const Parse google_page = [](const std::string& body, domain::ical::WorkBudget& b) {
    auto r = parse_google_page(body, sao_paulo(), b);
    if (!r) {
      EXPECT_EQ(r.error().message, kTooMuchWork);
    }
    return r.has_value();
  };
  const Parse graph_page = [](const std::string& body, domain::ical::WorkBudget& b) {
    auto r = parse_graph_page(body, sao_paulo(), b);
    if (!r) {
      EXPECT_EQ(r.error().message, kTooMuchWork);
    }
    return r.has_value();
  };
  std::vector<std::string> people(60, R"({"email":"ana@x.example","displayName":"Ana"})");
  const struct {
    const char* why;
    Parse parse;
    std::string body;
    bool read;
  } cases[] = {
      {"2 MB of empty attendees on Google", google_page,
       google_items({g_item(R"(,"attendees":[)" + repeat("{},", 660'000) + "{}]")}), false},
      {"4 MB of empty attendees on Graph", graph_page,
       graph_items({m_item(R"(,"attendees":[)" + repeat("{},", 1'330'000) + "{}]")}), false},
      {"250 Google events of 60 attendees", google_page,
       google_items(
           std::vector<std::string>(250, g_item(R"(,"attendees":[)" + repeat(people[0] + ",", 59) + people[0] + "]"))),
       true},
      {"250 Graph events of 60 attendees", graph_page,
       graph_items(std::vector<std::string>(
           250,
           m_item(R"(,"attendees":[)" + repeat(R"({"emailAddress":{"name":"Ana","address":"ana@x.example"}},)", 59) +
                  R"({"emailAddress":{"name":"Ana","address":"ana@x.example"}}])"))),
       true},
  };
  for (const auto& c : cases) {
    domain::ical::WorkBudget budget;
    EXPECT_EQ(c.parse(c.body, budget), c.read) << c.why;
    EXPECT_GE(budget.memory_left, 0) << c.why;
    if (c.read) {
      EXPECT_GT(budget.memory_left, domain::ical::max_read_memory / 2) << c.why << ": its values given back";
    }
  }
}

// A page's list of events grows on the read's budget as its values and events do: a page of
// 32,769 of the least items that give an event is refused for its work within a read's memory, and
// so is one of 28,000. The list grew uncharged, by doubling: the pages of 28,000 were read, and the
// reads rose by 37 to 41 MB. The resident memory is counted from where it stood once the allocator
// gave back what it held free; a read refused at the edge of its memory holds it all, and the
// allocator holds a little more beside it (blocks it keeps free).
TEST(ProviderPages, APageOfManyEventsIsRefusedWithinTheReadsMemory) {
  constexpr std::int64_t kAllocatorSlack = 2'000'000;
  const std::string google_item = R"({"id":"","start":{"date":"2024-05-10"}})";
  const std::string graph_item =
      R"({"id":"","start":{"dateTime":"2024-05-10T00:00:00"},"end":{"dateTime":"2024-05-10T00:00:00"}})";
  for (const std::size_t items : {std::size_t{28'000}, std::size_t{32'769}}) {
    const struct {
      const Provider& provider;
      std::string body;
    } cases[] = {
        {kGoogle, google_items(std::vector<std::string>(items, google_item))},
        {kGraph, graph_items(std::vector<std::string>(items, graph_item))},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} items", c.provider.name, items));
      std::optional<outbound::ProviderResult<std::vector<CalendarEvent>>> read;
      domain::ical::WorkBudget budget;
      ::malloc_trim(0);
      const testsupport::Cost cost = testsupport::cost_of([&] { read = c.provider.read(c.body, &budget); });
      ASSERT_FALSE(*read) << read->value().size() << " events read";
      EXPECT_EQ(read->error().message, kTooMuchWork);
#if !defined(__SANITIZE_ADDRESS__)
      EXPECT_LE(cost.peak_growth, domain::ical::max_read_memory + kAllocatorSlack)
          << "the read rose by " << cost.peak_growth << " bytes";
#endif
    }
  }
}

TEST(GraphPage, Attendees) {
  GraphPage p = graph(graph_items(
      {m_item(R"(,"attendees":[)"
              R"({"type":"resource","emailAddress":{"name":"Sala 1","address":"sala@x.example"}},)"
              R"({"type":"Resource","emailAddress":{"name":"Sala 2"}},)"
              R"({"type":"required","status":{"response":"none"},"emailAddress":{"address":"so@x.example"}},)"
              R"({"emailAddress":{"name":"Só nome"}},)"
              R"({"emailAddress":{"name":"","address":"vazio@x.example"}},)"
              R"({"emailAddress":{"name":""}},)"
              R"({"type":"optional"}])")}));
  const auto& a = p.events.at(0).attendees;
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].name, "Sala 2");
  EXPECT_FALSE(a[0].email);
  EXPECT_EQ(a[1].name, "so@x.example");
  EXPECT_EQ(a[1].email, "so@x.example");
  EXPECT_EQ(a[2].name, "Só nome");
  EXPECT_FALSE(a[2].email);
  EXPECT_EQ(a[3].name, "vazio@x.example");

  std::string sixty = R"({"emailAddress":{"name":""}})";  // gives none and is not counted
  for (int i = 0; i < 60; ++i) sixty += fmt::format(R"(,{{"emailAddress":{{"name":"P{}"}}}})", i);
  GraphPage many = graph(graph_items({m_item(R"(,"attendees":[)" + sixty + "]")}));
  ASSERT_EQ(many.events.at(0).attendees.size(), 50u);
  EXPECT_EQ(many.events[0].attendees.back().name, "P49");
}

TEST(GraphMe, EitherNameMayBeAbsent) {
  auto both = Me::read(R"({"mail":"a@x.example","userPrincipalName":"b@x.example","id":"1"})").value();
  EXPECT_EQ(both.mail, "a@x.example");
  EXPECT_EQ(both.user_principal_name, "b@x.example");
  auto none = Me::read(R"({"mail":null,"userPrincipalName":null})").value();
  EXPECT_FALSE(none.mail);
  EXPECT_FALSE(none.user_principal_name);
  EXPECT_TRUE(Me::read("{}"));
  for (const char* body : {R"({"mail":"a","mail":"b"})", R"({"mail":1})", "[]x"}) EXPECT_FALSE(Me::read(body)) << body;
}

// ---- sign-in addresses ----

providers::calendar::GoogleCalendar google_settings(std::optional<std::string> id = "id 1",
                                                    std::string auth = "https://accounts.example/o/oauth2/v2/auth") {
  providers::calendar::GoogleCalendar g{auth,
                                        "",
                                        "",
                                        "https://notes.example/oauth/google/callback",
                                        std::move(id),
                                        std::nullopt,
                                        std::chrono::milliseconds(1000),
                                        outbound::http_client()};
  return g;
}

providers::calendar::MicrosoftCalendar microsoft_settings(std::string authority) {
  return {std::move(authority),
          "",
          "https://notes.example/oauth/microsoft/callback",
          "cid",
          std::nullopt,
          std::chrono::milliseconds(1000),
          outbound::http_client()};
}

TEST(Authorize, GoogleAddress) {
  auto g = google_settings();
  EXPECT_EQ(g.authorize("st", std::nullopt).value(),
            "https://accounts.example/o/oauth2/v2/auth?client_id=id+1"
            "&redirect_uri=https%3A%2F%2Fnotes.example%2Foauth%2Fgoogle%2Fcallback&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events.readonly"
            "&access_type=offline&prompt=consent&state=st");
  std::string with = g.authorize("s~t", "ch_a-1").value();
  EXPECT_TRUE(with.ends_with("&state=s%7Et&code_challenge=ch_a-1&code_challenge_method=S256")) << with;

  auto kept = google_settings("id", "https://accounts.example/auth?hd=x.example").authorize("s", std::nullopt).value();
  EXPECT_TRUE(kept.starts_with("https://accounts.example/auth?hd=x.example&client_id=id&")) << kept;

  auto no_id = google_settings(std::nullopt).authorize("s", std::nullopt);
  EXPECT_EQ(no_id.error().message, "Falta TALLYROOM_GOOGLE_CLIENT_ID.");
  EXPECT_EQ(google_settings("id", "not a url").authorize("s", std::nullopt).error().message,
            "URL de autorização inválida.");
}

TEST(Authorize, MicrosoftAddress) {
  auto m = microsoft_settings("https://login.example/contoso.onmicrosoft.com/oauth2/v2.0//");
  EXPECT_EQ(m.authorize("st", "ch").value(),
            "https://login.example/contoso.onmicrosoft.com/oauth2/v2.0/authorize?client_id=cid"
            "&redirect_uri=https%3A%2F%2Fnotes.example%2Foauth%2Fmicrosoft%2Fcallback&response_type=code"
            "&response_mode=query&scope=offline_access+Calendars.Read+User.Read&prompt=select_account&state=st"
            "&code_challenge=ch&code_challenge_method=S256");
  auto no_id = microsoft_settings("https://login.example/common/oauth2/v2.0");
  no_id.client_id.reset();
  EXPECT_EQ(no_id.authorize("s", "c").error().message, "Falta TALLYROOM_MICROSOFT_CLIENT_ID.");
  EXPECT_EQ(microsoft_settings("/relative").authorize("s", "c").error().message, "URL de autorização inválida.");
}

TEST(Pkce, ChallengeIsTheUnpaddedBase64UrlOfTheDigest) {
  // Worked out independently of the code under test.
  EXPECT_EQ(providers::calendar::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r7wW1gFWFOEjXk"),
            "bwWFMyPfdG9qreDhH2lmftFx_dFeLDalzcT1gb_j68g");
  for (int i = 0; i < 20; ++i) {
    std::string verifier = crypto::random_token(48);
    std::string challenge = providers::calendar::pkce_challenge(verifier);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_of("+/="), std::string::npos) << challenge;
    EXPECT_EQ(challenge, providers::calendar::pkce_challenge(verifier));
  }
}

// A page that fails after a long run of white space costs about what a page of that length that
// reads costs: the reader reports where it stopped and makes no message of what it passed (which
// was 8 bytes for each line feed, several times over: 163 MB for 4 MB). The bridge's answer is
// read the same way, on a read's budget.
TEST(ProviderPages, APageThatFailsAfterLongWhiteSpaceCostsWhatOneThatReads) {
  using Read = std::function<bool(const std::string&)>;
  const Read graph = [](const std::string& body) { return parse_graph_page(body, sao_paulo()).has_value(); };
  const Read google_page = [](const std::string& body) { return parse_google_page(body, sao_paulo()).has_value(); };
  const Read bridge = [](const std::string& body) { return providers::calendar::parse_bridge(body).has_value(); };
  const std::string line_feeds(4'000'000, '\n');
  const std::string returns(4'000'000, '\r');
  const struct {
    const char* why;
    Read read;
    std::string failing;
    std::string control;  // as long, and read
  } cases[] = {
      {"Graph, 4 MB of line feeds", graph, R"({"value":[)" + line_feeds + "x", R"({"value":[)" + line_feeds + "]}"},
      {"Google, 2 MB of line feeds", google_page, R"({"items":[)" + line_feeds.substr(0, 2'000'000) + "x",
       R"({"items":[)" + line_feeds.substr(0, 2'000'000) + "]}"},
      {"the bridge, 4 MB of carriage returns", bridge, R"({"events":[)" + returns + "x",
       R"({"events":[)" + returns + "]}"},
  };
  for (const auto& c : cases) {
    bool failed_read = true;
    bool control_read = false;
    const testsupport::Cost failing = testsupport::cost_of([&] { failed_read = c.read(c.failing); });
    const testsupport::Cost control = testsupport::cost_of([&] { control_read = c.read(c.control); });
    EXPECT_FALSE(failed_read) << c.why;
    EXPECT_TRUE(control_read) << c.why;
    EXPECT_LE(failing.cpu, 3 * control.cpu + std::chrono::milliseconds(5))
        << c.why << ": " << failing.cpu.count() << " µs failing, " << control.cpu.count() << " µs reading";
    EXPECT_LT(failing.peak_growth, 4'000'000)
        << c.why << ": the failing read rose by " << failing.peak_growth << " bytes";
  }
}

// One Google item of 205,000 entry points is read within the read's memory: its entry points are
// looked at where they are, never copied (the copy held them twice: 42.8 MB on a budget of 32).
TEST(GooglePage, AnItemOfManyEntryPointsStaysWithinTheReadsMemory) {
  const std::string body =
      google_items({g_item(R"(,"conferenceData":{"entryPoints":[)" + repeat(R"({"uri":"tel:+1555010"},)", 204'999) +
                           R"({"uri":"https://meet.google.com/abc-defg-hij"}]})")});
  std::optional<outbound::ProviderResult<GooglePage>> page;
  const testsupport::Cost cost = testsupport::cost_of([&] { page = parse_google_page(body, sao_paulo()); });
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(cost.peak_growth, domain::ical::max_read_memory) << "the read rose by " << cost.peak_growth << " bytes";
#endif
  ASSERT_TRUE(*page) << (*page).error().message;
  ASSERT_EQ((*page)->events.size(), 1u);
  EXPECT_EQ((*page)->events[0].meeting_link, "https://meet.google.com/abc-defg-hij");
}

}  // namespace
