/*
 * Checks the logger at two levels: the bytes of a line as the formatting functions return them,
 * and the lines that reach standard output when threads print, hold and flush them. Formatted
 * lines are compared with literals or with the line a second writer makes of the same input. The
 * output tests swap descriptor 1 for a pipe or a temporary file, log from threads of their own,
 * then split what arrived at the newlines. The filter is shared by all threads, so a test that
 * logs through it sets the one it needs first.
 */
#include "base/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

TEST(Log, LineHasTheKeysInOrderAndSixFractionalDigits) {
  auto at = sys_days{2025y / 3 / 4} + 12h + 34min + 56s + 789012us;
  std::string line = logging::format_line(at, logging::Level::Info, "tallyroom", "tallyroom listening",
                                          {{"addr", "127.0.0.1:8788"}}, nullptr);
  EXPECT_EQ(
      line,
      R"({"timestamp":"2025-03-04T12:34:56.789012Z","level":"INFO","fields":{"message":"tallyroom listening","addr":"127.0.0.1:8788"},"target":"tallyroom"})");
}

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
  EXPECT_EQ(
      line,
      R"({"timestamp":"1970-01-01T00:00:00.000000Z","level":"ERROR","fields":{"message":"boom","status":500,"ok":false},"target":"tallyroom::http","spans":[{"request_id":"abc","name":"request"},{"kind":"transcribe","attempt":2,"name":"job"}]})");
}

TEST(Log, FieldOrderIsDeclarationOrderNotAlphabetical) {
  std::string line =
      logging::format_line(system_clock::time_point{}, logging::Level::Info, "t", "request",
                           {{"method", "GET"}, {"path", "/health"}, {"status", 200}, {"ms", 3}}, nullptr);
  EXPECT_NE(line.find(R"("fields":{"message":"request","method":"GET","path":"/health","status":200,"ms":3})"),
            std::string::npos);
}

TEST(Log, InvalidUtf8InAFieldDoesNotBreakTheLine) {
  std::string line =
      logging::format_line(system_clock::time_point{}, logging::Level::Info, "t", "m", {{"v", "\xff"}}, nullptr);
  // Validity is all that is asked here; which bytes stand in for the bad one is settled by the
  // comparison with the JSON library below.
  EXPECT_TRUE(nlohmann::json::accept(line));
}

// The JSON library's own writing of a line: the direct writer must give the same bytes.
std::string library_line(system_clock::time_point at, logging::Level level, std::string_view target,
                         std::string_view message, const std::vector<logging::Field>& fields,
                         const logging::Spans* spans) {
  // Assigning by key makes a repeated key keep its first place and take its last value: the fields
  // k=1 and k="two" give one "k":"two", and a field named message replaces the line's own message
  // at the front.
  auto put = [](nlohmann::ordered_json& obj, const logging::Field& f) {
    std::visit([&](const auto& v) { obj[f.key] = v; }, f.value);
  };
  // Indexed by the enum's number, so the names must stand in the order of logging::Level.
  static const char* kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  nlohmann::ordered_json line;
  auto secs = floor<seconds>(at);
  // Rounding down keeps the fraction positive before 1970: 20:17:40.000005 in 1969 gives second 40
  // and 5 microseconds, where cutting towards zero would give second 41 and a negative remainder.
  line["timestamp"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, (floor<microseconds>(at) - secs).count());
  line["level"] = kLevels[static_cast<int>(level)];
  nlohmann::ordered_json fobj = nlohmann::ordered_json::object();
  fobj["message"] = std::string(message);
  for (const auto& f : fields) put(fobj, f);
  line["fields"] = std::move(fobj);
  line["target"] = std::string(target);
  if (spans && !spans->empty()) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& s : *spans) {
      nlohmann::ordered_json sobj = nlohmann::ordered_json::object();
      for (const auto& f : s.fields) put(sobj, f);
      // Set after the fields, so the span's name wins over a field called name, though in that
      // field's place: the span "s" with name="shadow" and a=1 becomes {"name":"s","a":1}.
      sobj["name"] = s.name;
      arr.push_back(std::move(sobj));
    }
    line["spans"] = std::move(arr);
  }
  // Compact output with accents left as UTF-8. The replace handler puts U+FFFD where bytes are
  // invalid; the library's default would throw instead.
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
  const auto t = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999999us;
  const std::string controls{"a\x01\x1f\x7f\b\f\n\r\t\"\\/z", 13};
  // The invalid UTF-8 row has a stray byte, sequences cut short in a value and in a key, and an
  // encoded surrogate. The big number is the largest unsigned 64-bit value, which a signed integer
  // or a double could not carry exactly.
  const Case cases[] = {
      {"plain request line",
       t,
       "request",
       {{"request_id", "0b6f"}, {"method", "GET"}, {"path", "/health"}, {"status", 200}, {"ms", 0}},
       {{"request", {{"request_id", "0b6f"}}}}},
      {"escapes and control bytes", t, controls, {{controls, controls}}, {{controls, {{"k", controls}}}}},
      {"accents and emoji", t, "Reunião 🎉", {{"título", "ação — “aspas”"}}, {}},
      {"invalid UTF-8", t, "m\xff", {{"v", "a\xc3"}, {"w\xe2\x82", "\xed\xa0\x80"}}, {}},
      {"numbers and booleans",
       t,
       "n",
       {{"neg", -42}, {"big", std::uint64_t{18446744073709551615ull}}, {"f", 1.5}, {"g", 2.0}, {"b", true}},
       {}},
      {"a field named message", t, "first", {{"message", "second"}, {"x", 1}}, {}},
      {"repeated keys", t, "m", {{"k", 1}, {"k", "two"}}, {{"s", {{"name", "shadow"}, {"a", 1}}}}},
      {"before 1970", sys_days{1969y / 7 / 20} + 20h + 17min + 40s + 5us, "moon", {}, {}},
      {"empty everything", system_clock::time_point{}, "", {{"", ""}}, {{"", {}}}},
  };
  for (const Case& c : cases) {
    const logging::Spans* spans = c.spans.empty() ? nullptr : &c.spans;
    // The target has a quotation mark in it, so its escaping is compared in each row too.
    EXPECT_EQ(logging::format_line(c.at, logging::Level::Warn, "tallyroom::x\"y", c.message, c.fields, spans),
              library_line(c.at, logging::Level::Warn, "tallyroom::x\"y", c.message, c.fields, spans))
        << c.name;
  }
}

