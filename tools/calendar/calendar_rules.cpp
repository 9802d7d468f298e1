/*
 * Turns request bytes into a checked command, counts windows of local days as instants, and builds
 * the JSON answer from the store's plain values. The zone comes first, since today's window is
 * counted in it and calendarCommand compares the request with that window. A range request then
 * gets its own window, and calendarToday filters, sorts and cuts the events against whichever
 * window applies. Texts from the store go through calendarText before they enter the answer, and
 * meeting links must pass calendarMeetingURL. Failures come back as empty or unexpected values,
 * which the caller turns into a fixed rejection. The one object kept between calls is a break
 * iterator for each thread.
 */
#include "calendar_rules.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cctz/civil_time.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "domain/url.hpp"
#include "emit.hpp"

namespace calendar_tool {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Applied after the sort in calendarToday, so the accounts dropped are the last by title.
constexpr std::size_t kMaxSources = 100;
constexpr std::size_t kMaxAttendees = 50;
constexpr std::size_t kIdentifierLimit = 512;
constexpr std::size_t kTitleLimit = 500;
constexpr std::size_t kLocationLimit = 1000;
constexpr std::size_t kNameLimit = 200;
constexpr std::size_t kMaxDomainCharacters = 100;
// This and the next limit count user-perceived characters, while kMaxLinkBytes counts bytes.
constexpr std::size_t kNotesSearched = 16384;
constexpr std::size_t kLocationSearched = 1000;
constexpr std::size_t kMaxLinkBytes = 4096;
constexpr int kMaxRangeDays = 62;

// Written out as text because it is needed exactly when serialising an answer has failed.
constexpr std::string_view kResponseFailed = R"({"status":"error","message":"calendar-response-failed"})";

constexpr std::array<std::string_view, 4> kActions = {"status", "connect", "today", "range"};
// A request holding a key outside this list is rejected as a whole, so a new field must be added
// here as well as in calendarCommand.
constexpr std::array<std::string_view, 5> kKeys = {"action", "date", "timeZone", "from", "to"};

// These hosts must match exactly; a subdomain of one is not accepted.
constexpr std::array<std::string_view, 4> kMeetingHosts = {"meet.google.com", "teams.microsoft.com", "teams.live.com",
                                                           "teams.cloud.microsoft"};
// These match themselves and any subdomain.
constexpr std::array<std::string_view, 2> kZoomDomains = {"zoom.us", "zoom.com"};

// ---- text ----

bool validUtf8(std::string_view s) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  while (i < length) {
    // U8_NEXT moves i past the sequence it reads and sets c negative when the sequence is
    // malformed, so the loop ends even on broken input.
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Invalid sequences become U+FFFD.
icu::UnicodeString decoded(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Hands f whole code points: a surrogate pair arrives as one value, and the index moves by one or
// two UTF-16 units to match.
template <typename F>
void forEachCodePoint(const icu::UnicodeString& s, F&& f) {
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    f(c);
  }
}

// Covers tabs and line breaks (control) as well as zero-width joiners and direction marks
// (format).
bool isControlOrFormat(UChar32 c) {
  auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Blanks of every kind and line breaks.
bool isWhiteSpaceOrNewline(UChar32 c) {
  auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
         (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

// Tabs and spaces, not line breaks.
bool isHorizontalWhiteSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// The iterator is built on a thread's first call and reused after that. The thread keeps
// ownership, so callers must not delete it, and each must set its own text first. Null means that
// ICU could not create it.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return breaks.get();
}

// Keeps the first `limit` user-perceived characters.
void cutCharacters(icu::UnicodeString& s, std::size_t limit) {
  // A user-perceived character has at least one code point, so a text with no more code points
  // than the limit cannot exceed it and needs no break iterator.
  if (static_cast<std::size_t>(s.countChar32()) <= limit) return;
  icu::BreakIterator* breaks = characterBreaks();
  // Without an iterator the cut counts code points. That may split a combined character but never
  // a surrogate pair.
  if (!breaks) {
    s.truncate(s.moveIndex32(0, static_cast<int32_t>(limit)));
    return;
  }
  breaks->setText(s);
  int32_t end = breaks->first();
  for (std::size_t n = 0; n < limit; ++n) {
    int32_t next = breaks->next();
    // The text ran out before the limit: it had many code points but few characters, and stays
    // whole.
    if (next == icu::BreakIterator::DONE) return;
    end = next;
  }
  s.truncate(end);
}

std::string prefixCharacters(std::string_view text, std::size_t limit) {
  icu::UnicodeString s = decoded(text);
  cutCharacters(s, limit);
  return utf8(s);
}

// The root locale keeps the result independent of the user's language; under Turkish rules "I"
// would become a dotless i and "ICLOUD" would no longer match "icloud".
icu::UnicodeString lowered(const icu::UnicodeString& s) {
  icu::UnicodeString copy = s;
  copy.toLower(icu::Locale::getRoot());
  return copy;
}

// The caller's predicate decides what counts as blank. A text made only of blanks gives an empty
// string, since the second loop stops at start.
template <typename Pred>
icu::UnicodeString trimmed(const icu::UnicodeString& s, Pred blank) {
  int32_t start = 0;
  int32_t end = s.length();
  while (start < end && blank(s.char32At(start))) start = s.moveIndex32(start, 1);
  while (end > start) {
    int32_t before = s.moveIndex32(end, -1);
    if (!blank(s.char32At(before))) break;
    end = before;
  }
  return icu::UnicodeString(s, start, end - start);
}

bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a text shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Plain Unicode order of canonically equivalent texts: code points of the composed forms.
icu::UnicodeString orderKey(std::string_view text) {
  // Composing makes "e" followed by a combining acute sort the same as the single "é". If the
  // normaliser fails, the text is ordered as it stands.
  icu::UnicodeString s = decoded(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return s;
  icu::UnicodeString composed = nfc->normalize(s, status);
  return U_SUCCESS(status) ? composed : s;
}

// ---- days ----

std::string dayText(const cctz::civil_day& day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(day.year()), day.month(), day.day());
  return buf;
}

// The first instant of the day: midnight, or the end of the clocks' jump when midnight is skipped.
store::Instant startOfDay(const cctz::civil_day& day, const cctz::time_zone& zone) {
  // When midnight occurs twice because clocks go back, pre is the earlier of the two instants, so
  // the day keeps its repeated stretch.
  cctz::time_zone::civil_lookup local = zone.lookup(cctz::civil_second(day));
  auto first = local.kind == cctz::time_zone::civil_lookup::SKIPPED ? local.trans : local.pre;
  return first.time_since_epoch().count();
}

// "yyyy-MM-dd" exactly as the same day would be written back.
std::optional<cctz::civil_day> readDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With every other position known to be a digit, std::stoi below can neither throw nor accept a
  // sign or a blank.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int year = std::stoi(text.substr(0, 4));
  int month = std::stoi(text.substr(5, 2));
  int day = std::stoi(text.substr(8, 2));
  if (year < 1) return std::nullopt;  // the calendar's first year is 1
  // civil_day carries impossible dates over instead of refusing them: 2025-02-30 becomes
  // 2025-03-02. Writing the day back and comparing it with the input catches this.
  cctz::civil_day d(year, month, day);
  if (dayText(d) != text) return std::nullopt;
  return d;
}

// Checks only the form of the name; zoneNamed then tries to load it. Absolute paths and the parts
// "." and ".." are refused because the time library can use a name as a path below its zone
// directory.
bool ianaName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  // For "Europe/Paris", 12 characters long, start goes 0, 7, 13 and the loop ends. An empty part,
  // as in "a//b", is refused inside the loop.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string_view part(name.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                c == '+' || c == '.';
      if (!ok) return false;
    }
    start = slash + 1;
  }
  return true;
}

