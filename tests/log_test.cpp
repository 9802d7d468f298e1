/*
 * Checks the JSON lines that logging::format_line builds, the filter that decides which levels
 * pass for a target, and print_line when several threads write at once. Fixed strings pin the
 * format for ordinary lines. For awkward input, library_line builds the same line through
 * nlohmann's ordered_json and a table of cases compares the two byte for byte. The last test
 * points the process's standard output at a pipe, so its steps for swapping, restoring and closing
 * descriptors have to keep their order.
 */
#include "log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json.hpp"

#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// The 789012us part has to come out as .789012. The null spans pointer also shows that the "spans"
// key is then left out, not written empty.
TEST(Log, LineHasTheKeysInOrderAndSixFractionalDigits) {
  auto at = sys_days{2025y / 3 / 4} + 12h + 34min + 56s + 789012us;
  std::string line = logging::format_line(at, logging::Level::Info, "tallyroom", "tallyroom listening",
                                          {{"addr", "127.0.0.1:8788"}}, nullptr);
  EXPECT_EQ(line,
            R"({"timestamp":"2025-03-04T12:34:56.789012Z","level":"INFO","fields":{"message":"tallyroom listening","addr":"127.0.0.1:8788"},"target":"tallyroom"})");
}

// A count of 0 microseconds printed without padding would give ".0", so this pins the six-digit
// width.
TEST(Log, WholeSecondKeepsSixZeros) {
  auto at = sys_days{2025y / 1 / 1};
  auto line = nlohmann::json::parse(logging::format_line(at, logging::Level::Warn, "t", "m", {}, nullptr));
  EXPECT_EQ(line["timestamp"], "2025-01-01T00:00:00.000000Z");
  EXPECT_EQ(line["level"], "WARN");
}

TEST(Log, SpansComeLastOutermostFirstWithTheirName) {
  logging::Spans spans{{"request", {{"request_id", "abc"}}}, {"job", {{"kind", "transcribe"}, {"attempt", 2}}}};
  std::string line = logging::format_line(system_clock::time_point{}, logging::Level::Error, "tallyroom::http", "boom",
                                          {{"status", 500}, {"ok", false}}, &spans);
  EXPECT_EQ(line,
            R"({"timestamp":"1970-01-01T00:00:00.000000Z","level":"ERROR","fields":{"message":"boom","status":500,"ok":false},"target":"tallyroom::http","spans":[{"request_id":"abc","name":"request"},{"kind":"transcribe","attempt":2,"name":"job"}]})");
}

// Sorted keys would put ms before path; the searched text has it last, as in the list of fields.
TEST(Log, FieldOrderIsDeclarationOrderNotAlphabetical) {
  std::string line = logging::format_line(system_clock::time_point{}, logging::Level::Info, "t", "request",
                                          {{"method", "GET"}, {"path", "/health"}, {"status", 200}, {"ms", 3}}, nullptr);
  EXPECT_NE(line.find(R"("fields":{"message":"request","method":"GET","path":"/health","status":200,"ms":3})"),
            std::string::npos);
}

// The byte 0xff never occurs in valid UTF-8, and accept() returns false for text with such a byte,
// so the writer has to replace it.
TEST(Log, InvalidUtf8InAFieldDoesNotBreakTheLine) {
  std::string line =
      logging::format_line(system_clock::time_point{}, logging::Level::Info, "t", "m", {{"v", "\xff"}}, nullptr);
  EXPECT_TRUE(nlohmann::json::accept(line));
}

