// Reading a large calendar feed and expanding it over an agenda window of 62 days:
// domain::ical::occurrences against libical (parse, then icalcomponent_foreach_recurrence on
// every VEVENT) on the same text, in the same run. Prints both times and their ratio. Then the same
// feed read as a feed connection reads it, its events made with their meeting links (BM_feed_read).
//
// The feed: 6000 events, 240 of them recurring (daily, weekly, monthly and yearly rules, some
// started ten years before the window, with EXDATE and a few overrides), the rest single
// events over three years, in UTC and in two zones.
//
// Then texts made to cost CPU time or memory (BM_costly), each read through the door it was made
// for (a feed, a CalDAV collection's answer, a CalDAV discovery's answer, a Google or Graph page)
// as a connection reads it, with one read's budget: the CPU time of a read, the most heap it held
// at once beyond its text, the units of work it was charged and the CPU time per unit, which the
// budget's weights keep near one another (a read refused for the memory it would hold shows few
// units), and "rss MB" how far the process's resident memory rose meanwhile; at the end, each
// read's CPU time and heap, each door's costliest read, the worst read and the worst time per unit,
// and a failure when a read costs more than half a second of CPU or holds more than 64 MB. Then
// reads of a connection over loopback (BM_read), feeds and CalDAV accounts (of 30 calendars, and
// of 4 answering one long element name each), each calendar with its share of the account's
// budget: the CPU column is the reading thread's time for all the connections of one iteration,
// the transfers of their answers included.
#include <benchmark/benchmark.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <libical/ical.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "domain/ical.hpp"
#include "providers/calendar/caldav.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "providers/calendar/events.hpp"

// ---- The heap a thread holds ----
//
// Every allocation through operator new is counted, by its usable size, on the thread that makes
// it and taken back on the thread that frees it: a read made on one thread holds what its counter
// grew by, and its peak is the most it held at once.

namespace {

struct HeapCount {
  std::int64_t in_use = 0;
  std::int64_t peak = 0;
};
thread_local HeapCount heap;

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  heap.in_use += static_cast<std::int64_t>(::malloc_usable_size(p));
  heap.peak = std::max(heap.peak, heap.in_use);
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  heap.in_use -= static_cast<std::int64_t>(::malloc_usable_size(p));
  std::free(p);
}

std::size_t aligned_size(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return (std::max<std::size_t>(n, 1) + align - 1) / align * align;
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(std::max<std::size_t>(n, 1))); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), aligned_size(n, a)));
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

// The most heap `work` holds at once on this thread beyond what the thread held before it, in bytes.
template <class Work>
std::int64_t peak_heap(Work&& work) {
  const std::int64_t before = heap.in_use;
  heap.peak = before;
  work();
  return heap.peak - before;
}

// What the process holds in memory ("VmRSS"), or the most it held since the last reset_peak_rss
// ("VmHWM"), in bytes: the heap that operator new does not see (the XML parser's) included.
std::int64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string make_feed() {
  std::mt19937 rng(20240501);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* zones[] = {"America/Sao_Paulo", "America/New_York", "Europe/Berlin"};
  const char* rules[] = {
      "FREQ=DAILY;INTERVAL=7",
      "FREQ=DAILY;INTERVAL=3",
      "FREQ=WEEKLY;BYDAY=MO,TH",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU",
      "FREQ=WEEKLY",
      "FREQ=MONTHLY;BYDAY=1MO",
      "FREQ=MONTHLY;BYMONTHDAY=15",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
      "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
      "FREQ=YEARLY",
      "FREQ=WEEKLY;BYDAY=TH;COUNT=400",
      "FREQ=DAILY;INTERVAL=5;UNTIL=20300101T000000Z",
  };
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tallyroom//bench//EN\r\n";
  for (int i = 0; i < 6000; ++i) {
    bool recurring = i % 25 == 0;
    int year = recurring ? pick(2014, 2024) : pick(2023, 2025);
    int month = pick(1, 12), day = pick(1, 28), hour = pick(7, 19);
    const char* zone = zones[pick(0, 2)];
    std::string start, end;
    int form = pick(0, 9);
    if (form < 5) {
      start = fmt::format("DTSTART;TZID={}:{:04}{:02}{:02}T{:02}0000", zone, year, month, day, hour);
      end = fmt::format("DTEND;TZID={}:{:04}{:02}{:02}T{:02}4500", zone, year, month, day, hour);
    } else if (form < 9) {
      start = fmt::format("DTSTART:{:04}{:02}{:02}T{:02}0000Z", year, month, day, hour);
      end = fmt::format("DURATION:PT{}M", pick(15, 120));
    } else {
      start = fmt::format("DTSTART;VALUE=DATE:{:04}{:02}{:02}", year, month, day);
      end = fmt::format("DTEND;VALUE=DATE:{:04}{:02}{:02}", year, month, day + 1);
    }
    text += fmt::format(
        "BEGIN:VEVENT\r\nUID:event-{}@bench.example\r\nDTSTAMP:20240101T000000Z\r\n"
        "SUMMARY:Reunião de acompanhamento {} com a equipe de produto\r\n"
        "DESCRIPTION:Pauta: revisar métricas\\, decidir próximos passos\\nLink: https://meet.example/{}\r\n"
        "LOCATION:Sala {}\r\n{}\r\n{}\r\n"
        "ORGANIZER;CN=Ana Souza:mailto:ana@example.com\r\n"
        "ATTENDEE;CN=Bruno Lima;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bruno@example.com\r\n"
        "ATTENDEE;CN=\"Carla Dias\";PARTSTAT=NEEDS-ACTION:mailto:carla@example.com\r\n"
        "X-GOOGLE-CONFERENCE:https://meet.example/abc-defg-{}\r\n",
        i, i, i, pick(1, 30), start, end, i);
    if (recurring) {
      text += fmt::format("RRULE:{}\r\n", rules[pick(0, 11)]);
      if (form < 5)
        text += fmt::format("EXDATE;TZID={}:{:04}{:02}{:02}T{:02}0000\r\n", zone, year + 1, month, day, hour);
    }
    text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Lembrete\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n";
    text += "END:VEVENT\r\n";
    if (recurring && i % 75 == 0 && form < 5) {
      // An override that moves one instance inside the window.
      text += fmt::format(
          "BEGIN:VEVENT\r\nUID:event-{}@bench.example\r\nRECURRENCE-ID;TZID={}:20240610T{:02}0000\r\n"
          "DTSTART;TZID={}:20240611T{:02}0000\r\nDTEND;TZID={}:20240611T{:02}4500\r\nSUMMARY:Movida\r\nEND:VEVENT\r\n",
          i, zone, hour, zone, hour, zone, hour);
    }
  }
  text += "END:VCALENDAR\r\n";
  return text;
}

