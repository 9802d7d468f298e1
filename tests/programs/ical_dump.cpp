// Test-only inspection tool: prints what domain::ical reads from an .ics file, as JSON.
//
//   ical_dump FILE ZONE FROM TO
//
// ZONE is the default zone of floating and date values (an IANA or Windows name); FROM and TO
// bound the half-open UTC window, as "2024-01-01T00:00:00Z" or "2024-01-01". The output is one
// JSON object: "events" (every VEVENT as parsed) and "occurrences" (the expansion over the
// window). Exit status 2 on a usage error.
#include <cctz/time_zone.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "domain/ical.hpp"
#include "domain/time.hpp"

namespace {

using nlohmann::ordered_json;
namespace ical = domain::ical;

std::string civil_text(const cctz::civil_second& t, bool date_only) {
  if (date_only) return cctz::format("%Y-%m-%d", cctz::convert(t, cctz::utc_time_zone()), cctz::utc_time_zone());
  return cctz::format("%Y-%m-%dT%H:%M:%S", cctz::convert(t, cctz::utc_time_zone()), cctz::utc_time_zone());
}

ordered_json time_json(const ical::IcsTime& t) {
  ordered_json j;
  switch (t.form) {
    case ical::IcsTime::Form::Date: j["form"] = "date"; break;
    case ical::IcsTime::Form::Floating: j["form"] = "floating"; break;
    case ical::IcsTime::Form::Utc: j["form"] = "utc"; break;
    case ical::IcsTime::Form::Zoned: j["form"] = "zoned"; break;
  }
  j["value"] = civil_text(t.value, t.is_date());
  if (t.form == ical::IcsTime::Form::Zoned) j["zone"] = t.zone.name();
  return j;
}

ordered_json optional_time(const std::optional<ical::IcsTime>& t) { return t ? time_json(*t) : ordered_json(nullptr); }

ordered_json times_json(const std::vector<ical::IcsTime>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& t : list) out.push_back(time_json(t));
  return out;
}

// The value, or null when there is none.
template <typename T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json attendees_json(const std::vector<ical::EventAttendee>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& a : list) {
    ordered_json j;
    j["name"] = or_null(a.name);
    j["email"] = or_null(a.email);
    out.push_back(j);
  }
  return out;
}

ordered_json event_json(const ical::VEvent& e) {
  ordered_json j;
  j["uid"] = e.uid;
  j["summary"] = e.summary;
  j["description"] = e.description;
  j["location"] = e.location;
  j["url"] = e.url;
  j["conference"] = e.conference;
  j["status"] = e.status;
  j["start"] = optional_time(e.start);
  j["end"] = optional_time(e.end);
  j["recurrence_id"] = optional_time(e.recurrence_id);
  j["duration"] = e.duration ? ordered_json(e.duration->count() / 1000) : ordered_json(nullptr);
  j["rrule"] = or_null(e.rrule);
  j["rdates"] = times_json(e.rdates);
  j["exdates"] = times_json(e.exdates);
  j["attendees"] = attendees_json(e.attendees);
  return j;
}

ordered_json occurrence_json(const ical::Occurrence& o) {
  ordered_json j;
  j["id"] = o.id;
  j["title"] = o.title;
  j["description"] = o.description;
  j["location"] = o.location;
  j["link"] = o.link;
  j["attendees"] = attendees_json(o.attendees);
  j["time_zone"] = or_null(o.time_zone);
  j["start"] = domain::time::stamp(o.start);
  j["end"] = domain::time::stamp(o.end);
  j["all_day"] = o.all_day;
  return j;
}

std::optional<domain::time::Instant> read_instant(const std::string& text) {
  const auto utc = cctz::utc_time_zone();
  std::chrono::sys_seconds at;
  for (const char* format : {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S%Ez", "%Y-%m-%d"})
    if (cctz::parse(format, text, utc, &at)) return domain::time::Instant(at);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: ical_dump FILE ZONE FROM TO\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "ical_dump: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  auto zone = ical::time_zone(argv[2]);
  auto from = read_instant(argv[3]);
  auto to = read_instant(argv[4]);
  if (!zone || !from || !to) {
    std::cerr << "ical_dump: unknown zone or unreadable window\n";
    return 2;
  }

  ordered_json out;
  out["events"] = ordered_json::array();
  for (const auto& e : ical::parse(text)) out["events"].push_back(event_json(e));
  auto found = ical::occurrences(text, *zone, *from, *to);
  if (!found) {
    std::cerr << "ical_dump: the recurrences passed the work budget\n";
    return 1;
  }
  out["occurrences"] = ordered_json::array();
  for (const auto& o : *found) out["occurrences"].push_back(occurrence_json(o));
  std::cout << out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
