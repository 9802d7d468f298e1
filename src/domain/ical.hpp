// iCalendar (RFC 5545) text read from feeds and CalDAV servers: content lines, the VEVENT
// properties the agenda uses, date and duration values, TZID names, and the expansion of
// recurring events into the occurrences of a UTC window. Pure: no I/O, no clock, no shared
// state; nothing here fails or reports but a reading past its budget. Malformed input is
// skipped; caps keep the first N characters (Unicode scalar values).
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/time.hpp"

namespace domain::ical {

// A date or date-time value (DTSTART, DTEND, RECURRENCE-ID, RDATE, EXDATE, UNTIL), one-second
// resolution.
struct IcsTime {
  enum class Form : std::uint8_t {
    Date,      // an all-day calendar date
    Floating,  // a local date-time with no zone; the reader supplies a default zone
    Utc,       // a date-time already in UTC (written with a final "Z")
    Zoned,     // a local date-time in `zone` (from a TZID parameter)
  };
  Form form = Form::Date;
  // Date: the day at 00:00:00. Floating and zoned: the local wall time. UTC: the UTC time.
  cctz::civil_second value;
  // Zoned only; UTC for the other forms.
  cctz::time_zone zone;

  static IcsTime date(cctz::civil_day day) { return {Form::Date, cctz::civil_second(day), {}}; }
  static IcsTime floating(cctz::civil_second at) { return {Form::Floating, at, {}}; }
  static IcsTime utc(cctz::civil_second at) { return {Form::Utc, at, {}}; }
  static IcsTime zoned(cctz::civil_second at, cctz::time_zone zone) { return {Form::Zoned, at, zone}; }

  // The date as written (the local date for floating and zoned values, the UTC date for UTC).
  cctz::civil_day day() const { return cctz::civil_day(value); }
  bool is_date() const { return form == Form::Date; }

  bool operator==(const IcsTime&) const = default;
};

// One ATTENDEE: a display name (at most 120 characters) and an e-mail, either may be absent.
struct EventAttendee {
  std::optional<std::string> name;
  std::optional<std::string> email;

  bool operator==(const EventAttendee&) const = default;
};

// One VEVENT as read. Text fields are empty when their property is absent.
struct VEvent {
  std::optional<std::chrono::milliseconds> duration;  // DURATION, signed
  std::string uid;                                    // at most 400 characters
  std::string summary;                                // at most 500
  std::string description;                            // at most 8000
  std::string location;                               // at most 1000
  std::string url;                                    // at most 4096
  std::string conference;                             // first non-empty conference link, 4096
  std::string status;                                 // ASCII upper case, its first 64 bytes
  std::vector<IcsTime> rdates;
  std::vector<IcsTime> exdates;
  std::vector<EventAttendee> attendees;  // at most 50, rooms and resources left out
  std::optional<std::string> rrule;      // the trimmed RRULE text as written
  std::optional<IcsTime> start;
  std::optional<IcsTime> end;
  std::optional<IcsTime> recurrence_id;
};

// One unfolded content line: property name (ASCII upper case), parameters (upper-case name to
// value, one value per name, the later of a repeated name) and the raw value.
struct ContentLine {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;

