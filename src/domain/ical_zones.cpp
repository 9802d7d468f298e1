/*
 * Resolves the zone names found in calendar data to cctz zones, and converts wall times in a zone
 * to UTC instants. time_zone() cleans the name and tries it from the most literal reading to the
 * loosest: as an IANA name, as a Windows name through the table, then as an IANA name behind a
 * prefix. to_utc() is independent of that lookup and settles the wall times that a clock change
 * repeats or skips.
 */
#include <algorithm>
#include <string_view>
#include <utility>

#include "domain/ical.hpp"
#include "domain/ical_text.hpp"
#include "domain/time.hpp"

namespace domain::ical {

namespace {

// ---- Time-zone names ----

// Windows time-zone names and the IANA zone each stands for, compared in this order.
constexpr std::pair<std::string_view, std::string_view> windows_zone_table[] = {
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"Tocantins Standard Time", "America/Araguaina"},
    {"Bahia Standard Time", "America/Bahia"},
    {"Central Brazilian Standard Time", "America/Cuiaba"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"Argentina Standard Time", "America/Buenos_Aires"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"Montevideo Standard Time", "America/Montevideo"},
    {"Paraguay Standard Time", "America/Asuncion"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Canada Central Standard Time", "America/Regina"},
    {"Central Standard Time (Mexico)", "America/Mexico_City"},
    {"Central America Standard Time", "America/Guatemala"},
    {"UTC", "UTC"},
    {"Coordinated Universal Time", "UTC"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"GMT Standard Time", "Europe/London"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Azores Standard Time", "Atlantic/Azores"},
    {"Cape Verde Standard Time", "Atlantic/Cape_Verde"},
    {"Morocco Standard Time", "Africa/Casablanca"},
    {"W. Central Africa Standard Time", "Africa/Lagos"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"India Standard Time", "Asia/Kolkata"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
};

// The zone of an exact IANA name, or nothing.
std::optional<cctz::time_zone> iana_zone(std::string_view name) {
  auto zone = domain::time::find_zone(name);
  if (!zone) return std::nullopt;
  return zone->tz();
}

}  // namespace

// Gives nothing when no reading of the name matches, and read_time() then treats the value as
// floating.
std::optional<cctz::time_zone> time_zone(std::string_view tzid) {
  // Measured on the raw text, so surrounding blanks and quotes count towards the limit.
  if (tzid.size() > max_tzid_bytes) return std::nullopt;
  std::string_view name = trim(tzid);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  if (auto zone = iana_zone(name)) return zone;
  // A match in the table is final: if its IANA zone cannot be found, the result is nothing and the
  // prefix forms are not tried.
  for (const auto& [windows, iana] : windows_zone_table)
    if (iequals(name, windows)) return iana_zone(iana);
  // Prefix segments ("/mozilla.org/20050126_1/America/New_York"): the suffix of the last three
  // segments, then of the last two; the last segment alone is never tried. No zone name has more
  // segments, so a name of many costs no more than one of four.
  const std::size_t last = name.rfind('/');
  // Without a slash there is no prefix to drop. A sole slash at position 0 must stop here too,
  // because `last - 1` would wrap round to the largest index and the next search would find the
  // same slash again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t second = name.rfind('/', last - 1);
  // With a single slash, as in "America/New_York", the last two segments are the whole name, which
  // has already been tried.
  if (second == std::string_view::npos) return std::nullopt;
  // The same guard against wrapping. For the name above, the first try is
  // "20050126_1/America/New_York" and the second "America/New_York". Trying three segments first
  // lets a prefixed "America/Argentina/Buenos_Aires" match whole. When no third slash exists,
  // three segments are again the full name, so that try is skipped.
  if (second > 0) {
    if (const std::size_t third = name.rfind('/', second - 1); third != std::string_view::npos)
      if (auto zone = iana_zone(name.substr(third + 1))) return zone;
  }
  return iana_zone(name.substr(second + 1));
}

// Every wall time yields an instant, including those the zone's clocks never showed.
std::chrono::sys_seconds to_utc(const cctz::time_zone& zone, const cctz::civil_second& local) {
  // For a repeated wall time cctz gives the instants under the offsets before and after the
  // change, and the smaller is the first occurrence: 01:30 in New York on 3 November 2024 becomes
  // 05:30 UTC, not 06:30. For a unique time both are equal.
  auto pick = [](const cctz::time_zone::civil_lookup& l) { return std::min(l.pre, l.post); };
  auto first = zone.lookup(local);
  if (first.kind != cctz::time_zone::civil_lookup::SKIPPED) return pick(first);
  // A skipped time is moved on by an hour, which clears the usual one-hour gap: 02:30 in New York
  // on 10 March 2024 is read as 03:30, that is 07:30 UTC.
  auto later = zone.lookup(local + 3600);
  if (later.kind != cctz::time_zone::civil_lookup::SKIPPED) return pick(later);
  // In a gap longer than an hour the moved time can be skipped as well; the original wall time is
  // then taken as UTC.
  return cctz::convert(local, cctz::utc_time_zone());
}

}  // namespace domain::ical