// The zone name a zone file stands for: the path under a zoneinfo directory of the file, or of
// the file a link (such as /etc/localtime) points to.
std::optional<std::string> nameOfZoneFile(const std::string& path) {
  fs::path p = path;
  std::error_code ec;
  // One link is followed, not a whole chain, so that the name is taken from the path the link
  // itself states.
  if (fs::is_symlink(p, ec)) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    // A relative target counts from the link's own directory: "../usr/share/zoneinfo/Europe/Paris"
    // in /etc becomes /usr/share/zoneinfo/Europe/Paris after normalising, and the result is
    // "Europe/Paris".
    p = target.is_relative() ? (p.parent_path() / target) : target;
  }
  std::string text = p.lexically_normal().string();
  auto at = text.rfind("/zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + std::string_view("/zoneinfo/").size());
}

// ---- links ----

bool isLinkDelimiter(UChar32 c) {
  return isWhiteSpaceOrNewline(c) || u_charType(c) == U_CONTROL_CHAR || c == '<' || c == '>' || c == '"';
}

bool isTrailingPunctuation(UChar32 c) {
  // The slash is not in the list, so a link keeps its closing "/". The test for ASCII makes the
  // cast to char lossless.
  if (c < 0x80) return std::string_view(".,;:!?'\")]}").find(static_cast<char>(c)) != std::string_view::npos;
  return u_ispunct(c);
}

