#include "domain/ical.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <limits>
#include <unordered_set>

#include "domain/text.hpp"

namespace domain::ical {

namespace {

using std::chrono::sys_seconds;

// ---- Small text helpers ----

// A byte that is a whole ASCII character and no white space.
bool plain_ascii(char c) { return c > ' ' && c < 0x7F; }

// domain::text::trim, quicker when the text begins and ends with plain ASCII (most lines do).
std::string_view trim(std::string_view s) {
  if (!s.empty() && plain_ascii(s.front()) && plain_ascii(s.back())) return s;
  return domain::text::trim(s);
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void upper_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = ascii_upper(s[i]);
}

std::string upper(std::string_view s) {
  std::string out;
  upper_into(s, out);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// Keeps the first `n` characters (code points) of `s`.
void cap(std::string& s, std::size_t n) {
  if (s.size() > n) s = text::first_chars(s, n);
}

// The first `n` characters of `s`, copying no more than them.
std::string capped(std::string_view s, std::size_t n) { return text::first_chars(s, n); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as an unsigned value; nothing when empty, not all digits, or too big.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An optional "+" or "-" and ASCII digits, within [lo, hi].
std::optional<std::int64_t> read_signed(std::string_view s, std::int64_t lo, std::int64_t hi) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto v = read_unsigned(s);
  if (!v) return std::nullopt;
  // Magnitudes up to 2^63 cover every signed 64-bit value.
  if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  std::int64_t r;
  if (negative) {
    r = *v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
            ? std::numeric_limits<std::int64_t>::min()
            : -static_cast<std::int64_t>(*v);
  } else {
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    r = static_cast<std::int64_t>(*v);
  }
  if (r < lo || r > hi) return std::nullopt;
  return r;
}

std::int64_t unix_seconds(sys_seconds t) { return t.time_since_epoch().count(); }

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

// Makes room in `list` for `more` elements, growing it by half at least (by two at first, up to
// `most` elements). The new room is taken from the budget's memory while the old one still holds
// the elements, and the old one given back once they have moved; false when the budget cannot pay.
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

// The work of one parse beyond its bytes and lines, and the memory it keeps, when it has a budget
// to take them from: once the budget cannot give what is asked, the parse stops.
struct ParseWork {
  WorkBudget* budget = nullptr;
  bool out_of_work = false;

  bool take(std::int64_t n) {
    if (!budget || budget->take(n)) return true;
    out_of_work = true;
    return false;
  }
  bool keep(std::size_t bytes) {
    if (!budget || budget->take_kept(bytes)) return true;
    out_of_work = true;
    return false;
  }
  // Keeps the heap of a text just set.
  bool keep_text(const std::string& text) { return keep(kept_text(text.capacity())); }
  // domain::ical::room_for on the parse's budget.
  template <class T>
  bool room_for(std::vector<T>& list, std::size_t more = 1,
                std::size_t most = std::numeric_limits<std::size_t>::max()) {
    if (!budget) {
      if (list.capacity() - list.size() < more) list.reserve(std::max(list.size() + more, list.capacity() * 3 / 2));
      return true;
    }
    if (ical::room_for(list, *budget, more, most)) return true;
    out_of_work = true;
    return false;
  }
};

// TZID texts already resolved during one parse; feeds repeat the same few names, and a text of
// many distinct names resolves each once. Resolving a name costs far more than reading its bytes
// (it is looked up among the zone names up to three times, as a whole and by its last segments):
// each text met for the first time takes `zone_work` from the parse's work, and once that cannot
// be given, no more names are resolved.
class ZoneCache {
 public:
  explicit ZoneCache(ParseWork& work) : work_(work) {}

  std::optional<cctz::time_zone> get(std::string_view tzid) {
    // No zone has a name this long: it is neither looked up nor kept.
    if (tzid.size() > max_tzid_bytes) return std::nullopt;
    if (auto it = entries_.find(tzid); it != entries_.end()) return it->second;
    if (!work_.take(zone_work)) return std::nullopt;
    auto zone = time_zone(tzid);
    entries_.emplace(std::string(tzid), zone);
    return zone;
  }

 private:
  ParseWork& work_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::optional<cctz::time_zone>, Hash, std::equal_to<>> entries_;
};

// ---- Date and date-time values ----

bool two_digits(std::string_view s, std::size_t at, int& out) {
  if (!is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// "YYYYMMDD", exactly.
std::optional<cctz::civil_day> read_date(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  int y1, y2, m, d;
  if (!two_digits(s, 0, y1) || !two_digits(s, 2, y2) || !two_digits(s, 4, m) || !two_digits(s, 6, d))
    return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  cctz::civil_day day(y1 * 100 + y2, m, d);
  if (day.month() != m || day.day() != d) return std::nullopt;  // 31 April and the like
  return day;
}

// "YYYYMMDDTHHMMSS", exactly.
std::optional<cctz::civil_second> read_date_time(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  auto day = read_date(s.substr(0, 8));
  if (!day) return std::nullopt;
  int h, mi, se;
  if (!two_digits(s, 9, h) || !two_digits(s, 11, mi) || !two_digits(s, 13, se)) return std::nullopt;
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  return cctz::civil_second(day->year(), day->month(), day->day(), h, mi, se);
}

// How a TZID parameter is resolved: through a parse's cache, or to a zone already known.
struct TzidSource {
  const std::string* tzid = nullptr;
  ZoneCache* cache = nullptr;
  const cctz::time_zone* known = nullptr;

  std::optional<cctz::time_zone> resolve() const {
    if (known) return *known;
    if (!tzid) return std::nullopt;
    return cache ? cache->get(*tzid) : time_zone(*tzid);
  }
};

std::optional<IcsTime> read_time(std::string_view raw, const std::string* value_param, const TzidSource& tz) {
  std::string_view v = trim(raw);
  if ((value_param && iequals(*value_param, "DATE")) || v.size() == 8) {
    auto day = read_date(v);
    if (!day) return std::nullopt;
    return IcsTime::date(*day);
  }
  if (v.empty()) return std::nullopt;
  if (v.back() == 'Z' || v.back() == 'z') {
    auto at = read_date_time(v.substr(0, v.size() - 1));
    if (!at) return std::nullopt;
    return IcsTime::utc(*at);
  }
  auto at = read_date_time(v);
  if (!at) return std::nullopt;
  if (auto zone = tz.resolve()) return IcsTime::zoned(*at, *zone);
  return IcsTime::floating(*at);
}

// ---- Content lines ----

// A content line while parsing: the value stays a view into the unfolded line.
struct LineView {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t param_count = 0;
  std::string_view value;
  // Where a parameter's value is put together when its quotes split it.
  std::string value_scratch;

  const std::string* param(std::string_view upper_name) const {
    for (std::size_t i = 0; i < param_count; ++i)
      if (params[i].first == upper_name) return &params[i].second;
    return nullptr;
  }
};

// The places of one character outside double quotes in a text, in order (each double quote
// toggles whether the text is quoted). The next quote and the next such character are each looked
// for once, however the two alternate, so that a walk over a text costs its length.
class OutsideQuotes {
 public:
  OutsideQuotes(std::string_view text, char sought)
      : text_(text), sought_(sought), quote_(text.find('"')), found_(text.find(sought)) {}

  // The next place, or npos.
  std::size_t next() {
    while (found_ != std::string_view::npos) {
      if (quote_ < found_) {
        // A quoted run comes first: what it holds is passed over.
        const std::size_t close = text_.find('"', quote_ + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        quote_ = text_.find('"', close + 1);
        if (found_ < close) found_ = text_.find(sought_, close + 1);
        continue;
      }
      const std::size_t at = found_;
      found_ = text_.find(sought_, at + 1);
      return at;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view text_;
  char sought_;
  std::size_t quote_;
  std::size_t found_;
};

// The end of the name part: the first ":" outside double quotes, or npos.
std::size_t name_part_end(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.substr(0, colon).find('"') == std::string_view::npos) return colon;
  return OutsideQuotes(line, ':').next();
}

// The text with its double quotes dropped: itself when it has none, else a copy in `scratch`.
std::string_view unquoted(std::string_view text, std::string& scratch) {
  std::size_t quote = text.find('"');
  if (quote == std::string_view::npos) return text;
  scratch.clear();
  while (quote != std::string_view::npos) {
    scratch.append(text.substr(0, quote));
    text.remove_prefix(quote + 1);
    quote = text.find('"');
  }
  scratch.append(text);
  return scratch;
}

// A parameter's value as written, its double quotes dropped and trimmed. The usual form, one
// quoted run, is read in place: a long value is never copied to be read.
std::string_view param_value(std::string_view written, std::string& scratch) {
  std::string_view v = trim(written);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"' &&
      v.substr(1, v.size() - 2).find('"') == std::string_view::npos)
    return trim(v.substr(1, v.size() - 2));
  return trim(unquoted(v, scratch));
}

// Calls `segment` with each piece of the name part split at ";" outside double quotes, as written
// (its quotes still in it: whoever reads it drops them); stops early when `segment` returns false.
template <class F>
void split_name_part(std::string_view part, F&& segment) {
  OutsideQuotes semicolons(part, ';');
  for (std::size_t begin = 0;;) {
    const std::size_t end = semicolons.next();
    if (!segment(part.substr(begin, end == std::string_view::npos ? end : end - begin)) ||
        end == std::string_view::npos)
      return;
    begin = end + 1;
  }
}

// The parameters the parser reads; the others are dropped as they are met, so that a line of
// many parameters costs no more than its length.
bool read_param(std::string_view name) {
  return iequals(name, "VALUE") || iequals(name, "TZID") || iequals(name, "CN") || iequals(name, "CUTYPE");
}

// Longest VALUE or CUTYPE value kept: longer ones equal none of the values they are compared with.
constexpr std::size_t kMaxWordParam = 16;
// Characters of a CN kept: the name an attendee gets.
constexpr std::size_t kNameChars = 120;

// Keeps what the parser reads of a parameter's trimmed value, and no more, so that a long value
// is never copied whole: a CN's first characters; a VALUE or CUTYPE, or a TZID, up to one byte
// past the longest that can matter (so that a longer one still compares as longer).
void kept_param(std::string_view upper_name, std::string_view value, std::string& out) {
  if (upper_name == "CN") out = text::first_chars(value, kNameChars);
  else if (upper_name == "TZID") out.assign(value.substr(0, max_tzid_bytes + 1));
  else out.assign(value.substr(0, kMaxWordParam + 1));
}

// Reads the property name of a line into `out.name` and the value into `out.value`; the
// parameters the parser reads are read only when `with_params` says the name needs them. False
// for a line without a colon.
template <class Wants>
bool read_line(std::string_view line, LineView& out, std::string& scratch, Wants&& with_params) {
  std::size_t colon = name_part_end(line);
  if (colon == std::string_view::npos) return false;
  std::string_view part = line.substr(0, colon);
  out.value = line.substr(colon + 1);
  out.param_count = 0;
  bool first = true;
  bool wanted = false;
  split_name_part(part, [&](std::string_view seg) {
    if (first) {
      first = false;
      upper_into(trim(unquoted(seg, scratch)), out.name);
      wanted = with_params(out.name);
      return wanted;
    }
    // Dropping the quotes moves no "=": the first one of the piece as written is the first.
    std::size_t eq = seg.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view key = trim(unquoted(seg.substr(0, eq), scratch));
    if (!read_param(key)) return true;
    std::string_view val = param_value(seg.substr(eq + 1), out.value_scratch);
    for (std::size_t i = 0; i < out.param_count; ++i) {
      auto& p = out.params[i];
      if (p.first.size() == key.size() && iequals(p.first, key)) {
        kept_param(p.first, val, p.second);
        return true;
      }
    }
    if (out.param_count == out.params.size()) out.params.emplace_back();
    auto& p = out.params[out.param_count++];
    upper_into(key, p.first);
    kept_param(p.first, val, p.second);
    return true;
  });
  return true;
}

// ---- Event properties ----

// Longest STATUS kept.
constexpr std::size_t kMaxStatus = 64;

enum class Prop {
  None,
  Uid,
  Summary,
  Location,
  Description,
  Url,
  Status,
  DtStart,
  DtEnd,
  RecurrenceId,
  Duration,
  RRule,
  RDate,
  ExDate,
  Attendee,
  Conference,
};

Prop prop_of(std::string_view name) {
  // Compared in turn: names of different lengths differ at their first look.
  static constexpr std::pair<std::string_view, Prop> props[] = {
      {"UID", Prop::Uid},
      {"SUMMARY", Prop::Summary},
      {"DTSTART", Prop::DtStart},
      {"DTEND", Prop::DtEnd},
      {"LOCATION", Prop::Location},
      {"DESCRIPTION", Prop::Description},
      {"URL", Prop::Url},
      {"STATUS", Prop::Status},
      {"RECURRENCE-ID", Prop::RecurrenceId},
      {"DURATION", Prop::Duration},
      {"RRULE", Prop::RRule},
      {"RDATE", Prop::RDate},
      {"EXDATE", Prop::ExDate},
      {"ATTENDEE", Prop::Attendee},
      {"CONFERENCE", Prop::Conference},
      {"X-GOOGLE-CONFERENCE", Prop::Conference},
      {"X-MICROSOFT-SKYPETEAMSMEETINGURL", Prop::Conference},
      {"X-MICROSOFT-ONLINEMEETINGCONFLINK", Prop::Conference},
  };
  for (const auto& [known, prop] : props)
    if (known == name) return prop;
  return Prop::None;
}

// Unescapes `value` into `out`; with `max_chars`, stops once `out` has begun one character more
// than that, so that its first `max_chars` characters are those of the whole and no more of a long
// value is copied.
void unescape_into(std::string_view value, std::string& out,
                   std::size_t max_chars = std::numeric_limits<std::size_t>::max()) {
  out.clear();
  // Room for the characters kept, which take four bytes at most.
  out.reserve(max_chars < value.size() / 4 ? 4 * max_chars + 4 : value.size());
  auto begins = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  // Characters begun in `out` (bytes that are no continuation byte), counted once it may pass
  // `max_chars`: until then it holds no more bytes than that.
  std::optional<std::size_t> begun;
  // Appends `piece`, or its start up to the character past `max_chars`; false when that was met.
  auto add = [&](std::string_view piece) {
    if (!begun) {
      if (out.size() + piece.size() <= max_chars) {
        out.append(piece);
        return true;
      }
      begun = static_cast<std::size_t>(std::count_if(out.begin(), out.end(), begins));
    }
    for (std::size_t i = 0; i < piece.size(); ++i)
      if (begins(piece[i]) && ++*begun > max_chars) {
        out.append(piece.substr(0, i + 1));
        return false;
      }
    out.append(piece);
    return true;
  };
  while (true) {
    std::size_t slash = value.find('\\');
    if (!add(value.substr(0, slash))) return;
    if (slash == std::string_view::npos || slash + 1 == value.size()) return;  // a final lone backslash is dropped
    char next = value[slash + 1];
    if (!add(std::string_view(next == 'n' || next == 'N' ? "\n" : &value[slash + 1], 1))) return;
    value.remove_prefix(slash + 2);
  }
}

// Reads an ATTENDEE into `event`, its memory kept on the parse's budget.
void read_attendee(const LineView& line, ParseWork& work, VEvent& event) {
  if (event.attendees.size() >= max_attendees) return;
  if (const auto* cutype = line.param("CUTYPE"); cutype && (iequals(*cutype, "room") || iequals(*cutype, "resource")))
    return;
  if (!work.room_for(event.attendees, 1, max_attendees)) return;
  EventAttendee a;
  std::string_view v = trim(line.value);
  if (v.starts_with("mailto:") || v.starts_with("MAILTO:")) {
    std::string_view rest = trim(v.substr(7));
    if (rest.find('@') != std::string_view::npos) a.email = std::string(rest);
  }
  // The CN kept is already trimmed and cut to its first characters (kept_param).
  if (const auto* cn = line.param("CN"); cn && !cn->empty()) a.name = *cn;
  else if (a.email) a.name = capped(*a.email, kNameChars);
  if ((a.name && !work.keep_text(*a.name)) || (a.email && !work.keep_text(*a.email))) return;
  event.attendees.push_back(std::move(a));
}

// Reads an RDATE or EXDATE list into `out`, each of its items taking `listed_date_work` from the
// parse's work: what keeping its value, placing it in time, ordering it among the others and
// looking it up cost later, wherever it stands (a master expanded or not, an override).
void read_times(const LineView& line, ZoneCache& zones, ParseWork& work, std::vector<IcsTime>& out) {
  const std::string* value_param = line.param("VALUE");
  // The line's TZID names one zone for all its values: it is resolved once, so that a long name
  // costs its length once rather than once a value.
  const std::string* tzid = line.param("TZID");
  const std::optional<cctz::time_zone> zone = tzid ? zones.get(*tzid) : std::nullopt;
  const TzidSource tz{nullptr, nullptr, zone ? &*zone : nullptr};
  std::string_view rest = line.value;
  // Every item that is not empty is paid for before any is read, so that a list the budget cannot
  // pay for is refused before its values take any memory.
  std::size_t items = 0;
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t comma = std::min(rest.find(',', at), rest.size());
    items += comma > at;
    at = comma + 1;
  }
  if (!work.take(static_cast<std::int64_t>(items) * listed_date_work)) return;
  // The list grows once for the line's values, by half at least, and keeps that room.
  if (!work.room_for(out, items)) return;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (comma != 0)  // an empty item is no value
      if (auto t = read_time(rest.substr(0, comma), value_param, tz)) out.push_back(*t);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

void apply(Prop prop, const LineView& line, ZoneCache& zones, ParseWork& work, VEvent& event) {
  auto one_time = [&] {
    return read_time(line.value, line.param("VALUE"), TzidSource{line.param("TZID"), &zones, nullptr});
  };
  // The texts an event keeps are kept on the parse's budget as they are set.
  switch (prop) {
    case Prop::None: break;
    case Prop::Uid:
      event.uid = capped(trim(line.value), 400);
      work.keep_text(event.uid);
      break;
    case Prop::Summary:
      unescape_into(line.value, event.summary, 500);
      cap(event.summary, 500);
      work.keep_text(event.summary);
      break;
    case Prop::Location:
      unescape_into(line.value, event.location, 1000);
      cap(event.location, 1000);
      work.keep_text(event.location);
      break;
    case Prop::Description:
      unescape_into(line.value, event.description, 8000);
      cap(event.description, 8000);
      work.keep_text(event.description);
      break;
    case Prop::Url:
      event.url = capped(trim(line.value), 4096);
      work.keep_text(event.url);
      break;
    case Prop::Status:
      // Only "CANCELLED" means anything: a status longer than any is kept cut.
      event.status = upper(trim(line.value).substr(0, kMaxStatus));
      work.keep_text(event.status);
      break;
    case Prop::DtStart: event.start = one_time(); break;
    case Prop::DtEnd: event.end = one_time(); break;
    case Prop::RecurrenceId: event.recurrence_id = one_time(); break;
    case Prop::Duration: event.duration = duration(line.value); break;
    case Prop::RRule:
      event.rrule = std::string(trim(line.value));
      work.keep_text(*event.rrule);
      break;
    case Prop::RDate: read_times(line, zones, work, event.rdates); break;
    case Prop::ExDate: read_times(line, zones, work, event.exdates); break;
    case Prop::Attendee: read_attendee(line, work, event); break;
    case Prop::Conference:
      if (event.conference.empty()) {
        event.conference = capped(trim(line.value), 4096);
        work.keep_text(event.conference);
      }
      break;
  }
}

// Reads unfolded content lines into events.
class Parser {
 public:
  // `expected` is a guess of the number of events, to size the list once; `budget`, when given,
  // pays for the TZIDs resolved (ZoneCache) and the dates listed (read_times).
  Parser(std::size_t expected, WorkBudget* budget) : work_{budget}, zones_(work_) {
    const std::size_t room = std::min(expected, max_events);
    if (work_.keep(room * sizeof(VEvent))) events_.reserve(room);
  }

  // True once the budget could not pay for a TZID or a date: the events are then incomplete.
  bool out_of_work() const { return work_.out_of_work; }

  void line(std::string_view text) {
    bool in_event = open_;
    Prop prop = Prop::None;
    bool ok = read_line(text, line_, scratch_, [&](const std::string& name) {
      if (!in_event || depth_ != 0) return false;
      prop = prop_of(name);
      return prop == Prop::Attendee || prop == Prop::DtStart || prop == Prop::DtEnd || prop == Prop::RecurrenceId ||
             prop == Prop::RDate || prop == Prop::ExDate;
    });
    if (!ok) return;
    const std::string& name = line_.name;
    if (name == "BEGIN") {
      if (!in_event) {
        if (iequals(trim(line_.value), "VEVENT")) {
          // The event is built in place at the end of the list and removed again when it is
          // never closed or beyond the cap.
          open_ = true;
          discard_ = events_.size() >= max_events || !work_.room_for(events_, 1, max_events);
          if (!discard_) events_.emplace_back();
        }
      } else {
        ++depth_;
      }
      return;
    }
    if (name == "END") {
      if (depth_ == 0 && iequals(trim(line_.value), "VEVENT")) {
        open_ = false;
      } else if (in_event && depth_ > 0) {
        --depth_;
      }
      return;
    }
    if (in_event && depth_ == 0 && !discard_) apply(prop, line_, zones_, work_, events_.back());
  }

  std::vector<VEvent> finish() {
    if (open_ && !discard_) events_.pop_back();  // left open at the end of the text
    return std::move(events_);
  }

 private:
  std::vector<VEvent> events_;
  bool open_ = false;
  bool discard_ = false;
  int depth_ = 0;
  LineView line_;
  std::string scratch_;
  ParseWork work_;
  ZoneCache zones_;
};

// A cheap upper guess of the number of events in a text.
std::size_t count_events(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("BEGIN:VEVENT"); at != std::string_view::npos;
       at = text.find("BEGIN:VEVENT", at + 12))
    ++n;
  return n;
}

}  // namespace

// ---- Public text layer ----

const std::string* ContentLine::param(std::string_view upper_name) const {
  for (const auto& [k, v] : params)
    if (k == upper_name) return &v;
  return nullptr;
}

namespace {

// The events of the text, as parse reads them; nothing when `budget` (if given) could not pay for
// the TZIDs and dates met, in which case the reading stops at the first it could not pay for.
std::optional<std::vector<VEvent>> parse_within(std::string_view text, WorkBudget* budget) {
  Parser parser(count_events(text), budget);
  std::string joined;  // the current line when it was folded
  std::string_view current;
  bool have = false;
  bool folded = false;
  auto flush = [&] {
    if (have) parser.line(folded ? std::string_view(joined) : current);
  };
  while (!text.empty() && !parser.out_of_work()) {
    std::size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.empty()) continue;
    if ((piece[0] == ' ' || piece[0] == '\t') && have) {
      if (!folded) {
        joined.assign(current);
        folded = true;
      }
      joined.append(piece.substr(1));
      continue;
    }
    flush();
    current = piece;
    have = true;
    folded = false;
  }
  flush();
  if (parser.out_of_work()) return std::nullopt;
  return parser.finish();
}

}  // namespace

std::vector<VEvent> parse(std::string_view text) { return *parse_within(text, nullptr); }

std::string unescape(std::string_view value) {
  std::string out;
  unescape_into(value, out);
  return out;
}

std::optional<std::chrono::milliseconds> duration(std::string_view value) {
  std::string_view s = trim(value);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] != 'P') return std::nullopt;
  s.remove_prefix(1);
  constexpr std::int64_t max_ms = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;  // milliseconds, never negative until the sign is applied
  bool time_part = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == 'T') {
      time_part = true;
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start || i == s.size()) return std::nullopt;
    auto n = read_signed(s.substr(start, i - start), 0, std::numeric_limits<std::int64_t>::max());
    if (!n) return std::nullopt;
    std::int64_t unit;
    switch (s[i]) {
      case 'W': unit = 604800; break;
      case 'D': unit = 86400; break;
      case 'H': unit = 3600; break;
      case 'M': unit = 60; break;
      case 'S': unit = 1; break;
      default: return std::nullopt;
    }
    bool date_designator = s[i] == 'W' || s[i] == 'D';
    if (date_designator == time_part) return std::nullopt;
    ++i;
    if (*n > max_ms / (unit * 1000)) return std::nullopt;
    std::int64_t item = *n * unit * 1000;
    if (item > max_ms - total) return std::nullopt;
    total += item;
  }
  return std::chrono::milliseconds(negative ? -total : total);
}