const std::string& feed() {
  static const std::string text = make_feed();
  return text;
}

// The window: 62 days from 2024-05-01, UTC.
constexpr int from_y = 2024, from_m = 5, from_d = 1;

void BM_tallyroom(benchmark::State& state) {
  cctz::time_zone zone;
  cctz::load_time_zone("America/Sao_Paulo", &zone);
  auto from = std::chrono::system_clock::time_point(
      cctz::convert(cctz::civil_second(from_y, from_m, from_d, 0, 0, 0), cctz::utc_time_zone()));
  auto to = from + std::chrono::days(62);
  std::size_t n = 0;
  domain::ical::WorkBudget budget;
  for (auto _ : state) {
    budget = {};
    auto out = domain::ical::occurrences(feed(), zone, from, to, budget);
    n = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["occurrences"] = static_cast<double>(n);
  state.counters["work"] = static_cast<double>(domain::ical::max_read_work - budget.left);
}

// The same feed read as a feed's answer is read (providers::calendar::read_feed): expanded, then
// made into events with their meeting links.
void BM_feed_read(benchmark::State& state) {
  namespace cal = providers::calendar;
  auto from = std::chrono::system_clock::time_point(
      cctz::convert(cctz::civil_second(from_y, from_m, from_d, 0, 0, 0), cctz::utc_time_zone()));
  const cal::FetchWindow read_window{from, from + std::chrono::days(62), cctz::civil_day(from_y, from_m, from_d),
                                     cctz::civil_day(from_y, from_m, from_d) + 61,
                                     domain::time::find_zone("America/Sao_Paulo").value_or(domain::time::Zone::utc())};
  std::size_t n = 0;
  domain::ical::WorkBudget budget;
  for (auto _ : state) {
    budget = {};
    cal::FetchOutcome out = cal::read_feed(feed(), "Feed", read_window, budget);
    n = out ? out->events.size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["events"] = static_cast<double>(n);
  state.counters["work"] = static_cast<double>(domain::ical::max_read_work - budget.left);
}

// ---- Texts made to cost CPU time ----
//
// Each is refused once its read's work budget is spent, or read with its rules cut short, or
// read whole because it costs little once its repeated values are collapsed.

// `n` copies of `item` joined by `separator`.
std::string repeated(std::string_view item, int n, std::string_view separator = ",") {
  std::string out;
  out.reserve((item.size() + separator.size()) * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += item;
  }
  return out;
}

// A calendar of `events` events started in 1990, each with the lines `lines` (uid and start
// added).
std::string events_of(int events, std::string_view lines) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < events; ++i)
    text += fmt::format("BEGIN:VEVENT\r\nUID:c{}\r\nDTSTART:19900101T100000Z\r\n{}END:VEVENT\r\n", i, lines);
  return text + "END:VCALENDAR\r\n";
}

std::string rule_of(int events, std::string_view rule) { return events_of(events, fmt::format("RRULE:{}\r\n", rule)); }

// 5 MB: 20 rules of Monday listed 83,000 times each.
std::string mondays() { return rule_of(20, "FREQ=YEARLY;BYMONTH=1;BYDAY=" + repeated("MO", 83'000)); }

// 470,000 RDATEs, one a day from 1990, in 10 events of 47,000.
std::string rdates() {
  std::string dates;
  const cctz::civil_day first(1990, 1, 1);
  for (int i = 0; i < 47'000; ++i) {
    cctz::civil_day d = first + i;
    dates += fmt::format("{}{:04}{:02}{:02}T100000Z", i > 0 ? "," : "", d.year(), d.month(), d.day());
  }
  return events_of(10, "RDATE:" + dates + "\r\n");
}

// 20,000 events in the window, each with a TZID of its own that names no zone but looks like one.
std::string distinct_zones() {
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < 20'000; ++i)
    text += fmt::format("BEGIN:VEVENT\r\nUID:z{}\r\nDTSTART;TZID={}B{:05}:20240510T100000\r\nEND:VEVENT\r\n", i,
                        repeated("A", 28, "/") + "/", i);
  return text + "END:VCALENDAR\r\n";
}

// 200 rules of 8000 instances each, long before the window.
std::string instances() { return rule_of(200, "FREQ=DAILY;COUNT=8000"); }

// 61 rules that look at eleven months in each of their periods and find nothing.
std::string nothing_found() {
  return rule_of(61, "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=366");
}

// One event with the TZID of `name_bytes` bytes on an RDATE (or EXDATE) list of `dates` dates,
// one a day from 2000-01-01 at 10:00 (floating: the TZID names no zone).
std::string long_tzid_lines(std::string_view property, int name_bytes, int dates) {
  std::string list;
  for (int i = 0; i < dates; ++i) {
    const cctz::civil_day d = cctz::civil_day(2000, 1, 1) + i;
    list += fmt::format("{}{:04}{:02}{:02}T100000", i > 0 ? "," : "", d.year(), d.month(), d.day());
  }
  return fmt::format("{};TZID={}:{}\r\n", property, std::string(static_cast<std::size_t>(name_bytes), 'X'), list);
}

// `events` events started on 2024-01-01 (a date), each with the lines `lines`.
std::string dated_events(int events, std::string_view lines) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < events; ++i)
    text += fmt::format("BEGIN:VEVENT\r\nUID:d{}\r\nDTSTART;VALUE=DATE:20240101\r\n{}END:VEVENT\r\n", i, lines);
  return text + "END:VCALENDAR\r\n";
}

// `events` events started on 1900-01-01, each with the rule.
std::string rule_from_1900(int events, std::string_view rule) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < events; ++i)
    text += fmt::format("BEGIN:VEVENT\r\nUID:o{}\r\nDTSTART:19000101T100000Z\r\nRRULE:{}\r\nEND:VEVENT\r\n", i, rule);
  return text + "END:VCALENDAR\r\n";
}