// The JSON library's own writing of a line: the direct writer must give the same bytes.
std::string library_line(system_clock::time_point at, logging::Level level, std::string_view target,
                         std::string_view message, const std::vector<logging::Field>& fields,
                         const logging::Spans* spans) {
  // Assigning through obj[key] appends a new key at the end but overwrites an existing one in
  // place. Thus k=1 followed by k="two" leaves a single k, holding "two", where the first one
  // stood.
  auto put = [](nlohmann::ordered_json& obj, const logging::Field& f) {
    std::visit([&](const auto& v) { obj[f.key] = v; }, f.value);
  };
  // Indexed by the numeric value of the level, so the order of the names has to follow the enum's.
  static const char* kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  nlohmann::ordered_json line;
  auto secs = floor<seconds>(at);
  // floor rounds towards the past, so the remainder stays between 0 and 999999 even before 1970.
  // Truncating towards zero would make it negative there.
  line["timestamp"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, (floor<microseconds>(at) - secs).count());
  line["level"] = kLevels[static_cast<int>(level)];
  nlohmann::ordered_json fobj = nlohmann::ordered_json::object();
  // Written before the fields, so a field that is itself called message replaces the text but
  // keeps the first place.
  fobj["message"] = std::string(message);
  for (const auto& f : fields) put(fobj, f);
  line["fields"] = std::move(fobj);
  line["target"] = std::string(target);
  if (spans && !spans->empty()) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& s : *spans) {
      nlohmann::ordered_json sobj = nlohmann::ordered_json::object();
      for (const auto& f : s.fields) put(sobj, f);
      // Set after the span's own fields: for span "s" with name="shadow" and a=1 the result is
      // {"name":"s","a":1}.
      sobj["name"] = s.name;
      arr.push_back(std::move(sobj));
    }
    line["spans"] = std::move(arr);
  }
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(Log, LinesAreByteForByteTheJsonLibrarysWriting) {
  struct Case {
    const char* name;
    system_clock::time_point at;
    std::string message;
    std::vector<logging::Field> fields;
    logging::Spans spans;
  };
  // The last microsecond of a year: rounding up instead of down would show 2027.
  const auto t = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999999us;
  // Thirteen bytes: a, three given in hex, five short escapes, a quote, a backslash, a slash and
  // z.
  const std::string controls{"a\x01\x1f\x7f\b\f\n\r\t\"\\/z", 13};
  const Case cases[] = {
      {"plain request line", t, "request",
       {{"request_id", "0b6f"}, {"method", "GET"}, {"path", "/health"}, {"status", 200}, {"ms", 0}},
       {{"request", {{"request_id", "0b6f"}}}}},
      {"escapes and control bytes", t, controls, {{controls, controls}}, {{controls, {{"k", controls}}}}},
      {"accents and emoji", t, "Reunião 🎉", {{"título", "ação — “aspas”"}}, {}},
      {"invalid UTF-8", t, "m\xff", {{"v", "a\xc3"}, {"w\xe2\x82", "\xed\xa0\x80"}}, {}},
      {"numbers and booleans", t, "n",
       {{"neg", -42}, {"big", std::uint64_t{18446744073709551615ull}}, {"f", 1.5}, {"g", 2.0}, {"b", true}}, {}},
      {"a field named message", t, "first", {{"message", "second"}, {"x", 1}}, {}},
      {"repeated keys", t, "m", {{"k", 1}, {"k", "two"}}, {{"s", {{"name", "shadow"}, {"a", 1}}}}},
      {"before 1970", sys_days{1969y / 7 / 20} + 20h + 17min + 40s + 5us, "moon", {}, {}},
      {"empty everything", system_clock::time_point{}, "", {{"", ""}}, {{"", {}}}},
  };
  for (const Case& c : cases) {
    const logging::Spans* spans = c.spans.empty() ? nullptr : &c.spans;
    EXPECT_EQ(logging::format_line(c.at, logging::Level::Warn, "tallyroom::x\"y", c.message, c.fields, spans),
              library_line(c.at, logging::Level::Warn, "tallyroom::x\"y", c.message, c.fields, spans))
        << c.name;
  }
}

struct FilterCase {
  const char* filter;
  logging::Level level;
  const char* target;
  bool enabled;
};