std::optional<IcsTime> date_time_value(const ContentLine& line) {
  return read_time(line.value, line.param("VALUE"), TzidSource{line.param("TZID"), nullptr, nullptr});
}

std::optional<cctz::time_zone> time_zone(std::string_view tzid) {
  if (tzid.size() > max_tzid_bytes) return std::nullopt;
  std::string_view name = trim(tzid);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  if (auto zone = iana_zone(name)) return zone;
  for (const auto& [windows, iana] : windows_zone_table)
    if (iequals(name, windows)) return iana_zone(iana);
  // Prefix segments ("/mozilla.org/20050126_1/America/New_York"): the suffix of the last three
  // segments, then of the last two; the last segment alone is never tried. No zone name has more
  // segments, so a name of many costs no more than one of four.
  const std::size_t last = name.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t second = name.rfind('/', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (second > 0) {
    if (const std::size_t third = name.rfind('/', second - 1); third != std::string_view::npos)
      if (auto zone = iana_zone(name.substr(third + 1))) return zone;
  }
  return iana_zone(name.substr(second + 1));
}

std::chrono::sys_seconds to_utc(const cctz::time_zone& zone, const cctz::civil_second& local) {
  auto pick = [](const cctz::time_zone::civil_lookup& l) { return std::min(l.pre, l.post); };
  auto first = zone.lookup(local);
  if (first.kind != cctz::time_zone::civil_lookup::SKIPPED) return pick(first);
  auto later = zone.lookup(local + 3600);
  if (later.kind != cctz::time_zone::civil_lookup::SKIPPED) return pick(later);
  return cctz::convert(local, cctz::utc_time_zone());
}

// ---- Recurrence expansion ----

std::chrono::sys_seconds instant_of(const IcsTime& t, const cctz::time_zone& default_zone) {
  switch (t.form) {
    case IcsTime::Form::Utc:
      // The seconds since the epoch, counted without a zone lookup: as cctz::convert in UTC.
      return std::chrono::sys_seconds(std::chrono::seconds(t.value - cctz::civil_second(1970, 1, 1, 0, 0, 0)));
    case IcsTime::Form::Zoned: return to_utc(t.zone, t.value);
    case IcsTime::Form::Date:
    case IcsTime::Form::Floating: break;
  }
  return to_utc(default_zone, t.value);
}

std::size_t Overrides::Hash::operator()(std::string_view uid) const { return std::hash<std::string_view>{}(uid); }

void Overrides::put(std::string uid, std::int64_t unix_seconds, VEvent event) {
  auto& slots = index_[std::move(uid)];
  auto [it, inserted] = slots.try_emplace(unix_seconds, events_.size());
  if (inserted) {
    events_.push_back(std::move(event));
    taken_.push_back(false);
  } else {
    events_[it->second] = std::move(event);
  }
}

std::optional<VEvent> Overrides::take(std::string_view uid, std::int64_t unix_seconds) {
  return series(uid).take(unix_seconds);
}

Overrides::Series Overrides::series(std::string_view uid) {
  Series out;
  if (auto it = index_.find(uid); it != index_.end()) {
    out.overrides_ = this;
    out.slots_ = &it->second;
  }
  return out;
}

bool Overrides::Series::contains(std::int64_t unix_seconds) const { return slots_ && slots_->contains(unix_seconds); }

std::optional<VEvent> Overrides::Series::take(std::int64_t unix_seconds) {
  if (!slots_) return std::nullopt;
  auto it = slots_->find(unix_seconds);
  if (it == slots_->end()) return std::nullopt;
  const std::size_t at = it->second;
  slots_->erase(it);
  overrides_->taken_[at] = true;
  return std::move(overrides_->events_[at]);
}

std::vector<VEvent> Overrides::take_rest() {
  // The events not taken move down over the taken ones, in place: the list is handed over whole.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (taken_[i]) continue;
    if (kept != i) events_[kept] = std::move(events_[i]);
    ++kept;
  }
  events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(kept), events_.end());
  std::vector<VEvent> rest = std::move(events_);
  events_.clear();
  taken_.clear();
  index_.clear();
  return rest;
}