// The position counts UTF-16 units. Only ASCII letters are folded, which is enough for the scheme.
bool startsHttps(const icu::UnicodeString& s, int32_t at) {
  constexpr std::string_view scheme = "https://";
  if (s.length() - at < static_cast<int32_t>(scheme.size())) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char16_t c = s.charAt(at + static_cast<int32_t>(i));
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// Expects a host already in lower case; calendarMeetingURL sees to that.
bool meetingHost(const std::string& host) {
  for (auto h : kMeetingHosts) {
    if (host == h) return true;
  }
  // The dot put before the domain matters: "us02web.zoom.us" matches, "notzoom.us" does not.
  for (auto d : kZoomDomains) {
    // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    if (host == d || endsWith(host, "." + std::string(d))) return true;
#pragma GCC diagnostic pop
  }
  return false;
}

// ---- participants ----

std::optional<std::string> percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must be present: in "a%4" the index is 1, and 1 + 2 reaches the size of 3,
    // so the text is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int high = hex(s[i + 1]);
    int low = hex(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Escapes can spell any bytes, so the result is checked again even when the input was valid.
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> domainOf(const std::string& address) {
  auto text = percentDecoded(address);
  if (!text) return std::nullopt;
  icu::UnicodeString lower = lowered(decoded(*text));
  if (!lower.startsWith(icu::UnicodeString(u"mailto:"))) return std::nullopt;
  // The last "@" counts, because a quoted local part may contain one itself.
  int32_t at = lower.lastIndexOf(u'@');
  if (at < 0) return std::nullopt;
  icu::UnicodeString domain = trimmed(icu::UnicodeString(lower, at + 1), isHorizontalWhiteSpace);
  if (domain.isEmpty() || static_cast<std::size_t>(domain.countChar32()) > kMaxDomainCharacters) return std::nullopt;
  // Only ASCII letters, digits, dots and hyphens pass, so an address followed by "?subject=..."
  // gives no domain rather than a wrong one.
  for (int32_t i = 0; i < domain.length(); ++i) {
    char16_t c = domain.charAt(i);
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return utf8(domain);
}

const char* statusName(store::ParticipantStatus status) {
  switch (status) {
    case store::ParticipantStatus::pending: return "pending";
    case store::ParticipantStatus::accepted: return "accepted";
    case store::ParticipantStatus::declined: return "declined";
    case store::ParticipantStatus::tentative: return "tentative";
    // Null tells participant to leave the status out of the record.
    default: return nullptr;
  }
}

// Reads start and end without testing them; calendarToday passes only events that have both.
json eventRecord(const store::Event& e, const store::Calendar& calendar) {
  json r = json::object();
  // The start is part of the id so that occurrences of a repeating event that share an identifier
  // stay apart.
  r["id"] = calendarText(e.identifier + ":" + secondsText(*e.start), kIdentifierLimit);
  r["title"] = calendarText(e.title.value_or(""), kTitleLimit);
  r["start"] = internetTime(*e.start);
  r["end"] = internetTime(*e.end);
  r["allDay"] = e.allDay;
  r["calendar"] = calendarText(calendar.title, kTitleLimit);
  r["provider"] = calendar.account ? calendarProvider(calendar.account->type, calendar.account->title) : "other";
  if (e.location && !e.location->empty()) r["location"] = calendarText(*e.location, kLocationLimit);
  if (auto link = calendarMeetingLink(e)) r["meetingUrl"] = *link;
  if (!e.attendees.empty()) {
    json attendees = json::array();
    // The cut comes before nameless attendees are dropped, so fewer than kMaxAttendees may be
    // listed even when the event has more. If none has a name, the array is present but empty.
    std::size_t n = std::min(e.attendees.size(), kMaxAttendees);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto record = participant(e.attendees[i])) attendees.push_back(std::move(*record));
    }
    r["attendees"] = std::move(attendees);
  }
  if (e.organizer) {
    if (auto record = participant(*e.organizer)) r["organizer"] = std::move(*record);
  }
  return r;
}

}  // namespace

// ---- zone and windows ----

