#include "base/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <iterator>

#include <atomic>
#include <charconv>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "base/json.hpp"

namespace logging {

namespace {

std::shared_mutex out_mutex;
std::shared_mutex filter_mutex;
Filter current = Filter::info();
// Counts the filters installed, so that a thread can keep what the filter said of a line it
// writes often without taking the filter's lock each time.
std::atomic<std::uint64_t> filter_version{1};

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

void put_field(nlohmann::ordered_json& obj, const Field& f) {
  std::visit([&](const auto& v) { obj[f.key] = v; }, f.value);
}

// The line through the JSON library: the reference for the writer below, and its fallback for
// the rare line the writer leaves alone (a repeated key, a floating-point value, a year outside
// 1000..9999).
std::string library_line(std::chrono::sys_seconds secs, long long frac, Level level, std::string_view target,
                         std::string_view message, const std::vector<Field>& fields, const Spans* spans) {
  nlohmann::ordered_json line;
  line["timestamp"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, frac);
  line["level"] = level_name(level);
  nlohmann::ordered_json fobj = nlohmann::ordered_json::object();
  fobj["message"] = std::string(message);
  for (const auto& f : fields) put_field(fobj, f);
  line["fields"] = std::move(fobj);
  line["target"] = std::string(target);
  if (spans && !spans->empty()) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& s : *spans) {
      nlohmann::ordered_json sobj = nlohmann::ordered_json::object();
      for (const auto& f : s.fields) put_field(sobj, f);
      sobj["name"] = s.name;
      arr.push_back(std::move(sobj));
    }
    line["spans"] = std::move(arr);
  }
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A JSON string as the library writes it: UTF-8 kept, the two-character escapes, \u00xx for the
// other control characters, and (through the library) invalid bytes replaced.
void put_string(std::string& out, std::string_view s) {
  if (!valid_utf8(s)) {
    out +=
        nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // the first byte not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

// Writes `"key":value`; false for a value left to the library (floating point).
bool put_member(std::string& out, const Field& f) {
  if (std::holds_alternative<double>(f.value)) return false;
  put_string(out, f.key);
  out += ':';
  if (const auto* text = std::get_if<std::string>(&f.value)) {
    put_string(out, *text);
  } else if (const auto* i = std::get_if<std::int64_t>(&f.value)) {
    fmt::format_to(std::back_inserter(out), "{}", *i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&f.value)) {
    fmt::format_to(std::back_inserter(out), "{}", *u);
  } else {
    out += std::get<bool>(f.value) ? "true" : "false";
  }
  return true;
}

// True when a key of `fields` repeats, or equals `own` (a key the object has already or gets).
bool repeats(const std::vector<Field>& fields, std::string_view own) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == own) return true;
    for (std::size_t j = 0; j < i; ++j)
      if (fields[i].key == fields[j].key) return true;
  }
  return false;
}

// "YYYY-MM-DDTHH:MM:SS" of a UTC instant; false outside the years 1000..9999.
bool put_civil(std::string& out, std::chrono::sys_seconds secs) {
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  int y = static_cast<int>(ymd.year());
  if (y < 1000 || y > 9999) return false;
  std::chrono::hh_mm_ss hms{secs - days};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  return true;
}

// The seconds and microseconds of an instant, the microseconds within [0, 999999].
std::pair<std::chrono::sys_seconds, long long> split_instant(std::chrono::system_clock::time_point at) {
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(at);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  long long frac = (micros - secs).count();
  if (frac < 0) {
    secs -= std::chrono::seconds(1);
    frac += 1000000;
  }
  return {secs, frac};
}