std::optional<VEvent> take_override(Overrides& overrides, std::string_view uid, std::int64_t unix_seconds) {
  return overrides.take(uid, unix_seconds);
}

namespace {

using domain::time::Instant;

// The window in whole seconds: s < to exactly when s < to_ceil; s > from exactly when
// s > from_floor; s == from only when `from` is a whole second.
struct Window {
  std::int64_t from_floor;
  std::int64_t to_ceil;
  bool from_whole;

  explicit Window(const Context& c)
      : from_floor(unix_seconds(std::chrono::floor<std::chrono::seconds>(c.from))),
        to_ceil(unix_seconds(std::chrono::ceil<std::chrono::seconds>(c.to))),
        from_whole(std::chrono::floor<std::chrono::seconds>(c.from) == c.from) {}
};

// Whether whole seconds since the epoch fit an `Instant`.
bool fits_instant(std::int64_t s) {
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Instant::duration::max()).count();
  return s > -limit && s < limit;
}

Instant to_instant(std::int64_t s) { return Instant(std::chrono::seconds(s)); }

std::int64_t seconds_of(std::chrono::milliseconds d) { return d.count() / 1000; }

// The length in seconds of an occurrence of `event` that starts at `start` (negative when the event
// ends before it starts).
std::int64_t length_of(const VEvent& event, const Context& context, const IcsTime& start) {
  if (event.end) {
    if (event.start)
      return unix_seconds(instant_of(*event.end, context.zone)) - unix_seconds(instant_of(*event.start, context.zone));
    return start.is_date() ? 86400 : 0;
  }
  if (event.duration) return seconds_of(*event.duration);
  return start.is_date() ? 86400 : 0;
}