std::optional<Zone> zoneNamed(const std::string& name) {
  if (!ianaName(name)) return std::nullopt;
  cctz::time_zone zone;
  if (!cctz::load_time_zone(name, &zone)) return std::nullopt;
  return Zone{zone, name};
}

std::optional<Zone> systemZone() {
  // The time library counts in UTC when it cannot load the zone it was given for local time,
  // and its answer then reads like a real "UTC". That zone is loaded once more here, so that
  // an unloadable one is no zone rather than a wrong one. The name is the library's own: TZ
  // without its leading ':', else the system's local time.
  const char* given = std::getenv("TZ");
  std::string_view asked = given ? given : "localtime";
  if (!asked.empty() && asked.front() == ':') asked.remove_prefix(1);
  cctz::time_zone loaded;
  if (!cctz::load_time_zone(std::string(asked), &loaded)) return std::nullopt;

  std::string name = cctz::local_time_zone().name();
  // A leading slash means that the library loaded a file by its path, so the zone's name has to be
  // found from that path.
  if (!name.empty() && name.front() == '/') {
    auto named = nameOfZoneFile(name);
    if (!named) return std::nullopt;
    name = *named;
  }
  // Loading again by name checks its form and makes the zone and its identifier agree.
  return zoneNamed(name);
}

std::expected<CalendarTodayWindow, CalendarToolError> calendarTodayWindow(std::chrono::system_clock::time_point now,
                                                                          const Zone& zone) {
  // Rounds down also for times before 1970, where a plain cast would round towards zero.
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  cctz::civil_day day(cctz::convert(seconds, zone.zone));
  CalendarTodayWindow w;
  w.start = startOfDay(day, zone.zone);
  // The end is the next day's own start, not 24 hours later, because a day with a clock change may
  // last 23 or 25 hours.
  w.end = startOfDay(day + 1, zone.zone);
  if (w.end <= w.start) return std::unexpected(CalendarToolError::rejected);
  w.date = dayText(day);
  w.timeZone = zone.identifier;
  return w;
}

std::expected<CalendarTodayWindow, CalendarToolError> calendarRangeWindow(const std::string& from,
                                                                          const std::string& to, const Zone& zone) {
  auto first = readDay(from);
  auto last = readDay(to);
  if (!first || !last) return std::unexpected(CalendarToolError::rejected);
  CalendarTodayWindow w;
  w.start = startOfDay(*first, zone.zone);
  // The last day is included: 2025-03-03 to 2025-03-04 ends where 2025-03-05 starts. Dates in the
  // wrong order give an end no later than the start and are refused below.
  w.end = startOfDay(*last + 1, zone.zone);
  if (w.end <= w.start) return std::unexpected(CalendarToolError::rejected);
  // Counts days with both ends included, so 62 days pass and 63 do not.
  if ((*last + 1) - *first > kMaxRangeDays) return std::unexpected(CalendarToolError::rejected);
  w.date = from;
  w.timeZone = zone.identifier;
  return w;
}

// ---- the request ----

std::expected<CalendarCommand, CalendarToolError> calendarCommand(std::string_view bytes,
                                                                  const CalendarTodayWindow& today) {
  const auto rejected = std::unexpected(CalendarToolError::rejected);
  if (bytes.empty() || bytes.size() > kMaxRequestBytes) return rejected;
  if (!validUtf8(bytes)) return rejected;
  // The last argument turns exceptions off: malformed JSON comes back as a discarded value, tested
  // next.
  json object = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return rejected;
  for (const auto& item : object.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), item.key()) == kKeys.end()) return rejected;
  }

  CalendarCommand c;
  auto action = object.find("action");
  if (action == object.end() || !action->is_string()) return rejected;
  c.action = action->get<std::string>();
  // Set by the lambda below, because its empty result also stands for an absent or null field,
  // which is allowed.
  bool wrongType = false;
  auto optionalText = [&](const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      wrongType = true;
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  c.date = optionalText("date");
  c.timeZone = optionalText("timeZone");
  c.from = optionalText("from");
  c.to = optionalText("to");
  if (wrongType) return rejected;

  bool control = false;
  for (const auto* field : {&c.date, &c.timeZone, &c.from, &c.to}) {
    if (*field) forEachCodePoint(decoded(**field), [&](UChar32 ch) { control = control || isControlOrFormat(ch); });
  }
  forEachCodePoint(decoded(c.action), [&](UChar32 ch) { control = control || isControlOrFormat(ch); });
  if (control) return rejected;

  if (std::find(kActions.begin(), kActions.end(), c.action) == kActions.end()) return rejected;
  // The date and the zone do not choose the day; they only confirm it. A request carrying
  // yesterday's date is refused once local midnight has passed.
  if (c.date && *c.date != today.date) return rejected;
  if (c.timeZone && *c.timeZone != today.timeZone) return rejected;
  bool range = c.action == "range";
  // A range needs both ends and the other actions must have neither. The caller relies on this
  // when it reads from and to without testing them.
  if (range != c.from.has_value() || range != c.to.has_value()) return rejected;
  return c;
}