// One master started on 2024-05-01, daily, and `dates` RDATEs a minute apart from 2024-05-02,
// whose texts hold `description` (and, when not empty, the conference link and location given).
std::string links_feed(int dates, std::string_view description, std::string_view conference = {},
                       std::string_view location = {}) {
  std::string list;
  for (int i = 0; i < dates; ++i)
    list += fmt::format("{}202405{:02}T{:02}{:02}00Z", i > 0 ? "," : "", 2 + i / 1440, i / 60 % 24, i % 60);
  std::string lines = fmt::format("RDATE:{}\r\nDESCRIPTION:{}\r\n", list, description);
  if (!conference.empty()) lines += fmt::format("X-GOOGLE-CONFERENCE:{}\r\n", conference);
  if (!location.empty()) lines += fmt::format("LOCATION:{}\r\n", location);
  return fmt::format(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240501T090000Z\r\nRRULE:FREQ=DAILY\r\n{}"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      lines);
}

// "https://" and a host of 680 ideographs (U+4E00 onwards), `n` times, joined by spaces.
std::string ideograph_links(int n) {
  std::string link = "https://";
  for (char32_t c = 0x4E00; c < 0x4E00 + 680; ++c) {
    link += static_cast<char>(0xE0 | (c >> 12));
    link += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    link += static_cast<char>(0x80 | (c & 0x3F));
  }
  return repeated(link, n, " ");
}

// 500 schemes run together, then 4,000 semicolons.
std::string schemes_then_semicolons() { return repeated("https://", 500, "") + std::string(4'000, ';'); }

// `n` distinct dates from 1 January 400, in random order, on one RDATE;VALUE=DATE line.
std::string shuffled_dates(int n) {
  std::vector<int> days(static_cast<std::size_t>(n));
  for (int i = 0; i < static_cast<int>(days.size()); ++i) days[static_cast<std::size_t>(i)] = i;
  std::shuffle(days.begin(), days.end(), std::mt19937(20240501));
  std::string list;
  list.reserve(days.size() * 9);
  for (int i : days) {
    const cctz::civil_day d = cctz::civil_day(400, 1, 1) + i;
    list += fmt::format("{}{:04}{:02}{:02}", list.empty() ? "" : ",", d.year(), d.month(), d.day());
  }
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:r\r\nDTSTART;VALUE=DATE:20240501\r\nRDATE;VALUE=DATE:" + list +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// `n` distinct date-times of the window (one a few seconds apart from 2024-05-01), in random
// order, on one RDATE line of an event started on 2024-05-01: each reaches the window.
std::string shuffled_window_times(int n) {
  std::vector<int> at(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) at[static_cast<std::size_t>(i)] = i;
  std::shuffle(at.begin(), at.end(), std::mt19937(20240502));
  std::string list;
  list.reserve(at.size() * 17);
  for (int i : at) {
    const cctz::civil_second t = cctz::civil_second(2024, 5, 1, 0, 0, 0) + 7 * i;
    list += fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}Z", list.empty() ? "" : ",", t.year(), t.month(), t.day(),
                        t.hour(), t.minute(), t.second());
  }
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:w\r\nDTSTART:20240501T000000Z\r\nRDATE:" + list +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// `n` distinct dates from 1 January 400, in random order, on one RDATE;VALUE=DATE line of an
// event that lasts past the window: each of them reaches it.
std::string shuffled_long_dates(int n) {
  std::string text = shuffled_dates(n);
  text.insert(text.find("RDATE"), "DURATION:P1000000W\r\n");
  return text;
}

// "https://" and a host of 21 U+FDFA (63 bytes, each character mapped by IDNA to 18), a path, `n`
// times, joined by spaces.
std::string fdfa_links(int n) {
  std::string link = "https://";
  for (int i = 0; i < 21; ++i) link += "\xEF\xB7\xBA";
  return repeated(link + "/x", n, " ");
}

// "https://" and a host of three labels of 63 distinct ideographs (the most characters a label may
// have, 189 bytes each), a path, `n` times, joined by spaces.
std::string ideograph_label_links(int n) {
  std::string link = "https://";
  for (int label = 0; label < 3; ++label) {
    if (label > 0) link += '.';
    for (auto c = static_cast<char32_t>(0x4E00 + 63 * label); c < static_cast<char32_t>(0x4E00 + 63 * (label + 1));
         ++c) {
      link += static_cast<char>(0xE0 | (c >> 12));
      link += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      link += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return repeated(link + "/x", n, " ");
}

// `events` events in the window, each with its description holding `links` such links.
std::string fdfa_feed(int events, int links, std::string (*make)(int) = fdfa_links) {
  const std::string description = make(links);
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < events; ++i)
    text += fmt::format("BEGIN:VEVENT\r\nUID:u{}\r\nDTSTART:20240510T{:02}0000Z\r\nDESCRIPTION:{}\r\nEND:VEVENT\r\n", i,
                        i % 24, description);
  return text + "END:VCALENDAR\r\n";
}

// A multistatus answer holding each text as one calendar-data element.
std::string report_of(const std::vector<std::string>& texts) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?>)"
                    R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)";
  for (const std::string& text : texts)
    out += R"(<d:response><d:href>/e.ics</d:href><d:propstat><d:prop><c:calendar-data><![CDATA[)" + text +
           R"(]]></c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)";
  return out + "</d:multistatus>";
}

// A multistatus answer whose document type gives the attribute `a` of every element `d:a` a
// default of `bytes` bytes, then `elements` such elements.
std::string attlist_answer(int bytes, int elements) {
  return R"(<?xml version="1.0"?><!DOCTYPE d:multistatus [<!ATTLIST d:a x CDATA ")" +
         std::string(static_cast<std::size_t>(bytes), 'x') + R"(">]><d:multistatus xmlns:d="DAV:">)" +
         repeated("<d:a/>", elements, "") + "</d:multistatus>";
}

// An XML answer of `n` elements, each written `element`.
std::string elements_answer(std::string_view element, int n) {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)" + repeated(element, n, "") + "</d:multistatus>";
}

// A Google page of one item whose list of attendees holds `people` empty records, or of `items`
// items of that kind; and the same for Graph.
std::string google_empty_attendees(int items, int people) {
  const std::string item =
      R"({"id":"g","start":{"dateTime":"2024-05-10T10:00:00Z"},"attendees":[)" + repeated("{}", people) + "]}";
  return R"({"items":[)" + repeated(item, items) + "]}";
}
std::string graph_empty_attendees(int items, int people) {
  const std::string item =
      R"({"id":"m","start":{"dateTime":"2024-05-10T10:00:00"},"end":{"dateTime":"2024-05-10T11:00:00"},"attendees":[)" +
      repeated("{}", people) + "]}";
  return R"({"value":[)" + repeated(item, items) + "]}";
}

// A Google page of `items` of the least items that give an event, and the same for Graph.
std::string google_minimal(int items) {
  return R"({"items":[)" + repeated(R"({"id":"","start":{"date":"2024-05-10"}})", items) + "]}";
}
std::string graph_minimal(int items) {
  return R"({"value":[)" +
         repeated(R"({"id":"","start":{"dateTime":"2024-05-10T00:00:00"},"end":{"dateTime":"2024-05-10T00:00:00"}})",
                  items) +
         "]}";
}

