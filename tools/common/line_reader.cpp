#include "line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tools {

namespace {

// Enough to tell a line that is too long even when it ends in "\r\n".
constexpr std::size_t kHeld = kMaxLineBytes + 2;

}  // namespace

LineReader::Result LineReader::next() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLineBytes) return {Kind::too_long, {}};
      return {Kind::line, std::move(line)};
    }
    // No line break yet: everything held belongs to one line.
    if (buffer_.size() >= kHeld) return {Kind::too_long, {}};
    if (ended_) {
      if (buffer_.empty()) return {Kind::end, {}};
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (line.size() > kMaxLineBytes) return {Kind::too_long, {}};
      return {Kind::line, std::move(line)};
    }
    char chunk[kHeld];
    std::size_t want = kHeld - buffer_.size();
    ssize_t n = ::read(fd_, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace tools