// The line every request ends with is written without the general writer, into the same bytes.
TEST(Log, TheRequestLineIsTheGeneralWritersLineOfItsFields) {
  struct Case {
    const char* name;
    system_clock::time_point at;
    std::string path;
    std::string method = "GET";
    int status = 200;
    std::int64_t ms = 0;
  };
  const auto t = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999999us;
  // The rows run in this order on purpose of the clock: t + 1us turns the year, to
  // 2027-01-01T00:00:00.000000Z, and the next row goes back to 23:59:58.999999, so a date kept
  // from an earlier call would show. The length 12 of the escaped path takes in the literal's
  // closing zero byte, which must be escaped as well.
  const Case cases[] = {
      {"plain", t, "/health"},
      {"the next second", t + 1us, "/assets/app.css"},
      {"the second before again", t - 1s, "/"},
      {"quotation marks, backslashes and control bytes", t, std::string("/a\"b\\c\x01\x1f\x7f\td", 12)},
      {"accents", t, "/pessoas/joão", "HEAD", 404, 12},
      {"invalid UTF-8", t, "/m\xff\xc3", "POST", 503, 120000},
      {"before 1970", sys_days{1969y / 7 / 20} + 20h + 17min + 40s + 5us, "/x"},
      // The clock counts nanoseconds: its instants run from 1677 to 2262, no further.
      {"the clock's first year", sys_days{1677y / 9 / 22} + 1us, "/x"},
      {"the clock's last year", sys_days{2262y / 4 / 11} + 1us, "/x"},
      {"a whole second", sys_days{2025y / 1 / 1}, "/x", "GET", -1, -5},
  };
  const std::string id = "0b6f2a7e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  for (const Case& c : cases) {
    // The expected line fixes what the short form leaves unsaid: level Info, target
    // tallyroom::http, message "request", no spans, and the fields in this order.
    EXPECT_EQ(logging::format_request(c.at, id, c.method, c.path, c.status, c.ms),
              logging::format_line(
                  c.at, logging::Level::Info, "tallyroom::http", "request",
                  {{"request_id", id}, {"method", c.method}, {"path", c.path}, {"status", c.status}, {"ms", c.ms}},
                  nullptr))
        << c.name;
  }
}

// One question to a filter: whether a line of this level and target passes the directives in the
// text.
struct FilterCase {
  const char* filter;
  logging::Level level;
  const char* target;
  bool enabled;
};

