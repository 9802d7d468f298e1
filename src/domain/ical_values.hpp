// Date and date-time values (DTSTART, DTEND, RECURRENCE-ID, RDATE, EXDATE, UNTIL) as the reader
// and the rules read them, with their VALUE and TZID parameters. Not for use outside the module.
#pragma once

#include <cctz/time_zone.h>

#include <optional>
#include <string>
#include <string_view>

#include "domain/ical.hpp"

namespace domain::ical {

class ZoneCache;

// How a TZID parameter is resolved: through a parse's cache, or to a zone already known.
struct TzidSource {
  const std::string* tzid = nullptr;
  ZoneCache* cache = nullptr;
  const cctz::time_zone* known = nullptr;

  std::optional<cctz::time_zone> resolve() const;
};

// The value `raw` read as a date (VALUE=DATE, or 8 bytes), a UTC date-time (a final "Z"), a
// date-time in the zone `tz` resolves to, or else a floating date-time; nothing when unreadable.
std::optional<IcsTime> read_time(std::string_view raw, const std::string* value_param, const TzidSource& tz);

}  // namespace domain::ical
