// Structured logging: one JSON object per line on standard output.
//
// A line holds, in this order, "timestamp" (UTC, six fractional digits), "level", "fields"
// ("message" first), "target" and, inside spans, "spans" (outermost first). Spans are values
// carried with the request or task that owns them, never thread-locals, since a task can move
// between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string key;
  FieldValue value;
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, int v) : key(std::move(k)), value(std::int64_t{v}) {}
  Field(std::string k, long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Field(std::string k, long long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Field(std::string k, unsigned v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Field(std::string k, unsigned long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Field(std::string k, unsigned long long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
};

struct Span {
  std::string name;
  std::vector<Field> fields;
};

// The open spans of a request or task, outermost first.
using Spans = std::vector<Span>;

// The parsed TALLYROOM_LOG filter: a default level and target=level directives; the directive
// whose target is the longest prefix of an event's target decides.
class Filter {
 public:
  // Parses "level" and "target=level" directives separated by commas; nothing on a syntax error.
  static std::optional<Filter> parse(std::string_view text);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;

 private:
  std::optional<Level> default_;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Installs the process-wide filter from TALLYROOM_LOG ("info" when unset or unparsable).
void init();
// Replaces the filter (tests).
void set_filter(Filter f);
bool enabled(Level level, std::string_view target);

// Formats one log line (without the line end).
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, const Spans* spans);

// Writes one event when the filter lets it through.
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {},
           const Spans* spans = nullptr);

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                  const Spans* spans = nullptr) {
  event(Level::Error, target, message, std::move(fields), spans);
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                 const Spans* spans = nullptr) {
  event(Level::Warn, target, message, std::move(fields), spans);
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                 const Spans* spans = nullptr) {
  event(Level::Info, target, message, std::move(fields), spans);
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                  const Spans* spans = nullptr) {
  event(Level::Debug, target, message, std::move(fields), spans);
}

// The line each HTTP request ends with: INFO "request" of target "tallyroom::http" with the fields
// request_id, method, path, status and ms, outside any span: byte for byte what event() writes
// for them, but written straight into the thread's batch (hold_lines) or one write, without
// building fields or formatting through the general writer, since the server writes one per
// answer.
void request(std::string_view request_id, std::string_view method, std::string_view path, int status, std::int64_t ms);
// That line at `at`, without the line end.
std::string format_request(std::chrono::system_clock::time_point at, std::string_view request_id,
                           std::string_view method, std::string_view path, int status, std::int64_t ms);

// Writes a plain line to standard output under the same lock as the log lines.
void print_line(std::string_view text);

// Lines held on the calling thread and written together, for a thread that logs many lines in
// quick succession (an I/O thread logs one per request): from `hold_lines` on, the thread's INFO
// and lower lines wait in its batch, in order, and `flush_held` writes them with as few writes as
// the pipe rule below allows. `schedule` is called whenever a line enters an empty batch: it
// arranges for `flush_held` to run on this thread soon (once the handlers ready now have run),
// and must neither write a line nor throw. A WARN or ERROR line, a batch past a few kilobytes
// and `stop_holding` write what is held at once, so a held line never waits for more than the
// thread's current sweep of work. Lines of other threads are written as before.
void hold_lines(void (*schedule)(void*), void* context);
void flush_held();
void stop_holding();

}  // namespace logging
