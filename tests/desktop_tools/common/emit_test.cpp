// The JSON-line writer: what is written, what is dropped, and lines from many threads.
#include "emit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Everything written to a pipe by `write`, read on another thread so that the pipe never fills.
std::string captured(const std::function<void(int)>& write) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  });
  write(fds[1]);
  ::close(fds[1]);
  // The reader's loop ends when read returns 0, and a pipe gives that only after its write end is
  // closed. Joining before the close above would therefore wait forever, and `out` is complete
  // only after the join.
  reader.join();
  ::close(fds[0]);
  return out;
}

TEST(Serialise, OneCompactLine) {
  EXPECT_EQ(tools::serialise({{"type", "level"}, {"path", "/tmp/a b"}, {"name", "Microfone — São"}, {"n", 1.5}}),
            "{\"n\":1.5,\"name\":\"Microfone — São\",\"path\":\"/tmp/a b\",\"type\":\"level\"}");
  EXPECT_EQ(tools::serialise({{"text", "line\nbreak"}}), "{\"text\":\"line\\nbreak\"}");
}

TEST(Serialise, NothingForWhatCannotBeWritten) {
  EXPECT_FALSE(tools::serialise(json::array({1, 2})));
  EXPECT_FALSE(tools::serialise("text"));
  EXPECT_FALSE(tools::serialise({{"name", std::string("Mic\xff")}}));
  // The JSON library would print NaN and infinity as null, so expecting no line at all shows that
  // such numbers are looked for, also inside nested objects.
  EXPECT_FALSE(tools::serialise({{"level", std::nan("")}}));
  EXPECT_FALSE(tools::serialise({{"nested", {{"level", INFINITY}}}}));
}

TEST(Emit, DropsMessagesOverTheLimit) {
  // {"a":"xxx…"} is 8 bytes around the text.
  json largest = {{"a", std::string(tools::kMaxMessageBytes - 8, 'x')}};
  json too_large = {{"a", std::string(tools::kMaxMessageBytes - 7, 'x')}};
  std::string out = captured([&](int fd) {
    tools::emitTo(fd, too_large);
    tools::emitTo(fd, largest);
    tools::emitTo(fd, {{"bad", std::string("\xc3")}});
  });
  // Only `largest` gets through: 8 bytes of frame and kMaxMessageBytes - 8 of text make exactly
  // the limit. The extra byte is the newline, which the limit does not count.
  EXPECT_EQ(out.size(), tools::kMaxMessageBytes + 1);
  EXPECT_EQ(out.back(), '\n');
}

TEST(Emit, LinesFromManyThreadsNeverMix) {
  constexpr int kThreads = 4, kEach = 25;
  std::string out = captured([&](int fd) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([fd, t] {
        // A line of over 100,000 bytes is far more than a pipe writes atomically, so writers that
        // did not take turns would interleave. Each thread's own letter shows bytes from another
        // line even where the JSON still parses.
        for (int i = 0; i < kEach; ++i) tools::emitTo(fd, {{"t", t}, {"pad", std::string(100000, 'a' + t)}});
      });
    }
    for (auto& w : writers) w.join();
  });
  int lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    json j = json::parse(out.substr(start, nl - start), nullptr, false);
    ASSERT_TRUE(j.is_object()) << "line " << lines << " is torn";
    EXPECT_EQ(j["pad"], std::string(100000, static_cast<char>('a' + j["t"].get<int>())));
  }
  EXPECT_EQ(lines, kThreads * kEach);
  EXPECT_EQ(start, out.size());
}

}  // namespace