TEST(Log, FilterDirectives) {
  using L = logging::Level;
  // In "warn,tallyroom::http=debug" the bare level is the default for targets that no prefix
  // matches: debug passes for tallyroom::http, while tallyroom::jobs falls back to warn and is
  // refused.
  const FilterCase cases[] = {
      {"info", L::Info, "tallyroom", true},
      {"info", L::Debug, "tallyroom", false},
      {"warn", L::Info, "tallyroom::http", false},
      {"debug", L::Debug, "anything", true},
      {"WARN", L::Warn, "x", true},
      {"warn,tallyroom::http=debug", L::Debug, "tallyroom::http", true},
      {"warn,tallyroom::http=debug", L::Debug, "tallyroom::jobs", false},
      {"warn,tallyroom::http=debug", L::Info, "tallyroom", false},
      // The most specific prefix wins, whatever the order of the directives.
      {"tallyroom::http=trace,tallyroom=error", L::Debug, "tallyroom::http::router", true},
      {"tallyroom=error,tallyroom::http=trace", L::Info, "tallyroom::jobs", false},
      // A prefix matches whole path segments only.
      {"tallyroom::http=trace", L::Debug, "tallyroom::https", false},
      {"tallyroom=debug", L::Debug, "tallyroom", true},
      // Without directives only errors pass.
      {"", L::Warn, "tallyroom", false},
      {"", L::Error, "tallyroom", true},
  };
  for (const auto& c : cases) {
    auto f = logging::Filter::parse(c.filter);
    // Stops the test before f is dereferenced without a value.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

// The refused forms are an unknown level, alone or after a target, an empty target, a target with
// a space, and a second equals sign.
TEST(Log, UnparsableFiltersAreRefused) {
  for (const char* text : {"loud", "tallyroom=loud", "=info", "a b=info", "info=debug=trace"})
    EXPECT_FALSE(logging::Filter::parse(text)) << text;
}

// Lines written at once by several threads into a pipe each arrive whole, the long ones too (a
// pipe may split a write of more than PIPE_BUF bytes).
TEST(Log, LinesFromManyThreadsArriveWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Text still buffered in stdout would otherwise be flushed into the pipe later and counted as
  // log lines.
  std::fflush(stdout);
  // Keeps the real standard output reachable; once descriptor 1 points at the pipe, this copy is
  // the way back.
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  std::string received;
  // Has to read while the writers run: they send about 1.9 MB, far more than a pipe holds by
  // default, and would block with nobody reading.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  // With the thread digit and the newline the lines are 102, 4002 and 20002 bytes long, so on
  // Linux, where PIPE_BUF is 4096, the last kind exceeds it.
  const std::vector<std::string> texts = {std::string(100, 'a'), std::string(4000, 'b'), std::string(20000, 'c')};
  constexpr int kThreads = 4;
  constexpr int kLines = 60;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logging::print_line(std::to_string(t) + texts[(t + i) % texts.size()]);
    });
  for (auto& w : writers) w.join();
  ::dup2(saved, 1);  // closes the pipe's last writing end: the reader sees its end
  ::close(saved);
  // Joined after descriptor 1 is restored; before that a writing end is still open and read()
  // would never return 0.
  reader.join();
  ::close(fds[0]);

  std::map<std::string, int> seen;
  std::size_t start = 0;
  // start ends just past the last newline, so it equals the size only if no partial line follows.
  for (std::size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1)
    ++seen[received.substr(start, nl - start)];
  EXPECT_EQ(start, received.size()) << "the output ends with a whole line";
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) ++expected[std::to_string(t) + texts[(t + i) % texts.size()]];
  // Four threads times three texts make 12 distinct lines, 20 of each. Comparing inside
  // EXPECT_TRUE keeps a mismatch from printing keys of up to 20001 characters.
  EXPECT_TRUE(seen == expected) << seen.size() << " distinct lines";
}

}  // namespace
