#include "domain/time.hpp"

#include <cctz/civil_time.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "domain/text.hpp"

namespace domain::time {

namespace {

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// Reads exactly `n` ASCII digits at s[pos]; nothing when any is missing.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The civil time of the fields when they name a real date and time (no normalisation, no leap
// second).
std::optional<cctz::civil_second> civil(int y, int mo, int d, int h, int mi, int s) {
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  cctz::civil_second cs(y, mo, d, h, mi, s);
  if (cs.year() != y || cs.month() != mo || cs.day() != d) return std::nullopt;
  return cs;
}

// "YYYY-MM-DDTHH:MM" at the start of s, with "T" also accepted in lower case when `any_t`, and a
// space in its place when `space`.
std::optional<std::array<int, 5>> date_hour_minute(std::string_view s, bool any_t, bool space = false) {
  if (s.size() < 16 || s[4] != '-' || s[7] != '-' || s[13] != ':') return std::nullopt;
  if (!(s[10] == 'T' || (any_t && s[10] == 't') || (space && s[10] == ' '))) return std::nullopt;
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2), mi = digits(s, 14, 2);
  if (!y || !mo || !d || !h || !mi) return std::nullopt;
  return std::array<int, 5>{*y, *mo, *d, *h, *mi};
}

Seconds seconds_of(Instant at) { return std::chrono::floor<std::chrono::seconds>(at); }

// Accepts only names made of IANA name parts: an upper-case ASCII letter, then ASCII letters,
// digits, "_", "+" or "-", parts joined by single "/". Rules out absolute and relative paths,
// "localtime", the "posix/" and "right/" trees and the database's own table files.
bool looks_like_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  bool part_start = true;
  for (char c : name) {
    if (part_start) {
      if (c < 'A' || c > 'Z') return false;
      part_start = false;
    } else if (c == '/') {
      part_start = true;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
                 c == '-')) {
      return false;
    }
  }
  return !part_start;
}

// The directory the zone library reads.
std::filesystem::path zoneinfo_dir() {
  const char* env = std::getenv("TZDIR");
  return (env && *env) ? env : "/usr/share/zoneinfo";
}

// The system's zone database as this process has read it: one for the process, since every part of
// it reads the same files. Made before any code runs (other files' constants find zones as the
// program starts), so every member starts empty without a constructor of its own.
class SystemZones {
 public:
  constexpr SystemZones() = default;

  // The zone of that name, loaded once; nothing when the database has no such zone.
  std::optional<cctz::time_zone> find(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      if (found_) {
        if (auto it = found_->find(name); it != found_->end()) return it->second;
      }
    }
    // Unknown names never reach the library, which would remember each of them for good.
    if (const auto& names = file_names(); names && !names->contains(name)) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(zoneinfo_dir() / name, ec)) return std::nullopt;
    cctz::time_zone tz;
    if (!cctz::load_time_zone(name, &tz)) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Only real zone names get here, so the map stays small.
    if (!found_) found_.emplace();
    found_->emplace(name, tz);
    return tz;
  }

 private:
  using Names = std::unordered_set<std::string>;

  // The names of the zone files under the zone directory that look like zone names, read once, so
  // that a name which is no zone costs a look-up rather than a file-system call (calendar texts may
  // name thousands). Nothing when the directory cannot be listed.
  const std::optional<Names>& file_names() {
    std::call_once(listed_, [this] { names_ = list_names(); });
    return names_;
  }

  static std::optional<Names> list_names() {
    namespace fs = std::filesystem;
    const fs::path dir = zoneinfo_dir();
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, ec);
    if (ec) return std::nullopt;
    Names out;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      const std::string name = it->path().lexically_relative(dir).generic_string();
      // Zone names have at most three parts; "posix", "right" and the like are not read.
      if (!looks_like_zone_name(name) || it.depth() >= 2) {
        it.disable_recursion_pending();
        if (!looks_like_zone_name(name)) continue;
      }
      if (it->is_regular_file(ec)) out.insert(name);
    }
    return out;
  }

  std::once_flag listed_;
  std::optional<Names> names_;
  std::mutex mutex_;
  std::optional<std::map<std::string, cctz::time_zone, std::less<>>> found_;
};

constinit SystemZones system_zones;

constexpr std::array<std::string_view, 7> WEEKDAY_ABBREVIATIONS = {"seg", "ter", "qua", "qui", "sex", "sáb", "dom"};

}  // namespace

std::string stamp(Instant at) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  auto frac = (ms - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", secs, frac);
}

std::optional<Instant> parse_rfc3339(std::string_view s) { return parse_rfc3339(s, DateTimeSeparator::T); }

