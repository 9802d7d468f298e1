// The bounded line reader over a pipe.
#include "line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

using tools::LineReader;
using Kind = LineReader::Kind;

struct Read {
  Kind kind;
  std::string line;
  bool operator==(const Read&) const = default;
};

// Everything the reader gives for `input` (written whole, then closed), up to its first end or
// refusal.
std::vector<Read> read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Nothing reads yet, so the whole input has to fit in the pipe's buffer; a larger one would
  // block here forever.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<Read> out;
  for (;;) {
    auto r = reader.next();
    out.push_back({r.kind, r.line});
    // A refusal ends the loop as the end of input does, so a case that expects too_long has it as
    // its last entry.
    if (r.kind != Kind::line) break;
  }
  ::close(fds[0]);
  return out;
}

TEST(LineReader, LinesAndTheirBounds) {
  const std::string max(tools::kMaxLineBytes, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<Read> expected;
  };
  // The bound counts the text without its line ending, so a full line followed by CR LF still
  // passes. A CR is dropped only directly before LF: "a\rb" and a final "c\r" keep theirs, and a
  // CR after a full line counts as one byte too many once something other than LF follows.
  const std::vector<Case> cases = {
      {"lf_and_crlf", "a\nb\r\nc", {{Kind::line, "a"}, {Kind::line, "b"}, {Kind::line, "c"}, {Kind::end, ""}}},
      {"empty_lines", "\n\r\n", {{Kind::line, ""}, {Kind::line, ""}, {Kind::end, ""}}},
      {"lone_cr_kept", "a\rb\nc\r", {{Kind::line, "a\rb"}, {Kind::line, "c\r"}, {Kind::end, ""}}},
      {"nothing", "", {{Kind::end, ""}}},
      {"longest_line", max + "\n", {{Kind::line, max}, {Kind::end, ""}}},
      {"longest_line_crlf", max + "\r\n", {{Kind::line, max}, {Kind::end, ""}}},
      {"longest_line_at_end", max, {{Kind::line, max}, {Kind::end, ""}}},
      {"one_byte_over", max + "x\n", {{Kind::too_long, ""}}},
      {"one_byte_over_crlf", max + "x\r\n", {{Kind::too_long, ""}}},
      {"one_byte_over_at_end", max + "x", {{Kind::too_long, ""}}},
      {"cr_then_more", max + "\rx\n", {{Kind::too_long, ""}}},
      {"after_a_good_line", "ok\n" + max + "xx", {{Kind::line, "ok"}, {Kind::too_long, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.input), c.expected) << c.name;
}

TEST(LineReader, StopsReadingALongLineEarly) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string input(60000, 'x');
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), 60000);
  ::close(fds[1]);
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.next().kind, Kind::too_long);
  size_t left = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) left += static_cast<size_t>(n);
  // The reader may take the longest line and two bytes more, room for CR LF, before it has to
  // decide. Everything after that must still be in the pipe, which shows that the length of the
  // input does not change how much is read.
  EXPECT_EQ(left, 60000 - (tools::kMaxLineBytes + 2));
  ::close(fds[0]);
}

}  // namespace