  // The value of the parameter `upper_name`, or null.
  const std::string* param(std::string_view upper_name) const;
};

// Most events `parse` returns, and most attendees it keeps per event.
inline constexpr std::size_t max_events = 20000;
inline constexpr std::size_t max_attendees = 50;

// Every VEVENT closed by its END:VEVENT line, in text order, at most `max_events`. Properties of
// nested components (VALARM...) and of the calendar are ignored; VTIMEZONE is not read.
std::vector<VEvent> parse(std::string_view text);

// A TEXT value unescaped: "\n" and "\N" become a line feed, a backslash before any other
// character becomes that character, a final lone backslash is dropped.
std::string unescape(std::string_view value);

// A DURATION value ("-P1W", "PT1H30M"...) as a signed span, or nothing when malformed or beyond
// +/-(2^63-1) milliseconds.
std::optional<std::chrono::milliseconds> duration(std::string_view value);

// The date or date-time of a content line, read with its VALUE and TZID parameters: a date for
// VALUE=DATE or an 8-byte value, UTC for a final "Z", zoned when TZID resolves, floating
// otherwise; nothing when unreadable.
std::optional<IcsTime> date_time_value(const ContentLine& line);

// Longest TZID text that can name a zone, in bytes: well past every zone name, Windows name and
// prefixed name in use. A TZID parameter longer than this names no zone, and is neither copied
// whole nor looked up.
inline constexpr std::size_t max_tzid_bytes = 256;

// The zone a TZID names: an exact IANA zone or link name, a Windows zone name (any ASCII case),
// or an IANA name after prefix segments ("/vendor/1.0/America/New_York"). Never reads a path;
// "localtime", "posix/..." and the like are not zones; nor is a text of more than
// `max_tzid_bytes`.
std::optional<cctz::time_zone> time_zone(std::string_view tzid);

// The UTC instant of a local wall time in a zone. A repeated local time gives the earlier
// instant; a skipped one is read one hour later; if that is skipped too, the wall time is read
// as UTC. Total.
std::chrono::sys_seconds to_utc(const cctz::time_zone& zone, const cctz::civil_second& local);

// ---- Recurrence expansion ----

// One occurrence of an event inside a window.
struct Occurrence {
  std::string id;     // at most 500 characters; "{uid}@{instance}Z" for recurring events
  std::string title;  // the summary, or "Sem título" when blank
  std::string description;
  std::string location;
  std::string link;  // the conference link, else the URL
  // The event's meeting link: `meeting_link` of its link, location and description, looked for once
  // for all the occurrences of one event (master or override).
  std::optional<std::string> meeting_link;
  std::vector<EventAttendee> attendees;
  std::optional<std::string> time_zone;  // zone of the start; absent for a UTC start
  domain::time::Instant start;
  domain::time::Instant end;  // never before start
  bool all_day = false;
};

// What an expansion needs besides the text: the zone of floating and date values, and the
// half-open UTC window [from, to).
struct Expansion {
  cctz::time_zone zone;
  domain::time::Instant from;
  domain::time::Instant to;
};

// Most occurrences `occurrences` returns.
inline constexpr std::size_t max_occurrences = 2000;

// The instant of a value: dates at their midnight and floating values in `default_zone`, zoned
// values in their zone, UTC values as they are.
std::chrono::sys_seconds instant_of(const IcsTime& t, const cctz::time_zone& default_zone);

// Events that replace one instance of a recurring event (they carry RECURRENCE-ID), keyed by
// UID and the Unix seconds of the replaced instance.
class Overrides {
 public:
  // Stores the event under (uid, unix_seconds); a later one with the same key replaces it.
  void put(std::string uid, std::int64_t unix_seconds, VEvent event);
  // Removes and returns the event stored under the key, or nothing.
  std::optional<VEvent> take(std::string_view uid, std::int64_t unix_seconds);

  // The events stored under one UID: the UID is looked up once, each instance of its master then
  // by its Unix seconds alone. Valid while the Overrides live and take_rest is not called.
  class Series {
   public:
    // Removes and returns the event stored under (the series' UID, unix_seconds), or nothing.
    std::optional<VEvent> take(std::int64_t unix_seconds);
    // True when an event is stored under (the series' UID, unix_seconds).
    bool contains(std::int64_t unix_seconds) const;

   private:
    friend class Overrides;
    Overrides* overrides_ = nullptr;
    std::unordered_map<std::int64_t, std::size_t>* slots_ = nullptr;
  };
  Series series(std::string_view uid);

  // The events not taken yet, in the order they were first stored.
  std::vector<VEvent> take_rest();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view uid) const;
  };
  // Each UID's instants and the place of their event in `events_`.
  std::unordered_map<std::string, std::unordered_map<std::int64_t, std::size_t>, Hash, std::equal_to<>> index_;
  // The events in the order first stored, and which of them were taken (moved out).
  std::vector<VEvent> events_;
  std::vector<bool> taken_;
};

// Removes and returns the override stored under (uid, unix_seconds), or nothing.
std::optional<VEvent> take_override(Overrides& overrides, std::string_view uid, std::int64_t unix_seconds);

// The occurrence of `event` starting at `start`, for a recurring event with the `instance` it
// stands for (as generated, before an override moved it), its meeting link looked for; nothing
// when the event is cancelled, lies outside the window, or its start or end is beyond the range of
// `Instant`.
std::optional<Occurrence> occurrence_of(const VEvent& event, const Expansion& context, const IcsTime& start,
                                        const std::optional<IcsTime>& instance);