// ---- permission ----

std::string calendarAuthorization(AuthorizationStatus status) {
  switch (status) {
    case AuthorizationStatus::notDetermined: return "not-determined";
    case AuthorizationStatus::restricted: return "restricted";
    case AuthorizationStatus::denied: return "denied";
    case AuthorizationStatus::fullAccess: return "authorized";
    // The name is the same as for denied, so a caller that must tell write-only access apart has
    // to look at the status itself.
    case AuthorizationStatus::writeOnly: return "denied";
    default: return "error";
  }
}

json rejection() { return {{"status", "error"}, {"message", "calendar-command-rejected"}}; }
json permissionFailure() { return {{"status", "error"}, {"message", "calendar-permission-failed"}}; }

// ---- the answer ----

std::string calendarAnswerText(const json& answer) {
  auto text = tools::serialise(answer);
  return text ? *text : std::string(kResponseFailed);
}

void emitCalendar(const json& answer) { tools::writeAll(STDOUT_FILENO, calendarAnswerText(answer) + "\n"); }

// ---- texts, providers, participants, links ----

std::string calendarText(std::string_view text, std::size_t limit) {
  // Unwanted characters go before the cut, so they do not use up the limit. They are removed, not
  // replaced: a line break between two words leaves the words joined.
  icu::UnicodeString kept;
  forEachCodePoint(decoded(text), [&](UChar32 c) {
    if (!isControlOrFormat(c)) kept.append(c);
  });
  cutCharacters(kept, limit);
  return utf8(kept);
}

std::string calendarProvider(store::SourceType type, std::string_view title) {
  switch (type) {
    case store::SourceType::local: return "local";
    case store::SourceType::exchange: return "outlook";
    case store::SourceType::mobileMe: return "icloud";
    case store::SourceType::caldav: break;
    default: return "other";
  }
  std::string name = utf8(lowered(trimmed(decoded(title), isWhiteSpaceOrNewline)));
  if (name == "icloud") return "icloud";
  if (name == "google" || name == "gmail") return "google";
  if (endsWith(name, "@gmail.com") || endsWith(name, "@googlemail.com")) return "google";
  return "caldav";
}

std::optional<json> participant(const store::Participant& p) {
  if (!p.name || p.name->empty()) return std::nullopt;
  json r = json::object();
  r["name"] = calendarText(*p.name, kNameLimit);
  r["me"] = p.isCurrentUser;
  // Only the domain of the address enters the record, and a missing domain or status does not drop
  // the participant.
  if (auto domain = domainOf(p.address)) r["domain"] = *domain;
  if (const char* status = statusName(p.status)) r["status"] = status;
  return r;
}

std::vector<std::string> findLinks(std::string_view text) {
  std::vector<std::string> links;
  icu::UnicodeString s = decoded(text);
  int32_t i = 0;
  while (i < s.length()) {
    if (!startsHttps(s, i)) {
      i = s.moveIndex32(i, 1);
      continue;
    }
    int32_t end = i;
    while (end < s.length() && !isLinkDelimiter(s.char32At(end))) end = s.moveIndex32(end, 1);
    int32_t kept = end;
    while (kept > i) {
      int32_t before = s.moveIndex32(kept, -1);
      if (!isTrailingPunctuation(s.char32At(before))) break;
      kept = before;
    }
    if (kept - i > static_cast<int32_t>(std::string_view("https://").size()))
      links.push_back(utf8(icu::UnicodeString(s, i, kept - i)));
    i = end;
  }
  return links;
}