// The occurrence of `event` at the given start, whose instant and length are already known.
std::optional<Occurrence> occurrence_at(const VEvent& event, const Context& context, const Window& window,
                                        const IcsTime& start, std::int64_t start_s, std::int64_t length,
                                        const std::optional<IcsTime>& instance) {
  if (event.status == "CANCELLED") return std::nullopt;
  std::int64_t end_s = length > 0 ? start_s + length : start_s;
  bool inside = start_s < window.to_ceil &&
                (end_s > window.from_floor || (end_s == start_s && window.from_whole && start_s == window.from_floor));
  if (!inside || !fits_instant(start_s) || !fits_instant(end_s)) return std::nullopt;

  Occurrence o;
  o.id = event.uid.empty() ? fmt::format("{}-{}", event.summary, start_s) : event.uid;
  if (instance) {
    auto at = cctz::convert(instant_of(*instance, context.zone), cctz::utc_time_zone());
    o.id += fmt::format("@{:04}{:02}{:02}T{:02}{:02}{:02}Z", at.year(), at.month(), at.day(), at.hour(), at.minute(),
                        at.second());
  }
  cap(o.id, 500);
  o.title = trim(event.summary).empty() ? std::string("Sem título") : event.summary;
  o.description = event.description;
  o.location = event.location;
  o.link = event.conference.empty() ? event.url : event.conference;
  o.attendees = event.attendees;
  switch (start.form) {
    case IcsTime::Form::Zoned: o.time_zone = start.zone.name(); break;
    case IcsTime::Form::Utc: break;
    case IcsTime::Form::Date:
    case IcsTime::Form::Floating: o.time_zone = context.zone.name(); break;
  }
  o.start = to_instant(start_s);
  o.end = to_instant(end_s);
  o.all_day = start.is_date();
  return o;
}

// ---- Rules ----

enum class Freq { Daily, Weekly, Monthly, Yearly };

// The BYDAY entries of a rule, repeated entries collapsed: for each weekday (Monday 0 .. Sunday
// 6), whether it is listed without an ordinal, and the ordinals it is listed with, counted from
// the start of the month or from its end (1 to 53 each).
struct Weekdays {
  std::array<bool, 7> every{};
  std::array<std::bitset<54>, 7> from_start{};
  std::array<std::bitset<54>, 7> from_end{};
  std::uint8_t listed = 0;  // bit w: weekday w is listed, with an ordinal or without

  bool empty() const { return listed == 0; }
  bool has(int day) const { return (listed >> day) & 1; }
  void add(int ordinal, int day) {
    listed = static_cast<std::uint8_t>(listed | (1 << day));
    if (ordinal == 0) every[day] = true;
    else if (ordinal > 0) from_start[day].set(static_cast<std::size_t>(ordinal));
    else from_end[day].set(static_cast<std::size_t>(-ordinal));
  }
};

// A list of signed values 1..N and -N..-1 (month days, set positions), repeated values collapsed.
template <std::size_t N>
struct SignedSet {
  std::bitset<N + 1> from_start;
  std::bitset<N + 1> from_end;
  bool any = false;

  void add(int v) {
    any = true;
    if (v > 0) from_start.set(static_cast<std::size_t>(v));
    else from_end.set(static_cast<std::size_t>(-v));
  }
  // Whether the value picks position `i` (1-based) of `n`.
  bool picks(std::size_t i, std::size_t n) const {
    return (i <= N && from_start[i]) || (n + 1 - i <= N && from_end[n + 1 - i]);
  }
};

struct Rule {
  Freq freq = Freq::Daily;
  std::optional<std::uint64_t> count;
  std::optional<IcsTime> until;
  std::int64_t interval = 1;
  Weekdays weekdays;
  std::uint16_t months = 0;  // bit m: month m (1..12) is listed
  SignedSet<31> month_days;
  SignedSet<366> set_positions;