// ---- The budget of a read ----
//
// One read of a calendar connection (a feed, the calendars of a CalDAV account, the pages of a
// Google or Microsoft calendar) and one discovery of a CalDAV account may each take a bounded
// processor time and hold a bounded memory, whatever their answers hold. Its budget holds two
// amounts, taken as the read goes:
//   - work, in units: a unit stands for about one byte of text read or one date looked at, a few
//     nanoseconds of a processor; each kind of step is weighted to its cost in those units (below,
//     and beside the readers that use them), so that `max_read_work` is well under half a second
//     of a processor whatever it is spent on;
//   - memory, in bytes: a byte is one byte of heap a reader keeps (the events, dates, attendees
//     and texts of iCalendar; the elements, attributes and texts of XML; the values of JSON; the
//     events made), with the room its lists and texts grow into, taken as it is made and given
//     back when what holds it goes, so that what a read holds at once beyond its answers' bytes
//     stays within `max_read_memory`.
// A rule's limits bound its periods and instances but not what its text costs to read, nor what
// dates listed one by one cost, nor what the occurrences made cost: so a text costs its bytes and
// its lines, each distinct TZID text `zone_work`, each event `event_work`, each period of a rule
// the days it looks at, each instance a rule yields `instance_work`, each RDATE and EXDATE read
// `listed_date_work` (wherever it stands) and `placed_date_work` more when it is placed in time
// among the others, each event that gives occurrences the search of its meeting link
// (`meeting_link_work`, and the IDNA of its hosts), and each occurrence made `occurrence_work`,
// `attendee_work` for each attendee and the bytes of the texts it copies.
inline constexpr std::int64_t line_work = 16;
inline constexpr std::int64_t zone_work = 400;
inline constexpr std::int64_t event_work = 100;
inline constexpr std::int64_t instance_work = 30;
inline constexpr std::int64_t listed_date_work = 30;
inline constexpr std::int64_t placed_date_work = 30;
inline constexpr std::int64_t occurrence_work = 200;
inline constexpr std::int64_t attendee_work = 50;
// Most work one event's rule may do; past it the rule stops, as at its other limits. A valid rule
// that yields its 8000 instances stays well under it.
inline constexpr std::int64_t max_event_work = 500'000;
// Most work one read of a calendar connection may do, all its answers together; past it the read
// gives up.
inline constexpr std::int64_t max_read_work = 30'000'000;
// Most memory, in bytes, one read may hold at once beyond its answers' bytes; past it the read
// gives up.
inline constexpr std::int64_t max_read_memory = 32'000'000;

// What a read may still do and hold.
struct WorkBudget {
  std::int64_t left = max_read_work;           // work, in units
  std::int64_t memory_left = max_read_memory;  // memory, in bytes

  // Takes `n` units of work; false, taking nothing, when fewer are left.
  bool take(std::int64_t n) {
    if (n > left) return false;
    left -= n;
    return true;
  }
  // Takes the work of reading `bytes` bytes of text (iCalendar, or the XML or JSON around it): one
  // unit a byte; false, taking nothing, when it is more than is left.
  bool take_text(std::size_t bytes) { return take(static_cast<std::int64_t>(bytes)); }
  // Takes the memory of `bytes` bytes a reader keeps; false, taking nothing, when it is more than
  // is left.
  bool take_kept(std::size_t bytes) {
    if (static_cast<std::int64_t>(bytes) > memory_left) return false;
    memory_left -= static_cast<std::int64_t>(bytes);
    return true;
  }
  // Gives back the memory of `bytes` bytes taken before, once what held them has gone.
  void give_back(std::int64_t bytes) { memory_left += bytes; }
};

// The heap a text of `capacity` bytes keeps: nothing while it fits in the text itself (the short
// texts of std::string), else its room and the allocator's word.
inline std::size_t kept_text(std::size_t capacity) { return capacity < 16 ? 0 : capacity + 16; }

// Makes room in `list` for `more` elements, growing it by half at least (by two at first, up to
// `most` elements). The new room is taken from the budget's memory while the old one still holds
// the elements, and the old one given back once they have moved; false when the budget cannot pay.
// A list grown only here holds, at any time, the room taken for it: `list_room` gives it back.
template <class T>
bool room_for(std::vector<T>& list, WorkBudget& budget, std::size_t more = 1,
              std::size_t most = std::numeric_limits<std::size_t>::max()) {
  if (list.capacity() - list.size() >= more) return true;
  const std::size_t old = list.capacity();
  const std::size_t wanted = std::max(list.size() + more, std::min(most, std::max(old * 3 / 2, old + 2)));
  if (!budget.take_kept(wanted * sizeof(T))) return false;
  list.reserve(wanted);
  budget.give_back(static_cast<std::int64_t>(old * sizeof(T)));
  return true;
}

