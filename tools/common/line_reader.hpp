// Reads request lines from a descriptor without ever holding an unbounded line.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

// The longest accepted line, in bytes, without its line break.
inline constexpr std::size_t kMaxLineBytes = 4096;

class LineReader {
 public:
  enum class Kind { line, too_long, end };
  struct Result {
    Kind kind = Kind::end;
    std::string line;  // for Kind::line: the line without "\n" or "\r\n"
  };

  // Reads from `fd`, which stays the caller's.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, blocking until it is complete. A line longer than kMaxLineBytes is
  // too_long as soon as that is certain: no more than kMaxLineBytes + 2 bytes of it are ever
  // read. Text after the last line break is a line of its own at end of input. A read error
  // counts as end of input.
  Result next();

 private:
  int fd_;
  std::string buffer_;  // never holds more than kMaxLineBytes + 2 bytes
  bool ended_ = false;
};

}  // namespace tools