// A bridge answer of 260,000 source titles, no two neighbours alike.
std::string many_source_titles() {
  return R"({"events":[],"sources":[)" + repeated(R"({"title":"a"},{"title":"b"})", 130'000) + "]}";
}

// A multistatus answer of one element whose name is 3.7 MB long, in its start and end tags.
std::string long_name_answer() {
  const std::string name = "d:" + std::string(3'700'000, 'n');
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><)" + name + "></" + name + "></d:multistatus>";
}

// A multistatus answer of one empty element whose name is `bytes` long.
std::string long_empty_element(std::size_t bytes) {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:)" + std::string(bytes, 'n') + "/></d:multistatus>";
}

// A multistatus answer of 4,000 elements whose names, attribute values and CDATA sections hold
// Latin-1.
std::string not_utf8_answer() {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)" +
         repeated("<d:caf\xe9 k\xe9=\"\xe9\"><![CDATA[" + std::string(1'000, '\xe9') + "]]></d:caf\xe9>", 4'000, "") +
         "</d:multistatus>";
}

// A Google page of `items` items, each with its description holding `links` links of U+FDFA hosts;
// and a Graph page of the same in each item's body preview.
std::string google_fdfa(int items, int links) {
  const std::string item =
      R"({"id":"g","start":{"dateTime":"2024-05-10T10:00:00Z"},"description":")" + fdfa_links(links) + "\"}";
  return R"({"items":[)" + repeated(item, items) + "]}";
}
std::string graph_fdfa(int items, int links) {
  const std::string item =
      R"({"id":"m","start":{"dateTime":"2024-05-10T10:00:00"},"end":{"dateTime":"2024-05-10T11:00:00"},"bodyPreview":")" +
      fdfa_links(links) + "\"}";
  return R"({"value":[)" + repeated(item, items) + "]}";
}

// Where a text is read: as a feed's answer, a CalDAV collection's REPORT answer, a PROPFIND answer
// of an account's discovery, a page of Google events, a page of the Graph calendar view.
enum class Door { Feed, CalDav, Discovery, Google, Microsoft, Bridge };

constexpr const char* door_name(Door door) {
  switch (door) {
    case Door::Feed: return "feed";
    case Door::CalDav: return "CalDAV";
    case Door::Discovery: return "discovery";
    case Door::Google: return "Google";
    case Door::Microsoft: return "Microsoft";
    case Door::Bridge: return "bridge";
  }
  return "?";
}

struct Costly {
  const char* name;
  std::string (*text)();
  Door door = Door::Feed;
  bool malformed = false;  // refused as unreadable, which is its due
};

// A multistatus answer whose one element has `n` attributes of names of their own.
std::string many_attributes(int n) {
  std::string tag = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:a)";
  for (int i = 0; i < n; ++i) tag += fmt::format(" a{:x}=\"\"", i);
  return tag + "/></d:multistatus>";
}