  bool has_month(int m) const { return (months >> m) & 1; }
  int month_count() const { return std::popcount(months); }
};

// Calls `item` with each comma-separated piece, trimmed; false as soon as `item` says so.
template <class F>
bool each_item(std::string_view list, F&& item) {
  while (true) {
    std::size_t comma = list.find(',');
    if (!item(trim(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// The weekday of a two-letter code in any ASCII case (Monday 0), or nothing.
std::optional<int> weekday_code(std::string_view two) {
  static constexpr std::string_view codes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (int i = 0; i < 7; ++i)
    if (iequals(two, codes[i])) return i;
  return std::nullopt;
}

// The rule of an RRULE text for an event starting at `start`, or nothing when invalid. Repeated
// values of a list part count once: the lists are sets.
std::optional<Rule> read_rule(std::string_view text, const IcsTime& start) {
  Rule rule;
  std::optional<std::string_view> freq;
  std::string_view rest = trim(text);
  bool more = true;
  while (more) {
    std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    more = semi != std::string_view::npos;
    if (more) rest.remove_prefix(semi + 1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    if (iequals(key, "FREQ")) {
      freq = value;
    } else if (iequals(key, "COUNT")) {
      std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
      auto n = read_unsigned(digits);
      if (!n || *n == 0) return std::nullopt;
      rule.count = *n;
    } else if (iequals(key, "UNTIL")) {
      const cctz::time_zone* zone = start.form == IcsTime::Form::Zoned ? &start.zone : nullptr;
      rule.until = read_time(value, nullptr, TzidSource{nullptr, nullptr, zone});
    } else if (iequals(key, "INTERVAL")) {
      auto n = read_signed(value, 1, 1000);
      if (!n) return std::nullopt;
      rule.interval = *n;
    } else if (iequals(key, "BYDAY")) {
      bool ok = each_item(value, [&](std::string_view item) {
        // Two characters at least, the last two a weekday code; an item shorter than that in
        // characters is also shorter in bytes or has no code.
        if (item.size() < 2) return false;
        auto day = weekday_code(item.substr(item.size() - 2));
        if (!day) return false;
        std::string_view prefix = item.substr(0, item.size() - 2);
        int ordinal = 0;
        if (!prefix.empty()) {
          auto n = read_signed(prefix, -53, 53);
          if (!n || *n == 0) return false;
          ordinal = static_cast<int>(*n);
        }
        rule.weekdays.add(ordinal, *day);
        return true;
      });
      if (!ok) return std::nullopt;
    } else if (iequals(key, "BYMONTH")) {
      bool ok = each_item(value, [&](std::string_view item) {
        auto n = read_unsigned(item.starts_with('+') ? item.substr(1) : item);
        if (!n || *n < 1 || *n > 12) return false;
        rule.months = static_cast<std::uint16_t>(rule.months | (1u << *n));
        return true;
      });
      if (!ok) return std::nullopt;
    } else if (iequals(key, "BYMONTHDAY")) {
      bool ok = each_item(value, [&](std::string_view item) {
        auto n = read_signed(item, -31, 31);
        if (!n || *n == 0) return false;
        rule.month_days.add(static_cast<int>(*n));
        return true;
      });
      if (!ok) return std::nullopt;
    } else if (iequals(key, "BYSETPOS")) {
      bool ok = each_item(value, [&](std::string_view item) {
        auto n = read_signed(item, -366, 366);
        if (!n || *n == 0) return false;
        rule.set_positions.add(static_cast<int>(*n));
        return true;
      });
      if (!ok) return std::nullopt;
    }
  }
  if (!freq) return std::nullopt;
  if (iequals(*freq, "DAILY")) rule.freq = Freq::Daily;
  else if (iequals(*freq, "WEEKLY")) rule.freq = Freq::Weekly;
  else if (iequals(*freq, "MONTHLY")) rule.freq = Freq::Monthly;
  else if (iequals(*freq, "YEARLY")) rule.freq = Freq::Yearly;
  else return std::nullopt;
  return rule;
}

// ---- Candidate dates ----

int weekday_of(cctz::civil_day d) { return static_cast<int>(cctz::get_weekday(d)); }

int month_length(cctz::civil_month m) { return (cctz::civil_day(m + 1) - 1).day(); }

// ---- Day numbers ----
//
// A period of a rule is anchored by adding days to the start's date. cctz normalises a date that
// far from a month's days in a loop over centuries, years and months (more than 150 ns for a
// step of a few thousand days), so the walk adds to a day number instead and reads its year,
// month and day in a few multiplications (C. Neri and L. Schneider, "Euclidean affine functions
// and their application to calendar algorithms", 2022), making a date only for the days it keeps.

const cctz::civil_day kEpochDay(1970, 1, 1);

// Days since 1970-01-01 (negative before it); cctz's difference costs no loop.
std::int64_t day_number(cctz::civil_day d) { return d - kEpochDay; }

// The day numbers whose dates `ymd_of` reads: years -32800 to about 2.9 million. Periods anchored
// outside them are empty.
constexpr std::int64_t kFirstDayNumber = -12'699'422;
constexpr std::int64_t kLastDayNumber = 1'000'000'000;

struct Ymd {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The date of a day number within [kFirstDayNumber, kLastDayNumber].
Ymd ymd_of(std::int64_t number) {
  // Counted from 1 March of year -32800, so that every quantity is unsigned and fits 32 bits.
  constexpr std::uint32_t kEras = 82;
  constexpr std::uint32_t kShift = 719468 + 146097 * kEras;
  const auto n = static_cast<std::uint32_t>(number + kShift);
  const std::uint32_t n1 = 4 * n + 3;
  const std::uint32_t century = n1 / 146097;
  const std::uint32_t n2 = (n1 % 146097) | 3;
  const std::uint64_t p2 = std::uint64_t{2939745} * n2;
  const auto year_of_century = static_cast<std::uint32_t>(p2 >> 32);
  // The two divisions by constants written as the multiplications a compiler makes of them
  // (exact for every 32-bit dividend), which it does not always make where it deems the code
  // cold: x / 2939745 / 4 and x / 2141.
  const auto day_of_year =  // from 1 March
      static_cast<std::uint32_t>((std::uint64_t{static_cast<std::uint32_t>(p2)} * 1531969483) >> 54);
  const std::uint32_t n3 = 2141 * day_of_year + 197913;
  const bool january_or_february = day_of_year >= 306;
  const auto month = static_cast<int>((n3 >> 16) - (january_or_february ? 12 : 0));
  const auto day = static_cast<int>(((std::uint64_t{n3 & 0xffff} * 1027101007) >> 41) + 1);
  const std::int64_t year =
      std::int64_t{100} * century + year_of_century - std::int64_t{400} * kEras + (january_or_february ? 1 : 0);
  return {year, month, day};
}

cctz::civil_day day_of(const Ymd& d) { return cctz::civil_day(d.year, d.month, d.day); }

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int weekday_of_number(std::int64_t number) { return static_cast<int>(((number + 3) % 7 + 7) % 7); }

int month_length(std::int64_t year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kLengths[month - 1];
}

// Days of one month as bits: bit d stands for day d (1..31).
using DayBits = std::uint32_t;

// The days of a month of `length` days that the month days pick (a negative n counts from the
// end: length + 1 + n).
DayBits month_day_bits(const SignedSet<31>& month_days, int length) {
  DayBits bits = 0;
  for (int d = 1; d <= length; ++d)
    if (month_days.picks(static_cast<std::size_t>(d), static_cast<std::size_t>(length))) bits |= DayBits{1} << d;
  return bits;
}

// The days of month `m` that the weekday entries pick (ordinals count within the month).
DayBits weekday_bits(const Weekdays& weekdays, cctz::civil_month m, int length) {
  const int first_weekday = weekday_of(cctz::civil_day(m));
  DayBits bits = 0;
  for (int day = 0; day < 7; ++day) {
    if (!weekdays.has(day)) continue;
    const int earliest = 1 + (day - first_weekday + 7) % 7;
    const int count = (length - earliest) / 7 + 1;  // how many of this weekday the month has
    for (int k = 1; k <= count; ++k) {
      const auto nth = static_cast<std::size_t>(k), nth_last = static_cast<std::size_t>(count - k + 1);
      if (weekdays.every[day] || weekdays.from_start[day][nth] || weekdays.from_end[day][nth_last])
        bits |= DayBits{1} << (earliest + 7 * (k - 1));
    }
  }
  return bits;
}

// Keeps the days whose weekday is listed, ordinals ignored.
DayBits only_listed_weekdays(DayBits bits, const Weekdays& weekdays, cctz::civil_month m) {
  const int first_weekday = weekday_of(cctz::civil_day(m));
  for (int d = 1; d <= 31; ++d)
    if (((bits >> d) & 1) && !weekdays.has((first_weekday + d - 1) % 7)) bits &= ~(DayBits{1} << d);
  return bits;
}

// The days of month `m` of a MONTHLY or YEARLY period: its month days, else its weekdays, else
// the start's day when the month has it (no clamping).
DayBits month_bits(const Rule& rule, cctz::civil_month m, int start_day) {
  const int length = month_length(m);
  if (rule.month_days.any) return month_day_bits(rule.month_days, length);
  if (!rule.weekdays.empty()) return weekday_bits(rule.weekdays, m, length);
  return start_day <= length ? DayBits{1} << start_day : 0;
}

// The days of some months of one period, as bits, the months ascending.
struct MonthDays {
  std::array<std::pair<cctz::civil_month, DayBits>, 12> months;
  std::size_t count = 0;

  void add(cctz::civil_month m, DayBits bits) { months[count++] = {m, bits}; }
};

// Appends the days of the months, or only those the set positions pick out of them; the dates
// are made only for the days kept.
void append_days(const MonthDays& days, const SignedSet<366>& positions, std::vector<cctz::civil_day>& out) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < days.count; ++k) n += static_cast<std::size_t>(std::popcount(days.months[k].second));
  std::size_t i = 0;
  for (std::size_t k = 0; k < days.count; ++k) {
    const auto& [m, bits] = days.months[k];
    for (DayBits b = bits; b != 0; b &= b - 1)
      if (++i, !positions.any || positions.picks(i, n))
        out.push_back(cctz::civil_day(m.year(), m.month(), std::countr_zero(b)));
  }
}

// Keeps the days the set positions pick out of the ascending `days`, still ascending.
void apply_set_positions(const SignedSet<366>& positions, std::vector<cctz::civil_day>& days) {
  if (!positions.any) return;
  const std::size_t n = days.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (positions.picks(i + 1, n)) days[kept++] = days[i];
  days.resize(kept);
}

// The start of a rule's periods: the start's date as written, its day number and its weekday.
struct Anchor {
  cctz::civil_day day;
  std::int64_t number;
  int weekday;

  explicit Anchor(const IcsTime& start)
      : day(start.day()), number(day_number(day)), weekday(weekday_of_number(number)) {}
};

// The candidate dates of period `p`, ascending and without duplicates.
void candidates(const Rule& rule, const Anchor& start, std::int64_t p, std::vector<cctz::civil_day>& out) {
  out.clear();
  const cctz::civil_day& start_day = start.day;
  const std::int64_t step = p * rule.interval;
  switch (rule.freq) {
    case Freq::Daily: {
      const std::int64_t number = start.number + step;
      if (number < kFirstDayNumber || number > kLastDayNumber) return;
      const Ymd d = ymd_of(number);
      if (rule.months != 0 && !rule.has_month(d.month)) return;
      if (rule.month_days.any && !rule.month_days.picks(static_cast<std::size_t>(d.day),
                                                        static_cast<std::size_t>(month_length(d.year, d.month))))
        return;
      if (!rule.weekdays.empty() && !rule.weekdays.has(weekday_of_number(number))) return;
      out.push_back(day_of(d));
      return;
    }
    case Freq::Weekly: {
      const std::int64_t monday = start.number - start.weekday + 7 * step;
      if (monday < kFirstDayNumber || monday + 6 > kLastDayNumber) return;
      for (int i = 0; i < 7; ++i) {
        bool listed = rule.weekdays.empty() ? i == start.weekday : rule.weekdays.has(i);
        if (!listed) continue;
        const Ymd d = ymd_of(monday + i);
        if (rule.months != 0 && !rule.has_month(d.month)) continue;
        out.push_back(day_of(d));
      }
      break;
    }
    case Freq::Monthly: {
      cctz::civil_month m = cctz::civil_month(start_day) + step;
      if (rule.months != 0 && !rule.has_month(m.month())) return;
      DayBits bits = month_bits(rule, m, start_day.day());
      if (rule.month_days.any && !rule.weekdays.empty()) bits = only_listed_weekdays(bits, rule.weekdays, m);
      MonthDays days;
      days.add(m, bits);
      append_days(days, rule.set_positions, out);
      return;
    }
    case Freq::Yearly: {
      cctz::civil_year y = cctz::civil_year(start_day) + step;
      // The listed months in ascending order keep the dates ascending.
      MonthDays days;
      for (int month = 1; month <= 12; ++month) {
        if (rule.months != 0 ? !rule.has_month(month) : month != start_day.month()) continue;
        cctz::civil_month m(y.year(), month);
        days.add(m, month_bits(rule, m, start_day.day()));
      }
      append_days(days, rule.set_positions, out);
      return;
    }
  }
  apply_set_positions(rule.set_positions, out);
}

constexpr std::int64_t max_periods = 20000;
constexpr std::size_t max_generated = 8000;

// The most work one period of the rule can do: the days its candidates() looks at (a month is
// looked at in about 32 steps, whatever the rule lists), and as many again to pick set positions.
std::int64_t period_work(const Rule& rule) {
  std::int64_t days = 1;
  switch (rule.freq) {
    case Freq::Daily: return 1;
    case Freq::Weekly: days = 8; break;
    case Freq::Monthly: days = 32; break;
    case Freq::Yearly: days = 32 * std::max(1, rule.month_count()); break;
  }
  return 1 + (rule.set_positions.any ? 2 * days : days);
}

// The work left to one event's rule and to the whole read.
struct Work {
  WorkBudget& read;
  std::int64_t event = max_event_work;

  enum class Spent { Ok, EventDone, ReadDone };
  Spent spend(std::int64_t n) {
    if (n > event) return Spent::EventDone;
    if (!read.take(n)) return Spent::ReadDone;
    event -= n;
    return Spent::Ok;
  }
};

// The number of periods that end before the window can matter, for a rule without count.
std::int64_t periods_to_skip(const Rule& rule, const VEvent& event, const Context& context, const Window& window,
                             std::int64_t start_s) {
  std::int64_t length;
  if (event.end) length = unix_seconds(instant_of(*event.end, context.zone)) - start_s;
  else if (event.duration) length = seconds_of(*event.duration);
  else length = 86400;
  // An end before the start (or a negative DURATION) must not widen the gap: such an
  // occurrence ends where it starts.
  length = std::max<std::int64_t>(length, 0);
  std::int64_t gap = (window.from_floor - length) - start_s;
  if (gap < 172800) return 0;
  std::int64_t days = gap / 86400 - 1;
  std::int64_t per = 1;
  switch (rule.freq) {
    case Freq::Daily: per = 1; break;
    case Freq::Weekly: per = 7; break;
    case Freq::Monthly: per = 31; break;
    case Freq::Yearly: per = 366; break;
  }
  return days / per / rule.interval;
}

// The work of making one occurrence of the event: copying its texts and its attendees.
std::int64_t occurrence_cost(const VEvent& event) {
  std::size_t bytes = event.uid.size() + event.summary.size() + event.description.size() + event.location.size() +
                      event.url.size() + event.conference.size();
  for (const auto& a : event.attendees) bytes += (a.name ? a.name->size() : 0) + (a.email ? a.email->size() : 0);
  return occurrence_work + static_cast<std::int64_t>(event.attendees.size()) * attendee_work +
         static_cast<std::int64_t>(bytes);
}

// The memory one occurrence of the event keeps, its meeting link aside: itself, the copies of its
// texts and its attendees, and its room in the list of occurrences (which grows by doubling).
std::size_t occurrence_memory(const VEvent& event) {
  std::size_t bytes = 2 * sizeof(Occurrence) + kept_text(event.uid.size() + 24) + kept_text(event.summary.size()) +
                      kept_text(event.description.size()) + kept_text(event.location.size()) +
                      kept_text(std::max(event.url.size(), event.conference.size())) +
                      event.attendees.size() * sizeof(EventAttendee);
  for (const auto& a : event.attendees)
    bytes += (a.name ? kept_text(a.name->size()) : 0) + (a.email ? kept_text(a.email->size()) : 0);
  return bytes;
}

// What placing an instance tells the walk over a master's instances.
enum class Next { Go, Full, OutOfWork };

// Calls `place` with each instance the rule generates after the start (which counts as the
// first) and the Unix seconds of its instant, in order, until the rule ends, its work runs out,
// or `place` says to stop: then gives what `place` said, or Go when the rule ended, or OutOfWork
// when the read's budget ran out. The instances are placed as they are made, never gathered.
template <class Place>
Next generate(const Rule& rule, const VEvent& event, const Context& context, const Window& window, Work& work,
              Place&& place) {
  const IcsTime& start = *event.start;
  const Anchor anchor(start);
  const std::int64_t start_s = unix_seconds(instant_of(start, context.zone));
  const std::int64_t first = rule.count ? 0 : periods_to_skip(rule, event, context, window, start_s);
  std::optional<std::int64_t> until_s;
  if (rule.until && !rule.until->is_date()) until_s = unix_seconds(instant_of(*rule.until, context.zone));
  const cctz::civil_second time_of_day = start.value;
  std::uint64_t instances = 1;
  std::size_t generated = 0;
  const std::int64_t cost = period_work(rule);
  std::vector<cctz::civil_day> days;
  for (std::int64_t p = first; p < first + max_periods; ++p) {
    if (auto spent = work.spend(cost); spent != Work::Spent::Ok)
      return spent == Work::Spent::ReadDone ? Next::OutOfWork : Next::Go;
    candidates(rule, anchor, p, days);
    for (cctz::civil_day d : days) {
      if (d <= anchor.day) continue;
      IcsTime t = start;
      t.value = cctz::civil_second(d.year(), d.month(), d.day(), time_of_day.hour(), time_of_day.minute(),
                                   time_of_day.second());
      std::int64_t t_s = unix_seconds(instant_of(t, context.zone));
      if (rule.until) {
        if (rule.until->is_date() ? d > rule.until->day() : t_s > *until_s) return Next::Go;
      }
      if (rule.count && instances >= *rule.count) return Next::Go;
      if (t_s >= window.to_ceil) return Next::Go;
      if (auto spent = work.spend(instance_work); spent != Work::Spent::Ok)
        return spent == Work::Spent::ReadDone ? Next::OutOfWork : Next::Go;
      if (Next next = place(t, t_s); next != Next::Go) return next;
      ++instances;
      if (++generated == max_generated) return Next::Go;
    }
  }
  return Next::Go;
}

// The memory of one entry of a hash map or set: its node and its share of the buckets.
constexpr std::size_t kHashEntry = 64;

// The instants already placed for one master, first come first kept. A rule's instances come in
// increasing order, so a set to look them up in is built only when an instant does not. Kept
// from master to master, so that its memory is taken once per read.
class Seen {
 public:
  void clear() {
    order_.clear();
    // A set is dropped whole rather than emptied: emptying it would cost its buckets again for
    // every later master.
    if (!sorted_) set_ = {};
    sorted_ = true;
  }
  // True when `s` is new.
  bool insert(std::int64_t s) {
    if (sorted_ && (order_.empty() || s > order_.back())) {
      order_.push_back(s);
      return true;
    }
    if (sorted_) {
      set_.insert(order_.begin(), order_.end());
      sorted_ = false;
    }
    return set_.insert(s).second;
  }
  bool contains(std::int64_t s) const {
    return sorted_ ? std::binary_search(order_.begin(), order_.end(), s) : set_.contains(s);
  }

 private:
  std::vector<std::int64_t> order_;
  std::unordered_set<std::int64_t> set_;
  bool sorted_ = true;
};

// Sorted, so that each instance finds its match by halving: a feed may list many thousands.
template <class T>
bool listed(const std::vector<T>& sorted, const T& v) {
  return std::binary_search(sorted.begin(), sorted.end(), v);
}

// The meeting link of one event (master or override): looked for with its first occurrence, the
// search's work taken from the read's budget, and copied into each occurrence after it.
class EventLink {
 public:
  explicit EventLink(const VEvent& event) : event_(event) {}

  // Gives the occurrence its event's link, adding the copy's bytes to `cost` and its memory to
  // `memory`; false when the budget cannot pay for the search.
  bool give(Occurrence& o, WorkBudget& budget, std::int64_t& cost, std::size_t& memory) {
    if (!searched_ && !search(budget)) return false;
    o.meeting_link = link_;
    if (link_) {
      cost += static_cast<std::int64_t>(link_->size());
      memory += kept_text(link_->size());
    }
    return true;
  }

 private:
  // Once an event: out of line, so that it leaves the expansion's loops to be compiled as one.
  [[gnu::noinline]] bool search(WorkBudget& budget) {
    const std::string_view link = event_.conference.empty() ? event_.url : event_.conference;
    auto found = meeting_link({link, event_.location, event_.description}, budget);
    if (!found) return false;
    link_ = std::move(*found);
    searched_ = true;
    return true;
  }

  const VEvent& event_;
  bool searched_ = false;
  std::optional<std::string> link_;
};

// The occurrence of a single event or a remaining override, with its meeting link, taken from the
// budget into `out`; false when the budget cannot pay for it.
bool add_one(const VEvent& event, const Context& context, const Window& window, const IcsTime& start,
             const std::optional<IcsTime>& instance, WorkBudget& budget, std::vector<Occurrence>& out) {
  auto o = occurrence_at(event, context, window, start, unix_seconds(instant_of(start, context.zone)),
                         length_of(event, context, start), instance);
  if (!o) return true;
  std::int64_t cost = occurrence_cost(event);
  std::size_t memory = occurrence_memory(event);
  EventLink link(event);
  if (!link.give(*o, budget, cost, memory) || !budget.take(cost) || !budget.take_kept(memory)) return false;
  out.push_back(std::move(*o));
  return true;
}

// A listed date (RDATE) of a master: the Unix seconds of its instant and its place in the list.
struct ListedDate {
  std::int64_t s;
  std::uint32_t at;
  auto operator<=>(const ListedDate&) const = default;
};

// The listed dates of a master to place, in the order listed: for each instant, the first date
// listed with it, unless the start or a generated instance already had it (`seen`) or an exclusion
// removes it. Only the dates that can matter are ordered: those whose occurrence can reach the
// window (`longest` bounds the length of any), and those an override replaces; the others would
// make nothing. They are ordered by instant once and walked beside the sorted exclusions, so that
// a list costs what ordering it costs, however its dates are spread; each date ordered takes
// `placed_date_work` from the budget before they are ordered (nothing when it cannot pay).
// Out of line: only masters with listed dates need it, and kept apart it leaves the expansion's
// loops to be compiled as one.
[[gnu::noinline]] std::optional<std::vector<ListedDate>> listed_dates_to_place(
    const VEvent& master, const Context& context, const Window& window, std::int64_t longest,
    const Overrides::Series& replacements, const Seen& seen, const std::vector<std::int64_t>& excluded_instants,
    const std::vector<cctz::civil_day>& excluded_days, WorkBudget& budget) {
  const std::vector<IcsTime>& dates = master.rdates;
  // Its memory, taken as it grows, is given back by expand() once the dates are placed.
  std::vector<ListedDate> order;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const std::int64_t s = unix_seconds(instant_of(dates[i], context.zone));
    if ((s < window.to_ceil && s >= window.from_floor - longest) || replacements.contains(s)) {
      if (!room_for(order, budget)) return std::nullopt;
      order.push_back({s, static_cast<std::uint32_t>(i)});
    }
  }
  if (!budget.take(static_cast<std::int64_t>(order.size()) * placed_date_work)) return std::nullopt;
  std::sort(order.begin(), order.end());
  // The dates kept move to the front, in place.
  std::size_t kept = 0;
  std::int64_t previous = 0;
  std::size_t x = 0;  // the first exclusion not before the current instant
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ListedDate date = order[k];
    if (k > 0 && date.s == previous) continue;  // a later date of an instant already judged
    previous = date.s;
    if (seen.contains(date.s)) continue;
    while (x < excluded_instants.size() && excluded_instants[x] < date.s) ++x;
    if (x < excluded_instants.size() && excluded_instants[x] == date.s) continue;
    if (!excluded_days.empty() && listed(excluded_days, dates[date.at].day())) continue;
    order[kept++] = date;
  }
  order.resize(kept);
  std::sort(order.begin(), order.end(), [](const ListedDate& a, const ListedDate& b) { return a.at < b.at; });
  return order;
}

// Expands one recurring master into `out`; stops once `out` holds `max_occurrences`. False when
// the expansion's budget ran out.
bool expand(const VEvent& master, const Context& context, const Window& window, Overrides& overrides,
            WorkBudget& budget, Seen& seen, std::vector<Occurrence>& out) {
  const IcsTime& start = *master.start;
  // The exclusions' instants and days, and the listed dates' order, are kept while the master is
  // expanded.
  struct GiveBack {
    WorkBudget& budget;
    std::size_t bytes;
    ~GiveBack() { budget.give_back(static_cast<std::int64_t>(bytes)); }
  } lists_memory{budget, master.exdates.size() * (sizeof(std::int64_t) + sizeof(cctz::civil_day))};
  if (!budget.take_kept(lists_memory.bytes)) {
    lists_memory.bytes = 0;
    return false;
  }
  // The listed dates were charged as they were read (read_times).
  std::vector<std::int64_t> excluded_instants;
  std::vector<cctz::civil_day> excluded_days;
  excluded_instants.reserve(master.exdates.size());
  for (const auto& x : master.exdates) {
    excluded_instants.push_back(unix_seconds(instant_of(x, context.zone)));
    if (x.is_date()) excluded_days.push_back(x.day());
  }
  std::sort(excluded_instants.begin(), excluded_instants.end());
  std::sort(excluded_days.begin(), excluded_days.end());
  excluded_days.erase(std::unique(excluded_days.begin(), excluded_days.end()), excluded_days.end());
  // The master's length is the same for every instance, but for the form of a start without end.
  const std::int64_t end_length = master.end ? length_of(master, context, start) : 0;
  const std::int64_t master_cost = occurrence_cost(master);
  const std::size_t master_memory = occurrence_memory(master);
  EventLink master_link(master);
  // The overrides of the master's UID, found once: each instance then looks up its instant only.
  Overrides::Series replacements = overrides.series(master.uid);
  seen.clear();
  // The occurrence of one instance that is neither a repeat nor excluded, if any.
  auto make = [&](const IcsTime& instance, std::int64_t s) {
    std::optional<Occurrence> o;
    std::int64_t cost = master_cost;
    std::size_t memory = master_memory;
    bool linked;
    if (auto replaced = replacements.take(s)) {
      const IcsTime& at = replaced->start ? *replaced->start : instance;
      o = occurrence_at(*replaced, context, window, at, unix_seconds(instant_of(at, context.zone)),
                        length_of(*replaced, context, at), instance);
      if (!o) return Next::Go;
      cost = occurrence_cost(*replaced);
      memory = occurrence_memory(*replaced);
      EventLink link(*replaced);
      linked = link.give(*o, budget, cost, memory);
    } else {
      o = occurrence_at(master, context, window, instance, s,
                        master.end ? end_length : length_of(master, context, instance), instance);
      if (!o) return Next::Go;
      linked = master_link.give(*o, budget, cost, memory);
    }
    if (!linked || !budget.take(cost) || !budget.take_kept(memory)) return Next::OutOfWork;
    out.push_back(std::move(*o));
    return out.size() < max_occurrences ? Next::Go : Next::Full;
  };
  // The occurrence of the start or a generated instance.
  auto place = [&](const IcsTime& instance, std::int64_t s) {
    if (!seen.insert(s)) return Next::Go;
    if (listed(excluded_instants, s) || listed(excluded_days, instance.day())) return Next::Go;
    return make(instance, s);
  };
  // The start, the generated instances, then the listed dates in text order.
  Next next = place(start, unix_seconds(instant_of(start, context.zone)));
  if (next == Next::Go && master.rrule) {
    if (auto rule = read_rule(*master.rrule, start)) {
      Work work{budget};
      next = generate(*rule, master, context, window, work, place);
    }
  }
  if (next != Next::Go || master.rdates.empty()) return next != Next::OutOfWork;
  // The longest any occurrence of the master can last (length_of).
  const std::int64_t longest = std::max<std::int64_t>(0, master.end        ? end_length
                                                         : master.duration ? seconds_of(*master.duration)
                                                                           : 86400);
  const std::int64_t before_order = budget.memory_left;
  const auto listed_dates = listed_dates_to_place(master, context, window, longest, replacements, seen,
                                                  excluded_instants, excluded_days, budget);
  lists_memory.bytes += static_cast<std::size_t>(before_order - budget.memory_left);
  if (!listed_dates) return false;
  for (std::size_t k = 0; next == Next::Go && k < listed_dates->size(); ++k)
    next = make(master.rdates[(*listed_dates)[k].at], (*listed_dates)[k].s);
  return next != Next::OutOfWork;
}

// The memory a list of occurrences holds: the list and each occurrence's texts and attendees.
std::size_t memory_of(const std::vector<Occurrence>& list) {
  std::size_t bytes = list.capacity() * sizeof(Occurrence);
  for (const Occurrence& o : list) {
    bytes += kept_text(o.id.capacity()) + kept_text(o.title.capacity()) + kept_text(o.description.capacity()) +
             kept_text(o.location.capacity()) + kept_text(o.link.capacity()) +
             o.attendees.capacity() * sizeof(EventAttendee);
    if (o.meeting_link) bytes += kept_text(o.meeting_link->capacity());
    if (o.time_zone) bytes += kept_text(o.time_zone->capacity());
    for (const EventAttendee& a : o.attendees)
      bytes += (a.name ? kept_text(a.name->capacity()) : 0) + (a.email ? kept_text(a.email->capacity()) : 0);
  }
  return bytes;
}

// The occurrences of the text's events, sorted and cut, into `out`; false when the budget cannot
// pay for what reading and expanding them does and keeps.
bool expand_all(std::string_view text, const Context& context, const Window& window, WorkBudget& budget,
                std::vector<Occurrence>& out) {
  // Overrides move out of the parsed list; the masters stay in it, in text order.
  auto parsed = parse_within(text, &budget);
  if (!parsed) return false;
  std::vector<VEvent> events = std::move(*parsed);
  if (!budget.take(static_cast<std::int64_t>(events.size()) * event_work)) return false;
  std::vector<bool> is_master(events.size(), true);
  Overrides overrides;
  for (std::size_t i = 0; i < events.size(); ++i) {
    VEvent& event = events[i];
    if (!event.recurrence_id) continue;
    is_master[i] = false;
    std::int64_t key = unix_seconds(instant_of(*event.recurrence_id, context.zone));
    std::string uid = event.uid;
    // Its UID, and its entries in the overrides' two maps.
    if (!budget.take_kept(kept_text(uid.capacity()) + 2 * kHashEntry)) return false;
    overrides.put(std::move(uid), key, std::move(event));
  }

  Seen seen;
  std::unordered_set<std::string_view> master_uids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!is_master[i]) continue;
    const VEvent& master = events[i];
    if (!budget.take_kept(kHashEntry)) return false;
    master_uids.insert(master.uid);
    if (!master.start) continue;
    if (!master.rrule && master.rdates.empty()) {
      if (!add_one(master, context, window, *master.start, std::nullopt, budget, out)) return false;
      continue;
    }
    if (!expand(master, context, window, overrides, budget, seen, out)) return false;
  }

  for (auto& rest : overrides.take_rest()) {
    if (!rest.start || !master_uids.contains(rest.uid)) continue;
    if (!add_one(rest, context, window, *rest.start, rest.recurrence_id, budget, out)) return false;
  }

  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.title < b.title;
  });
  if (out.size() > max_occurrences) {
    out.resize(max_occurrences);
    out.shrink_to_fit();
  }
  return true;
}

}  // namespace

