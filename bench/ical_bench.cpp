// Reading a large calendar feed and expanding it over an agenda window of 62 days:
// domain::ical::occurrences against libical (parse, then icalcomponent_foreach_recurrence on
// every VEVENT) on the same text, in the same run. Prints both times and their ratio.
//
// The feed: 6000 events, 240 of them recurring (daily, weekly, monthly and yearly rules, some
// started ten years before the window, with EXDATE and a few overrides), the rest single
// events over three years, in UTC and in two zones.
//
// Then feeds made to cost CPU time (BM_costly): the time until each is refused, or read with
// its rules cut short, and the work it spent of its budget.
#include <benchmark/benchmark.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <libical/ical.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "domain/ical.hpp"

namespace {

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
  state.counters["work"] = static_cast<double>(domain::ical::max_feed_work - budget.left);
}

// Feeds made to cost CPU time rather than to be read: each is refused, or read with its rules
// cut short, once its work budget is spent. Each is a number of events of one rule, all started
// in 1990.
struct Costly {
  const char* name;
  int events;
  const char* rule;
};
constexpr Costly kCostly[] = {
    // Every weekday of eleven months and a set position past them: each of the 20000 periods
    // looks at some 330 dates and finds none.
    {"set-position, 40 events", 40,
     "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=366"},
    // The same with every month day instead of every weekday: 341 dates to sort in each period.
    {"month days, 40 events", 40,
     "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,"
     "20,21,22,23,24,25,26,27,28,29,30,31;BYSETPOS=366"},
    // 8000 instances each, placed in time one by one, long before the window.
    {"instances, 20000 events", 20000, "FREQ=DAILY;COUNT=8000"},
};

std::string costly_feed(const Costly& c) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < c.events; ++i)
    text += fmt::format("BEGIN:VEVENT\r\nUID:c{}\r\nDTSTART:19900101T100000Z\r\nRRULE:{}\r\nEND:VEVENT\r\n", i,
                        c.rule);
  return text + "END:VCALENDAR\r\n";
}

void BM_costly(benchmark::State& state) {
  const Costly& c = kCostly[state.range(0)];
  const std::string text = costly_feed(c);
  state.SetLabel(c.name);
  auto from = std::chrono::system_clock::time_point(
      cctz::convert(cctz::civil_second(from_y, from_m, from_d, 0, 0, 0), cctz::utc_time_zone()));
  auto to = from + std::chrono::days(62);
  domain::ical::WorkBudget budget;
  bool refused = false;
  for (auto _ : state) {
    budget = {};
    auto out = domain::ical::occurrences(text, cctz::utc_time_zone(), from, to, budget);
    refused = !out;
    benchmark::DoNotOptimize(out);
  }
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["work"] = static_cast<double>(domain::ical::max_feed_work - budget.left);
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
BENCHMARK(BM_costly)->DenseRange(0, std::size(kCostly) - 1)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        auto c = r.counters.find("occurrences");
        if (c != r.counters.end()) found[r.benchmark_name()] = c->second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> found;
};

}  // namespace

int main(int argc, char** argv) {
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
  benchmark::Shutdown();
  return 0;
}
