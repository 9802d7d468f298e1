/*
 * Writes each enabled event as one JSON line on standard output. init sets the filter from
 * TALLYROOM_LOG, and until then the info filter applies; event asks the filter first, then
 * format_line builds the text and print_line writes it. The filter and the output have separate
 * locks, so threads testing the filter do not wait for a write.
 */
#include "log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "json.hpp"

namespace logging {

namespace {

std::mutex out_mutex;
std::shared_mutex filter_mutex;
Filter current = Filter::info();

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

// Whole path segments must match: app matches app and app::jobs, but not application or app_jobs.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

void put_field(nlohmann::ordered_json& obj, const Field& f) {
  std::visit([&](const auto& v) { obj[f.key] = v; }, f.value);
}

}  // namespace

// Reads parts such as warn,app::jobs=debug: a bare level sets the default, and target=level adds a
// directive. One bad part rejects the whole text. Empty parts are skipped, so an empty text parses
// into a filter with no default, which passes errors alone.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(part);
        if (!lvl) return std::nullopt;
        // With several bare levels the last one holds.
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
  // The longest matching prefix decides, whatever the order: with app=error,app::jobs=debug, a
  // debug event of app::jobs::queue passes. Between equal lengths the >= lets the later directive
  // win.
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
    // A text that does not parse leaves the info filter in place.
    if (auto parsed = Filter::parse(raw)) f = *parsed;
  }
  set_filter(std::move(f));
}

void set_filter(Filter f) {
  std::unique_lock lock(filter_mutex);
  current = std::move(f);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(filter_mutex);
  return current.enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, const Spans* spans) {
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(at);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  auto frac = (micros - secs).count();
  // The cast to seconds rounds toward zero, so an instant before 1970 leaves a negative remainder:
  // -0.25 s gives 0 and -250000, corrected to -1 and 750000.
  if (frac < 0) {
    secs -= std::chrono::seconds(1);
    frac += 1000000;
  }
  nlohmann::ordered_json line;
  line["timestamp"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, frac);
  line["level"] = level_name(level);
  nlohmann::ordered_json fobj = nlohmann::ordered_json::object();
  fobj["message"] = std::string(message);
  // Fields are assigned by key, so one named message replaces the text set above, and of two with
  // the same key the last one stays.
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
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them and the line
  // would be lost.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
           const Spans* spans) {
  if (!enabled(level, target)) return;
  std::string text = format_line(std::chrono::system_clock::now(), level, target, message, fields, spans);
  print_line(text);
}

void print_line(std::string_view text) {
  // One lock covers text, newline and flush, so lines of different threads do not mix.
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace logging
