// Time utilities: stored instants, zones, local times, human forms. Nothing here reads the
// clock: the current instant always comes from the caller.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace domain::time {

using Instant = std::chrono::system_clock::time_point;

// The one text form of a stored instant: UTC RFC 3339 with exactly three fractional digits,
// truncated, and "Z" (2025-03-04T12:34:56.789Z).
std::string stamp(Instant at);

// The instant of an RFC 3339 date-time ("2025-03-04T12:34:56.789Z", "2025-03-04T09:34:56-03:00"):
// "T" and "Z" in either case, any number of fractional digits (kept to nanoseconds), offset "Z"
// or ±HH:MM. Nothing when the text is not exactly that, names no valid date and time, or names
// one beyond what an Instant holds (instant_of).
std::optional<Instant> parse_rfc3339(std::string_view text);

// The instant of whole seconds since the epoch, when an Instant holds it (about 1678 to 2262);
// nothing otherwise, never a time wrapped around.
std::optional<Instant> instant_of(std::chrono::sys_seconds at);

// What may stand between the date and the time of an RFC 3339 date-time.
enum class DateTimeSeparator { T, TOrSpace };

// `parse_rfc3339`, with a space also accepted between the date and the time when the separator
// is TOrSpace ("2024-05-10 12:00:00Z"), as RFC 3339 allows.
std::optional<Instant> parse_rfc3339(std::string_view text, DateTimeSeparator separator);

// One zone of the IANA time-zone database (UTC among them), with the name it was found under.
class Zone {
 public:
  static Zone utc();

  // The IANA name ("America/Sao_Paulo"; "UTC" for the fallback).
  const std::string& name() const { return name_; }
  const cctz::time_zone& tz() const { return tz_; }

  // Zones are the same when their names are.
  bool operator==(const Zone& other) const { return name_ == other.name_; }

 private:
  Zone(std::string name, cctz::time_zone tz) : name_(std::move(name)), tz_(tz) {}
  friend std::optional<Zone> find_zone(std::string_view name);

  std::string name_;
  cctz::time_zone tz_;
};

// The zone whose IANA name equals the name exactly, or nothing. Only names made of IANA name
// parts that exist in the zoneinfo database are ever loaded, so no name can make the library
// read another file ("localtime", "posix/...", "../x" are not zones).
std::optional<Zone> find_zone(std::string_view name);

// The zone whose IANA name equals the name trimmed of white space (exact, case-sensitive); UTC
// when there is none. Only names made of IANA name parts that exist in the zoneinfo database are
// ever loaded, so no name can make the library read another file. Never fails.
Zone zone_or_utc(std::string_view name);

// The instant of a date-and-time-local field value "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS"
// (trimmed) in the zone; a repeated local time gives the earlier instant. Invalid
// "Use data e hora no formato AAAA-MM-DDTHH:MM." for any other text, and
// "Esse horário não existe nesse fuso (mudança de horário de verão)." for a skipped local time.
base::Result<Instant> local_to_utc(std::string_view text, const Zone& zone);

// The instant in the zone as "YYYY-MM-DDTHH:MM", the value of a date-and-time-local field.
std::string input_value(Instant at, const Zone& zone);

// The short Portuguese form of the local time in the zone, "qua 05/03 09:30" (no year).
std::string human(Instant at, const Zone& zone);

enum class Weekday { Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };

// The first of Monday to Friday that the text names in Portuguese or English ("segunda",
// "monday", "terça", ...), as a substring after lower-casing; nothing when none.
std::optional<Weekday> weekday_in(std::string_view text);

}  // namespace domain::time