// `{"timestamp":"` and the instant with its six fractional digits, up to the closing quotation
// mark; false, writing nothing, outside the years 1000..9999. The text of the second is kept per
// thread: the lines of one second share it.
bool put_timestamp(std::string& out, std::chrono::sys_seconds secs, long long frac) {
  thread_local std::chrono::sys_seconds kept_second{std::chrono::seconds::min()};
  thread_local std::string kept_text;
  if (secs != kept_second) {
    std::string text;
    if (!put_civil(text, secs)) return false;
    kept_text = std::move(text);
    kept_second = secs;
  }
  out += R"({"timestamp":")";
  out += kept_text;
  char digits[7] = {'.', '0', '0', '0', '0', '0', '0'};  // frac is within [0, 999999]
  for (long long rest = frac, i = 6; i > 0 && rest > 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
  out.append(digits, sizeof digits);
  return true;
}

template <class Integer>
void put_integer(std::string& out, Integer value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

constexpr std::string_view kHttpTarget = "tallyroom::http";

// The request line at `at` (format_request), appended to `out`; false, appending nothing, when
// only the general writer can write it (a year outside 1000..9999).
bool put_request(std::string& out, std::chrono::system_clock::time_point at, std::string_view request_id,
                 std::string_view method, std::string_view path, int status, std::int64_t ms) {
  auto [secs, frac] = split_instant(at);
  if (!put_timestamp(out, secs, frac)) return false;
  out += R"(Z","level":"INFO","fields":{"message":"request","request_id":)";
  put_string(out, request_id);
  out += R"(,"method":)";
  put_string(out, method);
  out += R"(,"path":)";
  put_string(out, path);
  out += R"(,"status":)";
  put_integer(out, status);
  out += R"(,"ms":)";
  put_integer(out, ms);
  out += R"(},"target":"tallyroom::http"})";
  return true;
}

// Writes all of `line` to standard output, going on after a partial write or a signal.
void write_all(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a log that cannot be written
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One write(2) for the text, without stdio's buffer and lock. A write of at most PIPE_BUF bytes
// lands whole even on a pipe, so such writes only share the lock; a longer one, which a pipe may
// split, writes alone.
void write_whole(std::string_view text) {
  if (text.size() <= PIPE_BUF) {
    std::shared_lock lock(out_mutex);
    write_all(text);
  } else {
    std::unique_lock lock(out_mutex);
    write_all(text);
  }
}

// The lines a thread holds (hold_lines), and how it is told to write them.
struct Held {
  void (*schedule)(void*) = nullptr;
  void* context = nullptr;
  std::string lines;
};
thread_local Held held_here;
// A batch this long is written at once: a little under what one write to a pipe takes whole.
constexpr std::size_t kHeldBytes = PIPE_BUF - 512;

// A line has entered the thread's batch (empty before it when `was_empty`): a full batch is
// written now; the first line of one asks for its flush.
void batch_grew(Held& held, bool was_empty) {
  if (held.lines.size() >= kHeldBytes) {
    flush_held();
  } else if (was_empty) {
    held.schedule(held.context);
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(part);
        if (!lvl) return std::nullopt;
        f.default_ = lvl;
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (target.empty() || !lvl) return std::nullopt;
        for (char c : target)
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return std::nullopt;
        f.directives_.emplace_back(std::string(target), *lvl);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

Filter Filter::info() {
  Filter f;
  f.default_ = Level::Info;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : directives_)
    if (target_matches(target, d.first) && (!best || d.first.size() >= best->first.size())) best = &d;
  if (best) return level >= best->second;
  // Without a matching directive or default level, only errors pass.
  return level >= default_.value_or(Level::Error);
}

void init() {
  const char* raw = std::getenv("TALLYROOM_LOG");
  Filter f = Filter::info();
  if (raw) {
    if (auto parsed = Filter::parse(raw)) f = *parsed;
  }
  set_filter(std::move(f));
}

void set_filter(Filter f) {
  std::unique_lock lock(filter_mutex);
  current = std::move(f);
  filter_version.fetch_add(1, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(filter_mutex);
  return current.enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, const Spans* spans) {
  auto [secs, frac] = split_instant(at);
  auto fallback = [&] { return library_line(secs, frac, level, target, message, fields, spans); };

  // Lines are written directly, byte for byte as the library would.
  std::string out;
  out.reserve(320);
  if (!put_timestamp(out, secs, frac)) return fallback();
  out += R"(Z","level":")";
  out += level_name(level);
  out += R"(","fields":{"message":)";
  put_string(out, message);
  if (repeats(fields, "message")) return fallback();
  for (const auto& f : fields) {
    out += ',';
    if (!put_member(out, f)) return fallback();
  }
  out += R"(},"target":)";
  put_string(out, target);
  if (spans && !spans->empty()) {
    out += R"(,"spans":[)";
    for (std::size_t i = 0; i < spans->size(); ++i) {
      const Span& s = (*spans)[i];
      if (repeats(s.fields, "name")) return fallback();
      out += i == 0 ? "{" : ",{";
      for (const auto& f : s.fields) {
        if (!put_member(out, f)) return fallback();
        out += ',';
      }
      out += R"("name":)";
      put_string(out, s.name);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
           const Spans* spans) {
  if (!enabled(level, target)) return;
  std::string text = format_line(std::chrono::system_clock::now(), level, target, message, fields, spans);
  Held& held = held_here;
  if (held.schedule && level < Level::Warn) {
    const bool was_empty = held.lines.empty();
    held.lines.append(text);
    held.lines.push_back('\n');
    batch_grew(held, was_empty);
    return;
  }
  flush_held();
  print_line(text);
}

std::string format_request(std::chrono::system_clock::time_point at, std::string_view request_id,
                           std::string_view method, std::string_view path, int status, std::int64_t ms) {
  std::string out;
  if (put_request(out, at, request_id, method, path, status, ms)) return out;
  return format_line(at, Level::Info, kHttpTarget, "request",
                     {{"request_id", request_id}, {"method", method}, {"path", path}, {"status", status}, {"ms", ms}},
                     nullptr);
}

void request(std::string_view request_id, std::string_view method, std::string_view path, int status, std::int64_t ms) {
  thread_local std::uint64_t seen_version = 0;
  thread_local bool on = false;
  if (const std::uint64_t version = filter_version.load(std::memory_order_acquire); version != seen_version) {
    on = enabled(Level::Info, kHttpTarget);
    seen_version = version;
  }
  if (!on) return;
  const auto at = std::chrono::system_clock::now();
  Held& held = held_here;
  if (held.schedule) {
    const bool was_empty = held.lines.empty();
    if (!put_request(held.lines, at, request_id, method, path, status, ms))
      held.lines += format_request(at, request_id, method, path, status, ms);
    held.lines.push_back('\n');
    batch_grew(held, was_empty);
    return;
  }
  // A thread that holds no lines (the blocking pool's) writes it at once, from a buffer it keeps.
  thread_local std::string line;
  line.clear();
  if (!put_request(line, at, request_id, method, path, status, ms))
    line = format_request(at, request_id, method, path, status, ms);
  line.push_back('\n');
  flush_held();
  write_whole(line);
}

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_whole(line);
}

void hold_lines(void (*schedule)(void*), void* context) {
  flush_held();
  held_here.schedule = schedule;
  held_here.context = context;
  held_here.lines.reserve(kHeldBytes + 1024);
}

void flush_held() {
  Held& held = held_here;
  if (held.lines.empty()) return;
  // Whole lines of at most PIPE_BUF bytes together, so that every write lands whole on a pipe.
  std::string_view rest = held.lines;
  while (!rest.empty()) {
    std::size_t end = 0;
    for (std::size_t nl; (nl = rest.find('\n', end)) != std::string_view::npos;) {
      if (nl + 1 > PIPE_BUF && end > 0) break;
      end = nl + 1;
      if (end > PIPE_BUF) break;
    }
    if (end == 0) end = rest.size();
    write_whole(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  held.lines.clear();
}

void stop_holding() {
  flush_held();
  held_here.schedule = nullptr;
  held_here.context = nullptr;
}

}  // namespace logging
