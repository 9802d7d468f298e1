#include "log.hpp"

#include <gtest/gtest.h>

#include "json.hpp"

namespace {

using namespace std::chrono;

TEST(Log, LineHasTheKeysInOrderAndSixFractionalDigits) {
  auto at = sys_days{2025y / 3 / 4} + 12h + 34min + 56s + 789012us;
  std::string line = logging::format_line(at, logging::Level::Info, "tallyroom", "tallyroom listening",
                                          {{"addr", "127.0.0.1:8788"}}, nullptr);
  EXPECT_EQ(line,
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
  EXPECT_EQ(line,
            R"({"timestamp":"1970-01-01T00:00:00.000000Z","level":"ERROR","fields":{"message":"boom","status":500,"ok":false},"target":"tallyroom::http","spans":[{"request_id":"abc","name":"request"},{"kind":"transcribe","attempt":2,"name":"job"}]})");
}

TEST(Log, FieldOrderIsDeclarationOrderNotAlphabetical) {
  std::string line = logging::format_line(system_clock::time_point{}, logging::Level::Info, "t", "request",
                                          {{"method", "GET"}, {"path", "/health"}, {"status", 200}, {"ms", 3}}, nullptr);
  EXPECT_NE(line.find(R"("fields":{"message":"request","method":"GET","path":"/health","status":200,"ms":3})"),
            std::string::npos);
}

TEST(Log, InvalidUtf8InAFieldDoesNotBreakTheLine) {
  std::string line =
      logging::format_line(system_clock::time_point{}, logging::Level::Info, "t", "m", {{"v", "\xff"}}, nullptr);
  EXPECT_TRUE(nlohmann::json::accept(line));
}

struct FilterCase {
  const char* filter;
  logging::Level level;
  const char* target;
  bool enabled;
};

TEST(Log, FilterDirectives) {
  using L = logging::Level;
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
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(Log, UnparsableFiltersAreRefused) {
  for (const char* text : {"loud", "tallyroom=loud", "=info", "a b=info", "info=debug=trace"})
    EXPECT_FALSE(logging::Filter::parse(text)) << text;
}

}  // namespace
