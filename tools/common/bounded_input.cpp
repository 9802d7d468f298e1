#include "bounded_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tools {

std::optional<std::string> readBoundedInput(int fd, std::size_t limit) {
  std::string bytes;
  char chunk[2048];
  while (bytes.size() <= limit) {
    size_t want = std::min(sizeof chunk, limit + 1 - bytes.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace tools