std::optional<std::string> calendarMeetingURL(std::string_view candidate) {
  if (candidate.size() > kMaxLinkBytes || !validUtf8(candidate)) return std::nullopt;
  bool blank = false;
  forEachCodePoint(decoded(candidate),
                   [&](UChar32 c) { blank = blank || isControlOrFormat(c) || isWhiteSpaceOrNewline(c); });
  if (blank) return std::nullopt;
  auto parsed = domain::url::parse_uri(candidate);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  // Scheme and host are compared in lower case, but the link is returned as it was written, since
  // its path may depend on case.
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return std::nullopt;
  if (url.has_userinfo()) return std::nullopt;
  // An explicit 443 or an empty port after the colon means the same as no port; other ports are
  // refused.
  if (url.has_port() && !url.port().empty() && url.port_number() != 443) return std::nullopt;
  // The host as written: a percent-encoded one could decode to a name of another site.
  std::string host(url.encoded_host());
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.empty() || host.find('%') != std::string::npos || !meetingHost(host)) return std::nullopt;
  return std::string(candidate);
}

std::optional<std::string> calendarMeetingLink(const store::Event& event) {
  if (event.url) {
    if (auto link = calendarMeetingURL(*event.url)) return link;
  }
  // The space keeps a link at the end of the notes from running into the location. Notes come
  // first, so their links win.
  std::string searched = prefixCharacters(event.notes.value_or(""), kNotesSearched) + " " +
                         prefixCharacters(event.location.value_or(""), kLocationSearched);
  for (const auto& candidate : findLinks(searched)) {
    if (auto link = calendarMeetingURL(candidate)) return link;
  }
  return std::nullopt;
}

// ---- times ----

std::string secondsText(store::Instant instant) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(instant));
  std::string text(buf, ec == std::errc() ? end : buf);
  // Looking for "e" as well keeps a short form such as "1e+09" from becoming "1e+09.0".
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string internetTime(store::Instant instant) {
  cctz::civil_second t = cctz::convert(
      std::chrono::time_point<std::chrono::system_clock, cctz::seconds>(cctz::seconds(instant)), cctz::utc_time_zone());
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(t.year()), t.month(),
                t.day(), t.hour(), t.minute(), t.second());
  return buf;
}

// ---- the listing ----

json calendarToday(const std::vector<store::Calendar>& calendars, const std::vector<store::Event>& events,
                   const CalendarTodayWindow& window, std::size_t limit) {
  struct Source {
    icu::UnicodeString key;
    json record;
  };
  std::vector<Source> sources;
  std::set<std::string> seen;
  for (const auto& calendar : calendars) {
    if (!calendar.account) continue;
    const auto& account = *calendar.account;
    // Several calendars can share an account; the first one met supplies the record.
    if (!seen.insert(account.identifier).second) continue;
    json record = {{"id", calendarText(account.identifier, kIdentifierLimit)},
                   {"title", calendarText(account.title, kTitleLimit)},
                   {"type", calendarProvider(account.type, account.title)}};
    // The key is made from the cleaned and cut title, so the order agrees with what the answer
    // shows.
    icu::UnicodeString key = orderKey(record["title"].get<std::string>());
    sources.push_back({std::move(key), std::move(record)});
  }
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.key.compareCodePointOrder(b.key) < 0; });
  json sourceRecords = json::array();
  for (std::size_t i = 0; i < sources.size() && i < kMaxSources; ++i) sourceRecords.push_back(sources[i].record);

  // Points into the caller's events, which must stay in place until the records are built. The key
  // is made once per event rather than at each comparison.
  struct Kept {
    const store::Event* event;
    icu::UnicodeString title;
  };
  std::vector<Kept> kept;
  for (const auto& e : events) {
    // The index is checked here because the record loop at the end uses it directly.
    if (!e.calendar || *e.calendar >= calendars.size()) continue;  // no calendar: not listed
    if (!e.start || !e.end || *e.end < *e.start) continue;
    // Keeps events that overlap the window. For a window from 100 to 200, an event from 50 to 101
    // is listed, while 50 to 100 and 200 to 210 are not. An event of no length is listed at 150
    // but not at 100.
    if (!(*e.start<window.end&& * e.end> window.start)) continue;
    kept.push_back({&e, orderKey(e.title.value_or(""))});
  }
  // Orders by start, then by title; the stable sort leaves full ties in the store's order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (*a.event->start != *b.event->start) return *a.event->start < *b.event->start;
    return a.title.compareCodePointOrder(b.title) < 0;
  });
  json eventRecords = json::array();
  // The limit comes after the sort, so the events that start earliest are the ones kept.
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i)
    eventRecords.push_back(eventRecord(*kept[i].event, calendars[*kept[i].event->calendar]));

  return {{"status", "authorized"},
          {"sources", std::move(sourceRecords)},
          {"events", std::move(eventRecords)},
          {"date", window.date},
          {"timeZone", window.timeZone}};
}

}  // namespace calendar_tool