// The memory the room of a list holds, as room_for took it.
template <class T>
std::int64_t list_room(const std::vector<T>& list) {
  return static_cast<std::int64_t>(list.capacity() * sizeof(T));
}

// `parse` on a read's budget, which pays for the TZIDs resolved and the dates listed: nothing when
// it cannot, the reading stopping at the first it could not pay for.
std::optional<std::vector<VEvent>> parse(std::string_view text, WorkBudget& budget);

// Every occurrence of the text's events that overlaps [from, to), recurring events expanded
// (RRULE subset, RDATE, EXDATE, RECURRENCE-ID overrides), sorted by start and then title, at
// most `max_occurrences`. An empty or unusable text gives an empty list. Nothing when reading the
// text and its dates would do more work than the budget holds; the work done is taken from it.
std::optional<std::vector<Occurrence>> occurrences(std::string_view text, const cctz::time_zone& default_zone,
                                                   domain::time::Instant from, domain::time::Instant to,
                                                   WorkBudget& budget);
// The same with a budget of `max_read_work` of its own.
std::optional<std::vector<Occurrence>> occurrences(std::string_view text, const cctz::time_zone& default_zone,
                                                   domain::time::Instant from, domain::time::Instant to);

// ---- Meeting links ----

// Longest meeting link, in bytes.
inline constexpr std::size_t max_meeting_link = 2048;

// The first link in the texts, in their order, that `meeting_host` names a service for: each
// "https://" (exact case) in turn, cut by `cut_at_space`, trailing "." and ";" removed, at most
// `max_meeting_link` bytes. A slice of the text as written; nothing when no text holds one.
std::optional<std::string> meeting_link(std::initializer_list<std::string_view> texts);

// The work of `meeting_link` on the texts before any host goes through IDNA, in the units of
// WorkBudget: `link_byte_work` for each byte, and for each "https://" `link_candidate_work` and
// `link_host_byte_work` for each byte its host may have.
inline constexpr std::int64_t link_byte_work = 1;
inline constexpr std::int64_t link_candidate_work = 40;
inline constexpr std::int64_t link_host_byte_work = 4;
std::int64_t meeting_link_work(std::initializer_list<std::string_view> texts);

// The work of IDNA for each byte of the ASCII form it makes of a host, whatever the host's length
// as written: one character may map to eighteen, and the cost follows what the mapping makes.
inline constexpr std::int64_t link_idna_byte_work = 24;

// A search that its budget could not pay for.
struct OutOfWork {
  bool operator==(const OutOfWork&) const = default;
};

// `meeting_link` on the read's budget: `meeting_link_work` taken before the search, then, for each
// host that goes through IDNA, `link_idna_byte_work` for each byte of the ASCII form it made (past
// the lengths DNS allows too). OutOfWork when the budget cannot pay, keeping what was taken.
std::expected<std::optional<std::string>, OutOfWork> meeting_link(std::initializer_list<std::string_view> texts,
                                                                  WorkBudget& budget);

// The name of the video-meeting service of a link ("Teams", "Google Meet", "Zoom", "Webex",
// "Jitsi", "Whereby", "Chime", "GoTo"): the link's `web_host` matched against the services'
// hosts. Nothing for any other link, nor for a host whose ASCII form is longer than DNS allows
// (253 bytes, or a label of more than 63): its length is measured on what IDNA made, in one call
// that writes no more than DNS allows. A host of more than 254 characters as written, or a label
// of more than 63 (split at the full stops UTS #46 maps to "."), is not read through IDNA: only
// characters that map to nothing could bring it within those lengths, and reading it would cost
// its length times its distinct characters.
std::optional<std::string_view> meeting_host(std::string_view link);

// The host of an https URL read by the WHATWG URL Standard, as the Standard serialises it
// (ASCII lower case, non-ASCII names in their "xn--" form): nothing when the text does not parse
// as an absolute URL, its scheme is not https, it carries a user name or a password, its port is
// other than 443, or its host is an IP address.
std::optional<std::string> web_host(std::string_view link);

// The text up to, not including, its first Unicode white-space character or its first of
// " ' ( ) , < > [ ] |.
std::string_view cut_at_space(std::string_view text);

// The host with its ASCII letters in lower case.
std::string lowercase_host(std::string_view host);

// True when the host is the domain or ends with "." and the domain.
bool meeting_host_matches(std::string_view host, std::string_view domain);

}  // namespace domain::ical