std::optional<Occurrence> occurrence_of(const VEvent& event, const Context& context, const IcsTime& start,
                                        const std::optional<IcsTime>& instance) {
  Window window(context);
  auto o = occurrence_at(event, context, window, start, unix_seconds(instant_of(start, context.zone)),
                         length_of(event, context, start), instance);
  if (o) o->meeting_link = meeting_link({o->link, o->location, o->description});
  return o;
}

std::optional<std::vector<Occurrence>> occurrences(std::string_view text, const cctz::time_zone& default_zone,
                                                   domain::time::Instant from, domain::time::Instant to) {
  WorkBudget budget;
  return occurrences(text, default_zone, from, to, budget);
}

std::optional<std::vector<Occurrence>> occurrences(std::string_view text, const cctz::time_zone& default_zone,
                                                   domain::time::Instant from, domain::time::Instant to,
                                                   WorkBudget& budget) {
  std::int64_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (!budget.take_text(text.size()) || !budget.take(lines * line_work)) return std::nullopt;
  const Context context{default_zone, from, to};
  const Window window(context);
  // Everything this call keeps goes as it returns but the occurrences it returns: the memory taken
  // on the way is given back then, and the occurrences' own is taken again.
  struct GiveBack {
    WorkBudget& budget;
    const std::int64_t before = budget.memory_left;
    ~GiveBack() { budget.give_back(before - budget.memory_left); }
  };
  std::vector<Occurrence> out;
  {
    GiveBack kept_on_the_way{budget};
    if (!expand_all(text, context, window, budget, out)) return std::nullopt;
  }
  if (!budget.take_kept(memory_of(out))) return std::nullopt;
  return out;
}

}  // namespace domain::ical