// The ASCII and ideographic text in UTF-16 little-endian after its byte-order mark.
std::string utf16_of(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char16_t unit = b;
    if (b >= 0xE0) {
      unit = static_cast<char16_t>(((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                   (static_cast<unsigned char>(text[i + 2]) & 0x3F));
      i += 3;
    } else {
      i += 1;
    }
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

// One tag of `n` attributes, its name an ideograph whose second byte in UTF-16 is a ">".
std::string utf16_attributes(int n) {
  std::string tag = R"(<d:multistatus xmlns:d="DAV:"><举)";
  for (int i = 0; i < n; ++i) tag += fmt::format(" a{:x}=\"\"", i);
  return utf16_of(tag + "/></d:multistatus>");
}
const Costly kCostly[] = {
    // A TZID resolved once per date it applies to cost its length that many times.
    {"2 MB: a TZID of 1,000,000 bytes on 62,500 RDATEs",
     [] { return events_of(1, long_tzid_lines("RDATE", 1'000'000, 62'500)); }},
    {"6 MB: three such events", [] { return events_of(3, long_tzid_lines("RDATE", 1'000'000, 62'500)); }},
    {"7.6 MB: four events of a TZID of 900,000 bytes on 62,500 RDATEs",
     [] { return events_of(4, long_tzid_lines("RDATE", 900'000, 62'500)); }},
    {"200 KB: a TZID of 100,000 bytes on 6,250 EXDATEs",
     [] { return events_of(1, long_tzid_lines("EXDATE", 100'000, 6'250)); }},
    // Daily periods were charged a unit each, but normalised one by one through cctz.
    {"148 KB: 1,400 daily rules every 499 days for the 31st of 30-day months",
     [] { return dated_events(1'400, "RRULE:FREQ=DAILY;INTERVAL=499;BYMONTHDAY=31;BYMONTH=4,6,9,11\r\n"); }},
    {"210 KB: 1,400 daily rules from 1900 for 31 February",
     [] { return rule_from_1900(1'400, "FREQ=DAILY;COUNT=5;BYMONTH=2;BYMONTHDAY=31"); }},
    {"114 daily rules of 8001 instances", [] { return rule_of(114, "FREQ=DAILY;COUNT=8001"); }},
    // Each TZID text looked up among the zone names up to three times, charged as its bytes.
    {"8 MB: 134,000 TZIDs of their own in one event",
     [] {
       std::string lines;
       for (int i = 0; lines.size() < 7'900'000; ++i)
         lines += fmt::format("DTSTART;TZID=A/B/C{:06}/America/Sao_Paul:20240510T100000\r\n", i);
       return events_of(1, lines);
     }},
    // Each "https://" of a text was measured to the end of its run of text, and its whole link
    // copied to read its host.
    {"7.3 MB: 900 descriptions of 1,000 schemes run together",
     [] {
       std::string schemes;
       for (int i = 0; i < 1'000; ++i) schemes += "https://";
       std::string text = "BEGIN:VCALENDAR\r\n";
       for (int i = 0; i < 900; ++i)
         text += fmt::format("BEGIN:VEVENT\r\nUID:l{}\r\nDTSTART:20240510T100000Z\r\nDESCRIPTION:{}\r\nEND:VEVENT\r\n",
                             i, schemes);
       return text + "END:VCALENDAR\r\n";
     }},
    // A list reserved room for every comma of its line.
    {"8 MB: an RDATE line of commas", [] { return events_of(1, "RDATE:" + std::string(7'999'000, ',') + "\r\n"); }},
    {"5 MB, 20 rules of 83,000 BYDAY=MO", mondays},
    {"470,000 RDATEs", rdates},
    // Every weekday of eleven months and a set position past them: each of the rule's 20000
    // periods looks at eleven months and finds nothing.
    {"set position past the dates, 61 events", nothing_found},
    {"every month day, 40 events",
     [] {
       return rule_of(40,
                      "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,"
                      "16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31;BYSETPOS=366");
     }},
    // 8000 instances each, placed in time one by one, long before the window.
    {"8000 instances, 200 events", instances},
    {"20,000 TZIDs of their own", distinct_zones},
    {"a million empty lines", [] { return events_of(1, repeated("X:", 1'000'000, "\r\n") + "\r\n"); }},
    {"400,000 EXDATEs", [] { return rule_of(1, "FREQ=DAILY\r\nEXDATE:" + repeated("19900102T100000Z", 400'000)); }},
    // Each occurrence looked for the meeting link of its master's texts again, and a host of many
    // ideographs went through IDNA at the cost of its length times its distinct characters.
    {"9.3 KB: 242 occurrences of three links of 680 ideographs", [] { return links_feed(180, ideograph_links(3)); }},
    {"39 KB: 902 occurrences of 12 links of 680 ideographs",
     [] { return links_feed(840, ideograph_links(11), {}, ideograph_links(1)); }},
    // Each link of a run trimmed the run's trailing semicolons again.
    {"20 KB: 762 occurrences of 500 schemes and 4,000 semicolons",
     [] { return links_feed(700, schemes_then_semicolons()); }},
    {"47 KB: 2,000 occurrences of 500 schemes and 4,000 semicolons",
     [] { return links_feed(2'300, schemes_then_semicolons()); }},
    // Dates out of order went through a hash set and a search of the exclusions each.
    {"8 MB: 880,000 distinct dates in random order", [] { return shuffled_dates(880'000); }},
    {"6.3 MB: 700,000 distinct dates in random order", [] { return shuffled_dates(700'000); }},
    // 24 MB once each invalid byte is replaced, copied once for each place it was kept.
    {"7.9 MB: a TZID of invalid UTF-8",
     [] {
       return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:t\r\nDTSTART;TZID=\"" + std::string(7'900'000, '\xFF') +
              "\":20240510T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
     }},
    // Dates that all reach the window were each placed in time and ordered among the others, at
    // a charge made for dates that mostly do not.
    {"13 MB: 760,000 distinct times of the window in random order", [] { return shuffled_window_times(760'000); }},
    {"7 MB: 760,000 distinct dates in random order, each lasting past the window",
     [] { return shuffled_long_dates(760'000); }},
    // An attendee kept 80 bytes and its list's room, uncharged.
    {"7.1 MB: 20,000 events of 33 bare attendees",
     [] { return events_of(20'000, repeated("ATTENDEE:", 33, "\r\n") + "\r\n"); }},
    // A host's length was measured before IDNA mapped it, and one character maps to eighteen.
    {"3.8 MB: 150 events of 333 links of hosts of U+FDFA", [] { return fdfa_feed(150, 333); }},
    {"3.8 MB: the same, a CalDAV answer", [] { return report_of({fdfa_feed(150, 333)}); }, Door::CalDav},
    {"2.4 MB: 300 events of 10 links of hosts of three labels of 63 distinct ideographs",
     [] { return fdfa_feed(300, 10, ideograph_label_links); }},
    {"2 MB: a Google page of links of hosts of U+FDFA", [] { return google_fdfa(2, 13'500); }, Door::Google},
    {"4 MB: a Graph page of links of hosts of U+FDFA", [] { return graph_fdfa(4, 13'500); }, Door::Microsoft},
    // Attribute defaults of a document type were copied into every element, uncharged.
    {"90 KB: an attribute default of 60 KB on 5,000 elements", [] { return attlist_answer(60'000, 5'000); },
     Door::CalDav},
    {"90 KB: the same in a discovery", [] { return attlist_answer(60'000, 5'000); }, Door::Discovery},
    // Elements and attributes were kept uncharged.
    {"12 MB: elements of 40 attributes",
     [] {
       std::string element = "<d:a";
       for (int i = 0; i < 40; ++i) element += fmt::format(" a{:02}=\"\"", i);
       return elements_answer(element + "/>", 12'000'000 / static_cast<int>(element.size() + 2));
     },
     Door::CalDav},
    {"4 MB: elements of 40 attributes in a discovery",
     [] {
       std::string element = "<d:a";
       for (int i = 0; i < 40; ++i) element += fmt::format(" a{:02}=\"\"", i);
       return elements_answer(element + "/>", 4'000'000 / static_cast<int>(element.size() + 2));
     },
     Door::Discovery},
    {"1.7 MB: 280,000 empty elements", [] { return elements_answer("<d:a/>", 280'000); }, Door::CalDav},
    {"1.7 MB: 280,000 empty elements in a discovery", [] { return elements_answer("<d:a/>", 280'000); },
     Door::Discovery},
    // A page's values were built whole, uncharged.
    {"2 MB: a Google page of empty attendee records", [] { return google_empty_attendees(1, 660'000); }, Door::Google},
    {"4 MB: a Graph page of empty attendee records", [] { return graph_empty_attendees(1, 1'330'000); },
     Door::Microsoft},
    // What a page's reader skips still costs its reading; nested past its limit, it is refused.
    {"4 MB: a Graph page of one member no record lists, nested 1,990,000 deep",
     [] { return R"({"value":[],"x":)" + std::string(1'990'000, '[') + std::string(1'990'000, ']') + "}"; },
     Door::Microsoft, true},
    {"4 MB: a Graph page of 500,000 numbers in a member no record lists",
     [] { return R"({"value":[],"x":[)" + repeated("1.5e300", 500'000) + "]}"; }, Door::Microsoft},
    // The parser built every attribute of a tag (a microsecond and about a hundred bytes each)
    // before the reader saw the tag, and was fed in pieces, a tag split between two read again.
    {"12 MB: one tag of a million attributes", [] { return many_attributes(1'000'000); }, Door::CalDav},
    {"4 MB: one tag of 400,000 attributes in a discovery", [] { return many_attributes(400'000); }, Door::Discovery},
    // A text in UTF-16 was read as UTF-16 (the parser follows its byte-order mark), its markup
    // counted in UTF-8 bytes: a tag's ideograph ended its "tag" there, and its attributes were
    // never charged.
    {"9.6 MB: one tag of 480,000 attributes in UTF-16", [] { return utf16_attributes(480'000); }, Door::CalDav, true},
    {"4 MB: one tag of 200,000 attributes in UTF-16 in a discovery", [] { return utf16_attributes(200'000); },
     Door::Discovery, true},
    // The parser hands out each line break and each reference on its own, at the cost of many
    // bytes of text, and kept a copy of the whole text, and of each value, uncharged.
    {"12 MB: an answer of line feeds",
     [] { return R"(<d:multistatus xmlns:d="DAV:"><d:a>)" + std::string(12'000'000, '\n') + "</d:a></d:multistatus>"; },
     Door::CalDav},
    {"4 MB: a discovery of line feeds",
     [] { return R"(<d:multistatus xmlns:d="DAV:"><d:a>)" + std::string(4'000'000, '\n') + "</d:a></d:multistatus>"; },
     Door::Discovery},
    {"12 MB: an answer of references",
     [] {
       return R"(<d:multistatus xmlns:d="DAV:"><d:a>)" + repeated("&amp;", 2'400'000, "") + "</d:a></d:multistatus>";
     },
     Door::CalDav},
    {"12 MB: an attribute value of 12 MB",
     [] {
       return R"(<d:multistatus xmlns:d="DAV:"><d:a x=")" + std::string(12'000'000, 'v') + R"("/></d:multistatus>)";
     },
     Door::CalDav},
    {"4 MB: an attribute value of line feeds in a discovery",
     [] {
       return R"(<d:multistatus xmlns:d="DAV:"><d:a x=")" + std::string(4'000'000, '\n') + R"("/></d:multistatus>)";
     },
     Door::Discovery},
    // A page of the least items a Google page takes.
    {"2 MB: a Google page of minimal items", [] { return R"({"items":[)" + repeated(R"({"id":""})", 200'000) + "]}"; },
     Door::Google},
    // A page that failed after a run of white space made a message of 8 bytes for each byte of the
    // run, several times over.
    {"4 MB: a Graph page that fails after 4 MB of line feeds",
     [] { return R"({"value":[)" + std::string(4'000'000, '\n') + "x"; }, Door::Microsoft, true},
    {"2 MB: a Google page that fails after 2 MB of line feeds",
     [] { return R"({"items":[)" + std::string(2'000'000, '\n') + "x"; }, Door::Google, true},
    {"4 MB: a bridge answer that fails after 4 MB of carriage returns",
     [] { return R"({"events":[)" + std::string(4'000'000, '\r') + "x"; }, Door::Bridge, true},
    // A Google item's entry points were copied to be looked at.
    {"4.3 MB: a Google item of 205,000 entry points",
     [] {
       return R"({"items":[{"id":"e","start":{"date":"2024-05-10"},"conferenceData":{"entryPoints":[)" +
              repeated(R"({"uri":"tel:+1555010"})", 205'000, ",") + "]}}]}";
     },
     Door::Google},
    // A page's list of events grew uncharged, by doubling: 32,769 minimal items were refused only
    // once the page held 37 MB (Google) and 40 MB (Graph), and 28,000 were read at 34 and 36.5 MB.
    {"1.1 MB: a Google page of 28,000 minimal events", [] { return google_minimal(28'000); }, Door::Google},
    {"1.3 MB: a Google page of 32,769 minimal events", [] { return google_minimal(32'769); }, Door::Google},
    {"2.6 MB: a Graph page of 28,000 minimal events", [] { return graph_minimal(28'000); }, Door::Microsoft},
    {"3.1 MB: a Graph page of 32,769 minimal events", [] { return graph_minimal(32'769); }, Door::Microsoft},
    // The bridge's titles of its calendars were all kept, uncharged, before the first 30 were taken.
    {"3.6 MB: a bridge answer of 260,000 source titles", many_source_titles, Door::Bridge},
    // The texts of a CalDAV answer's calendars were gathered in a list grown uncharged.
    {"4.3 MB: a CalDAV answer of 240,000 empty calendar-data elements",
     [] { return elements_answer("<c:calendar-data/>", 240'000); }, Door::CalDav},
    // A name, which the parser reads whole, again with each piece of the text and copied as its
    // buffer grows, was charged as text of its length while it cost several times that.
    {"7.4 MB: an answer of one element name of 3.7 MB", long_name_answer, Door::CalDav},
    {"3 MB: an answer of one empty element of a name of 3 MB", [] { return long_empty_element(3'000'000); },
     Door::CalDav},
    // Bytes that are not UTF-8 in names, attribute values and CDATA sections, read with the text
    // repaired (a name escaped, a value empty, U+FFFD in a CDATA section).
    {"4.1 MB: names, values and CDATA sections of bytes that are not UTF-8", not_utf8_answer, Door::CalDav},
};

// The window: 62 days from 2024-05-01.
std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> window() {
  auto from = std::chrono::system_clock::time_point(
      cctz::convert(cctz::civil_second(from_y, from_m, from_d, 0, 0, 0), cctz::utc_time_zone()));
  return {from, from + std::chrono::days(62)};
}

// Reads `text` through `door` on `budget`, as the read of a connection reads one answer: true when
// it was read, false when refused for its work; any other failure is returned in `error`.
bool read_through(Door door, std::string_view text, const providers::calendar::FetchWindow& window,
                  domain::ical::WorkBudget& budget, std::string& error) {
  namespace cal = providers::calendar;
  auto outcome = [&](const cal::FetchOutcome& out) {
    if (!out && !out.error().refused_for_work()) error = out.error().sentence();
    return out.has_value();
  };
  auto page = [&](const auto& read) {
    if (!read && read.error().message != cal::kTooMuchWork) error = read.error().message;
    return read.has_value();
  };
  switch (door) {
    case Door::Feed: return outcome(cal::read_feed(text, "Feed", window, budget));
    case Door::CalDav:
      return outcome(cal::read_report(text, cal::Collection{"https://dav.example/c/", "C"}, window, budget));
    case Door::Discovery: {
      auto tree = cal::xml_tree(text, budget);
      if (!tree && tree.error() != cal::XmlFailure::OverBudget) error = "refused as invalid XML";
      return tree.has_value();
    }
    case Door::Google: return page(cal::parse_google_page(text, window.zone, budget));
    case Door::Microsoft: return page(cal::parse_graph_page(text, window.zone, budget));
    case Door::Bridge: return page(cal::parse_bridge(text, budget));
  }
  return false;
}

// A read of each text with one read's budget through its door, as a connection reads one answer
// (a feed's answer with its invalid bytes replaced, expanded, then made into events with their
// meeting links; a CalDAV answer's tree, then its calendars'; a discovery's tree; a Google or Graph
// page's values, then its events). "units" is what the read was charged (all of the budget when
// refused), "ns/unit" the CPU time per unit, "heap MB" the most heap the read held at once beyond
// its text, "refused" 1 when the budget refused it, or 2 when it was refused as unreadable (a
// document type, which no CalDAV answer needs); "budgets" is what a feed's text would cost whole,
// in read budgets.
void BM_costly(benchmark::State& state) {
  namespace cal = providers::calendar;
  const Costly& c = kCostly[state.range(0)];
  const std::string text = c.text();
  state.SetLabel(fmt::format("{}: {}", door_name(c.door), c.name));
  auto [from, to] = window();
  const cal::FetchWindow read_window{from, to, cctz::civil_day(from_y, from_m, from_d),
                                     cctz::civil_day(from_y, from_m, from_d) + 61, domain::time::Zone::utc()};
  domain::ical::WorkBudget budget;
  bool refused = false;
  std::string unreadable;
  std::int64_t most_heap = 0;
  std::int64_t most_rss = 0;
  for (auto _ : state) {
    budget = {};
    reset_peak_rss();
    unreadable.clear();
    const std::int64_t rss_before = status_bytes("VmRSS");
    most_heap =
        std::max(most_heap, peak_heap([&] { refused = !read_through(c.door, text, read_window, budget, unreadable); }));
    most_rss = std::max(most_rss, status_bytes("VmHWM") - rss_before);
  }
  // Only a document type declaration, and the texts made malformed, may be refused as unreadable.
  if (!unreadable.empty() && !c.malformed && text.find("<!DOCTYPE") == std::string::npos)
    state.SkipWithError(unreadable.c_str());
  const double units = static_cast<double>(domain::ical::max_read_work - budget.left);
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["units"] = units;
  state.counters["ns/unit"] =
      benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["heap MB"] = static_cast<double>(most_heap) / 1e6;
  state.counters["rss MB"] = static_cast<double>(most_rss) / 1e6;
  state.counters["refused"] = !refused ? 0 : unreadable.empty() ? 1 : 2;
  if (c.door == Door::Feed) {
    constexpr std::int64_t ample = std::int64_t{1} << 50;
    domain::ical::WorkBudget whole{ample};
    (void)domain::ical::occurrences(text, cctz::utc_time_zone(), from, to, whole);
    state.counters["budgets"] =
        static_cast<double>(ample - whole.left) / static_cast<double>(domain::ical::max_read_work);
  }
}

// ---- Reads of one connection ----

// A loopback HTTP server that answers every request with the same body, one connection at a time.
class OneAnswer {
 public:
  OneAnswer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("no loopback socket");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~OneAnswer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void serve(const std::stop_token& stop) {
    const std::string head =
        fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status_,
                    status_ == 207 ? "application/xml" : "text/calendar", body_.size());
    while (!stop.stop_requested()) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request: its head, then as many body bytes as it announces.
      std::string request;
      char buffer[8192];
      std::size_t end = std::string::npos;
      while (end == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        end = request.find("\r\n\r\n");
      }
      std::size_t wanted = 0;
      if (auto at = request.find("Content-Length: "); at != std::string::npos)
        wanted = std::stoul(request.substr(at + 16));
      while (end != std::string::npos && request.size() < end + 4 + wanted) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      send_all(c, head);
      send_all(c, body_);
      ::close(c);
    }
  }
  static void send_all(int c, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int status_;
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// A multistatus answer holding the text as its one calendar-data element.
std::string multistatus(const std::string& text) {
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/e.ics</d:href>)"
         R"(<d:propstat><d:prop><c:calendar-data><![CDATA[)" +
         text +
         R"(]]></c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)"
         R"(</d:multistatus>)";
}

struct Read {
  const char* name;
  std::string (*text)();
  int feeds;                          // feed connections read one after another
  int collections;                    // or the calendars of one CalDAV account
  std::string (*answer)() = nullptr;  // the calendars' whole answer, in place of one made of the text
};
const Read kReads[] = {
    {"feed: 5 MB, 20 rules of 83,000 BYDAY=MO", mondays, 1, 0},
    {"feed: 470,000 RDATEs", rdates, 1, 0},
    {"five feeds of 5 MB, 20 rules of 83,000 BYDAY=MO", mondays, 5, 0},
    {"CalDAV account: 30 calendars of 5 MB, 20 rules of 83,000 BYDAY=MO", mondays, 0, 30},
    {"feed: 20,000 TZIDs of their own", distinct_zones, 1, 0},
    {"feed: 8000 instances, 200 events", instances, 1, 0},
    {"five feeds of 8000 instances, 200 events", instances, 5, 0},
    {"feed: set position past the dates, 61 events", nothing_found, 1, 0},
    {"CalDAV account: 30 calendars of 300,000 empty XML elements", nullptr, 0, 30},
    // Each calendar's share of the account's work was charged as the bytes of its answer, which an
    // element name costs several times over: the four took a second of a processor.
    {"CalDAV account: 4 calendars of one element name of 3.7 MB", nullptr, 0, 4, long_name_answer},
};

// The reads of the connections the way the agenda does them, over loopback: the time and CPU time
// of one iteration are those of all its connections; "refused" counts the reads refused for their
// work.
void BM_read(benchmark::State& state) {
  namespace cal = providers::calendar;
  const Read& r = kReads[state.range(0)];
  const bool caldav = r.collections > 0;
  const std::string text = r.text ? r.text() : std::string();
  // Without a text, an answer of XML elements only, each a node of the reader's tree.
  const std::string answer = r.answer  ? r.answer()
                             : !caldav ? text
                             : r.text  ? multistatus(text)
                                       : R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)" +
                                            repeated(R"(<d:a x="1"/>)", 300'000, "") + "</d:multistatus>";
  OneAnswer server(caldav ? 207 : 200, answer);
  state.SetLabel(r.name);
  const cal::FetchSettings settings{std::chrono::seconds(15), true, nullptr, outbound::http_client()};
  auto [from, to] = window();
  const cal::FetchWindow read_window{from, to, cctz::civil_day(from_y, from_m, from_d),
                                     cctz::civil_day(from_y, from_m, from_d) + 61, domain::time::Zone::utc()};
  std::vector<cal::Collection> collections;
  for (int i = 0; i < r.collections; ++i) collections.push_back({server.url(fmt::format("/c{}/", i)), "Agenda"});
  int refused = 0, events = 0;
  for (auto _ : state) {
    refused = events = 0;
    auto count = [&](const cal::FetchOutcome& outcome) {
      if (outcome) events += static_cast<int>(outcome->events.size());
      else if (outcome.error().refused_for_work()) ++refused;
      else state.SkipWithError(outcome.error().sentence().c_str());
    };
    if (caldav) count(cal::fetch_caldav(settings, cal::Credentials{"ana", "senha"}, collections, read_window));
    for (int i = 0; i < r.feeds; ++i) count(cal::fetch_feed(settings, server.url("/f.ics"), "Feed", read_window));
  }
  state.counters["MB"] = static_cast<double>(answer.size()) / 1e6;
  state.counters["refused"] = refused;
  state.counters["events"] = events;
}

void count_span(icalcomponent*, struct icaltime_span*, void* data) { ++*static_cast<std::size_t*>(data); }

void BM_libical(benchmark::State& state) {
  icaltimetype start = icaltime_from_string("20240501T000000Z");
  icaltimetype end = icaltime_from_string("20240702T000000Z");
  std::size_t n = 0;
  for (auto _ : state) {
    n = 0;
    icalcomponent* cal = icalparser_parse_string(feed().c_str());
    for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
      icalcomponent_foreach_recurrence(ev, start, end, count_span, &n);
    icalcomponent_free(cal);
  }
  state.counters["occurrences"] = static_cast<double>(n);
}

BENCHMARK(BM_tallyroom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_feed_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_costly)->DenseRange(0, std::size(kCostly) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read)->DenseRange(0, std::size(kReads) - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The most CPU time one read of a calendar's text may take, and the most heap it may hold at once,
// whatever the text.
constexpr double kMostCpuPerRead = 0.5;
constexpr double kMostHeapPerRead = 64e6;

// Keeps the time per iteration of each benchmark to print the ratio at the end, and the worst
// read of the costly texts.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Worst {
    double value = 0;
    std::string text;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        auto c = r.counters.find("occurrences");
        if (c != r.counters.end()) found[r.benchmark_name()] = c->second.value;
        if (r.benchmark_name().starts_with("BM_costly")) {
          const double cpu = r.cpu_accumulated_time / static_cast<double>(r.iterations);
          if (cpu > worst_read.value) worst_read = {cpu, r.report_label};
          double held = 0;
          if (auto h = r.counters.find("heap MB"); h != r.counters.end()) held = h->second.value * 1e6;
          if (held > worst_heap.value) worst_heap = {held, r.report_label};
          const double refused = r.counters.contains("refused") ? r.counters.at("refused").value : 0;
          double rss = 0;
          if (auto m = r.counters.find("rss MB"); m != r.counters.end()) rss = m->second.value * 1e6;
          reads.push_back({r.report_label, cpu, held, rss,
                           refused == 0   ? "read"
                           : refused == 1 ? "refused"
                                          : "invalid"});
          // Seconds per unit, as the inverted rate counter holds it.
          // A read refused before any unit was charged (a text in another encoding) has no time per unit.
          if (auto per = r.counters.find("ns/unit");
              per != r.counters.end() && std::isfinite(per->second.value) && per->second.value * 1e9 > worst_unit.value)
            worst_unit = {per->second.value * 1e9, r.report_label};
        }
      }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Costly {
    std::string text;
    double cpu;           // seconds of one read
    double heap;          // bytes held at once
    double rss;           // how far the process's resident memory rose
    const char* outcome;  // read, refused for its work, or refused as invalid
  };
  std::map<std::string, double> seconds;
  std::map<std::string, double> found;
  std::vector<Costly> reads;
  Worst worst_heap;  // bytes held at once by one read
  Worst worst_read;  // CPU seconds of one read
  Worst worst_unit;  // CPU nanoseconds per unit of work
};

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the server's main sets it: the reads below run on its terms.
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * std::max(1u, std::thread::hardware_concurrency())));
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  std::printf("feed: %zu bytes\n", feed().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.seconds.find("BM_tallyroom");
  auto theirs = reporter.seconds.find("BM_libical");
  if (ours != reporter.seconds.end() && theirs != reporter.seconds.end()) {
    std::printf("occurrences: tallyroom %.0f, libical %.0f\n", reporter.found["BM_tallyroom"],
                reporter.found["BM_libical"]);
    std::printf("tallyroom %.2f ms, libical %.2f ms, libical/tallyroom ratio %.2f (above 1: tallyroom is faster)\n",
                ours->second * 1e3, theirs->second * 1e3, theirs->second / ours->second);
  }
  int status = 0;
  if (!reporter.worst_read.text.empty()) {
    std::printf("costly texts, one read each: CPU time, most heap held at once, resident memory's rise, outcome\n");
    for (const auto& r : reporter.reads)
      std::printf("  %8.1f ms %7.1f MB %7.1f MB  %-7s %s\n", r.cpu * 1e3, r.heap / 1e6, r.rss / 1e6, r.outcome,
                  r.text.c_str());
    // Each door's costliest read, by CPU time and by heap.
    std::map<std::string, std::pair<const RatioReporter::Costly*, const RatioReporter::Costly*>> doors;
    for (const auto& r : reporter.reads) {
      auto& [by_cpu, by_heap] = doors[r.text.substr(0, r.text.find(':'))];
      if (!by_cpu || r.cpu > by_cpu->cpu) by_cpu = &r;
      if (!by_heap || r.heap > by_heap->heap) by_heap = &r;
    }
    std::printf("each door's costliest read, by CPU time and by heap:\n");
    for (const auto& [door, worst] : doors)
      std::printf("  %-10s %8.1f ms (%s); %7.1f MB (%s)\n", door.c_str(), worst.first->cpu * 1e3,
                  worst.first->text.c_str(), worst.second->heap / 1e6, worst.second->text.c_str());
    std::printf(
        "costly texts: the worst read took %.0f ms of CPU (%s); the worst time per unit of work was %.1f ns (%s); "
        "the most heap a read held was %.1f MB (%s)\n",
        reporter.worst_read.value * 1e3, reporter.worst_read.text.c_str(), reporter.worst_unit.value,
        reporter.worst_unit.text.c_str(), reporter.worst_heap.value / 1e6, reporter.worst_heap.text.c_str());
    if (reporter.worst_read.value > kMostCpuPerRead) {
      std::printf("FAILED: a read took more than %.0f ms of CPU\n", kMostCpuPerRead * 1e3);
      status = 1;
    }
    if (reporter.worst_heap.value > kMostHeapPerRead) {
      std::printf("FAILED: a read held more than %.0f MB of heap\n", kMostHeapPerRead / 1e6);
      status = 1;
    }
  }
  benchmark::Shutdown();
  return status;
}