TEST(Log, FilterDirectives) {
  using L = logging::Level;
  // A bare level is the default for targets that no prefix matches. With
  // "warn,tallyroom::http=debug", a debug line of tallyroom::http meets its own directive and
  // passes, while one of tallyroom::jobs falls back to warn and is dropped. Level names are read
  // in either case.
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
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(Log, UnparsableFiltersAreRefused) {
  // An unknown level is refused bare or after the equals sign, as are an empty target, a target
  // with a space and a second equals sign. The whole text is refused rather than the bad directive
  // skipped.
  for (const char* text : {"loud", "tallyroom=loud", "=info", "a b=info", "info=debug=trace"})
    EXPECT_FALSE(logging::Filter::parse(text)) << text;
}

// Standard output into a pipe, read on a thread of its own, while it lives; `finish` puts
// standard output back and gives all that came through.
class StdoutThroughAPipe {
 public:
  StdoutThroughAPipe() {
    if (::pipe(fds_) != 0) std::abort();
    // Text still in the stdio buffer must go to the real output before descriptor 1 changes, or it
    // would turn up among the lines under test.
    std::fflush(stdout);
    // Once the pipe's writing end has been copied over descriptor 1 and closed, descriptor 1 is
    // its one writing end in this process. The reader's end of file depends on that.
    saved_ = ::dup(1);
    ::dup2(fds_[1], 1);
    ::close(fds_[1]);
    // Reading goes on while the test writes, because a pipe holds a limited amount and the writers
    // would block once it was full. Only this thread touches received_ until finish has joined it.
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) received_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~StdoutThroughAPipe() { finish(); }
  // Works once and then just returns the text again, so the destructor may follow an explicit
  // call. The order matters: output is put back first so that the reader meets its end, then the
  // join makes received_ complete, and the reading end is closed last. Threads that print must be
  // done before the call, or their later lines go to the real output.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);  // closes the pipe's last writing end: the reader sees its end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(fds_[0]);
    }
    return received_;
  }

 private:
  int fds_[2] = {-1, -1};
  // Negative once standard output has been put back.
  int saved_ = -1;
  std::thread reader_;
  std::string received_;
};

// Lines written at once by several threads into a pipe each arrive whole, the long ones too (a
// pipe may split a write of more than PIPE_BUF bytes).
TEST(Log, LinesFromManyThreadsArriveWholeThroughAPipe) {
  StdoutThroughAPipe pipe;
  // With the thread's digit and the newline the lines take 102, 4002 and 20002 bytes; on Linux,
  // where PIPE_BUF is 4096, the last is over the limit.
  const std::vector<std::string> texts = {std::string(100, 'a'), std::string(4000, 'b'), std::string(20000, 'c')};
  constexpr int kThreads = 4;
  constexpr int kLines = 60;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logging::print_line(std::to_string(t) + texts[(t + i) % texts.size()]);
    });
  for (auto& w : writers) w.join();
  const std::string received = pipe.finish();

  // Lines are counted, not compared in sequence, since the threads may interleave in any order.
  // Four threads and three texts make 12 distinct lines of 20 copies each, so a lost, doubled or
  // torn line changes the map.
  std::map<std::string, int> seen;
  std::size_t start = 0;
  for (std::size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1)
    ++seen[received.substr(start, nl - start)];
  EXPECT_EQ(start, received.size()) << "the output ends with a whole line";
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) ++expected[std::to_string(t) + texts[(t + i) % texts.size()]];
  // A plain truth check keeps a failure from printing the maps, whose keys run to 20001
  // characters.
  EXPECT_TRUE(seen == expected) << seen.size() << " distinct lines";
}

}  // namespace

