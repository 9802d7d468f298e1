#include "domain/ical.hpp"

#include <algorithm>
#include <limits>

#include "domain/ical_parse_work.hpp"
#include "domain/ical_text.hpp"
#include "domain/ical_values.hpp"
#include "domain/text.hpp"

namespace domain::ical {

namespace {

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

std::optional<std::vector<VEvent>> parse(std::string_view text, WorkBudget& budget) {
  return parse_within(text, &budget);
}

std::string unescape(std::string_view value) {
  std::string out;
  unescape_into(value, out);
  return out;
}

}  // namespace domain::ical