std::optional<Instant> parse_rfc3339(std::string_view s, DateTimeSeparator separator) {
  auto dhm = date_hour_minute(s, true, separator == DateTimeSeparator::TOrSpace);
  if (!dhm || s.size() < 20 || s[16] != ':') return std::nullopt;
  auto sec = digits(s, 17, 2);
  if (!sec) return std::nullopt;
  auto [y, mo, d, h, mi] = *dhm;
  auto cs = civil(y, mo, d, h, mi, *sec);
  if (!cs) return std::nullopt;

  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t n = pos - start; n < 9; ++n) ns *= 10;
    fraction = std::chrono::nanoseconds(ns);
  }

  std::chrono::seconds offset{0};
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    // UTC
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  auto at = instant_of(cctz::convert(*cs, cctz::utc_time_zone()) - offset);
  if (!at) return std::nullopt;
  return *at + std::chrono::duration_cast<Instant::duration>(fraction);
}

std::optional<Instant> instant_of(std::chrono::sys_seconds at) {
  // Whole seconds strictly inside the range, so that a fraction of a second added stays in it.
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Instant::duration::max()).count();
  const auto s = at.time_since_epoch().count();
  if (s <= -limit || s >= limit) return std::nullopt;
  return Instant(at);
}

Zone Zone::utc() { return Zone("UTC", cctz::utc_time_zone()); }

std::optional<Zone> find_zone(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  std::string name(raw);
  if (!looks_like_zone_name(name)) return std::nullopt;

  auto tz = system_zones.find(name);
  if (!tz) return std::nullopt;
  return Zone(name, *tz);
}

Zone zone_or_utc(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return Zone::utc();
  return find_zone(text::trim(raw)).value_or(Zone::utc());
}

base::Result<Instant> local_to_utc(std::string_view raw, const Zone& zone) {
  auto bad_format = [] {
    return std::unexpected(base::AppError::invalid("Use data e hora no formato AAAA-MM-DDTHH:MM."));
  };
  if (!text::is_valid_utf8(raw)) return bad_format();
  std::string_view s = text::trim(raw);
  if (s.size() != 16 && s.size() != 19) return bad_format();
  auto dhm = date_hour_minute(s, false);
  if (!dhm) return bad_format();
  int sec = 0;
  if (s.size() == 19) {
    auto parsed = s[16] == ':' ? digits(s, 17, 2) : std::nullopt;
    if (!parsed) return bad_format();
    sec = *parsed;
  }
  auto [y, mo, d, h, mi] = *dhm;
  auto cs = civil(y, mo, d, h, mi, sec);
  if (!cs) return bad_format();

  cctz::time_zone::civil_lookup found = zone.tz().lookup(*cs);
  switch (found.kind) {
    case cctz::time_zone::civil_lookup::UNIQUE: return Instant(found.pre);
    case cctz::time_zone::civil_lookup::REPEATED: return Instant(std::min(found.pre, found.post));
    case cctz::time_zone::civil_lookup::SKIPPED: break;
  }
  return std::unexpected(base::AppError::invalid("Esse horário não existe nesse fuso (mudança de horário de verão)."));
}

std::string input_value(Instant at, const Zone& zone) {
  cctz::civil_second cs = cctz::convert(seconds_of(at), zone.tz());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", cs.year(), cs.month(), cs.day(), cs.hour(), cs.minute());
}

std::string human(Instant at, const Zone& zone) {
  cctz::civil_second cs = cctz::convert(seconds_of(at), zone.tz());
  auto weekday = static_cast<std::size_t>(cctz::get_weekday(cctz::civil_day(cs)));
  return fmt::format("{} {:02}/{:02} {:02}:{:02}", WEEKDAY_ABBREVIATIONS[weekday], cs.day(), cs.month(), cs.hour(),
                     cs.minute());
}

std::optional<Weekday> weekday_in(std::string_view s) {
  struct Names {
    std::string_view portuguese, english;
    Weekday day;
  };
  static constexpr Names NAMES[] = {
      {"segunda", "monday", Weekday::Monday},      {"terça", "tuesday", Weekday::Tuesday},
      {"quarta", "wednesday", Weekday::Wednesday}, {"quinta", "thursday", Weekday::Thursday},
      {"sexta", "friday", Weekday::Friday},
  };
  std::string lowered = text::lower(s);
  for (const Names& n : NAMES)
    if (lowered.find(n.portuguese) != std::string::npos || lowered.find(n.english) != std::string::npos) return n.day;
  return std::nullopt;
}

}  // namespace domain::time