namespace {

// Standard output into a temporary file while it lives; `text` is what has been written so far.
class StdoutToFile {
 public:
  StdoutToFile() {
    std::fflush(stdout);
    char name[] = "/tmp/log-test-XXXXXX";
    // The name is removed straight after opening; the file lives on through its descriptors and
    // leaves nothing behind when they close.
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~StdoutToFile() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(fd_);
  }
  std::string text() const {
    // Seeking to the end gives the size. Descriptor 1 is a copy of fd_ and shares its offset, so
    // the seek must leave it at the end, where the next line belongs; pread then reads from the
    // start without moving it.
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    // A failed or short read gives "?", which cannot be mistaken for a file with nothing written
    // to it.
    if (!out.empty() && ::pread(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "?";
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// The messages of the log lines in `text`, in order.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A piece after the last newline is left out, and a line that is not JSON makes the parser
  // throw, which fails the test.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start))["fields"]["message"]);
  return out;
}

using Messages = std::vector<std::string>;

}  // namespace

// A thread that holds its lines writes them only when told to, a warning or a full batch, and
// always in the order they were logged.
TEST(Log, HeldLinesWaitForTheirFlushAndKeepTheirOrder) {
  logging::set_filter(logging::Filter::info());
  StdoutToFile out;
  int scheduled = 0;
  std::thread([&] {
    // The callback is how the logger asks for a flush; here it merely counts the requests, so
    // nothing is written until the test calls flush_held itself.
    logging::hold_lines([](void* n) { ++*static_cast<int*>(n); }, &scheduled);
    logging::info("t", "a1");
    logging::info("t", "a2");
    EXPECT_EQ(out.text(), "") << "held lines are not written before their flush";
    EXPECT_EQ(scheduled, 1) << "one flush asked for the batch";
    logging::flush_held();
    EXPECT_EQ(messages(out.text()), (Messages{"a1", "a2"}));

    logging::info("t", "b1");
    logging::warn("t", "w");
    EXPECT_EQ(messages(out.text()), (Messages{"a1", "a2", "b1", "w"})) << "a warning takes the held lines along";
    // The second request came from b1, the first line of a new batch; the warning wrote the batch
    // without asking for another.
    EXPECT_EQ(scheduled, 2);

    // The four short lines so far stay well under 1000 bytes, so passing that size means the batch
    // has written itself. The cap of 100 lines, over 30000 characters, ends the loop if that never
    // happens.
    const std::string long_text(300, 'x');
    int logged = 0;
    while (out.text().size() < 1000 && logged < 100) logging::info("t", long_text + std::to_string(logged++));
    EXPECT_LT(logged, 100) << "a batch of several kilobytes is written without its flush";
    logging::info("t", "last held");
    // Leaving the holding mode writes what is still held, so "last held" comes out ahead of the
    // line logged directly after it.
    logging::stop_holding();
    logging::info("t", "not held");
    Messages all = messages(out.text());
    // Four lines from before the loop, the loop's own, and the last two. It must hold before the
    // indexing below, which starts at 4 for the same reason.
    ASSERT_EQ(all.size(), 4u + static_cast<std::size_t>(logged) + 2u);
    for (int i = 0; i < logged; ++i) EXPECT_EQ(all[4 + static_cast<std::size_t>(i)], long_text + std::to_string(i));
    EXPECT_EQ(all[all.size() - 2], "last held");
    EXPECT_EQ(all.back(), "not held");
  }).join();
}

// Batches written by several threads at once into a pipe, beside plain lines, arrive as whole
// lines, each thread's in its order.
TEST(Log, HeldBatchesFromManyThreadsArriveWholeThroughAPipe) {
  logging::set_filter(logging::Filter::info());
  StdoutThroughAPipe pipe;
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      // Threads 0 and 2 hold their lines, 1 and 3 write each at once. The callback does nothing,
      // so flushing is left to the loop, to a full batch and to stop_holding.
      if (t % 2 == 0) logging::hold_lines([](void*) {}, nullptr);
      for (int i = 0; i < kLines; ++i) {
        logging::info("t", fmt::format("{} {} {}", t, i, std::string(static_cast<std::size_t>(i * 7 % 900), 'q')));
        if (i % 37 == 0) logging::flush_held();
      }
      logging::stop_holding();
    });
  for (auto& w : writers) w.join();
  const std::string received = pipe.finish();

  // The number each thread's next line should carry. A gap, a repeat or a swap within one thread
  // shows as a mismatch, however the threads mix.
  std::vector<int> next(kThreads, 0);
  for (const std::string& m : messages(received)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "%d %d", &t, &i), 2) << m.substr(0, 40);
    // Guards the index into next, as the number was read from the output.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "thread " << t;
  }
  // Catches lines missing at a thread's end, which leave no later number to mismatch.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kLines) << "thread " << t;
}

// A thread keeps what the filter said of request lines, but a new filter is heeded at once.
TEST(Log, RequestLinesFollowTheFilterAsItChanges) {
  StdoutToFile out;
  auto ids = [&] {
    std::vector<std::string> seen;
    const std::string text = out.text();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      seen.push_back(nlohmann::json::parse(text.substr(start, nl - start))["fields"]["request_id"]);
    return seen;
  };
  // All five requests come from one thread, so an answer remembered under an earlier filter would
  // be wrong for a later one. The directive for tallyroom::http beats the bare level both ways: it
  // drops request 2 under info and lets request 3 through under warn. Request 4 falls to the bare
  // error level, and 5 shows that the way back works too.
  std::thread([&] {
    logging::set_filter(logging::Filter::info());
    logging::request("1", "GET", "/", 200, 0);
    logging::set_filter(*logging::Filter::parse("info,tallyroom::http=warn"));
    logging::request("2", "GET", "/", 200, 0);
    logging::set_filter(*logging::Filter::parse("warn,tallyroom::http=info"));
    logging::request("3", "GET", "/", 200, 0);
    logging::set_filter(*logging::Filter::parse("error"));
    logging::request("4", "GET", "/", 200, 0);
    logging::set_filter(logging::Filter::info());
    logging::request("5", "GET", "/", 200, 0);
  }).join();
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "3", "5"}));
}
