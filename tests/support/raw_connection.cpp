// A raw TCP connection to a loopback server (RawConnection): bytes sent as they are, answers read
// whole or cut short, the close seen from this side.
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "domain/percent.hpp"
#include "support/builders.hpp"
#include "support/forms.hpp"
#include "support/support_parts.hpp"
#include "support/wait.hpp"
#include "top/boot.hpp"

using base::Clock;

namespace testsupport {

using parts::Clock;
using parts::loopback;
using parts::lower_ascii;

// ---- RawConnection ----

RawConnection::RawConnection(std::uint16_t port, const char* from) {
  // A failure in any step closes the descriptor and leaves fd_ at -1 instead of throwing, and the
  // other methods take -1 to mean there is no connection.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && from) {
    // Only the source address is chosen: the port stays zero, so the kernel picks a free one.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  sockaddr_in addr = loopback(port);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t RawConnection::local_port() const {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::unique_ptr<RawConnection> sending(std::uint16_t port, std::string_view request, const char* from) {
  auto c = std::make_unique<RawConnection>(port, from);
  // A connection that could not be made shows up here too, because sending on descriptor -1 fails.
  if (!c->send(request)) return nullptr;
  return c;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop drops what was taken and sends the
    // rest. MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would by
    // default end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Closes the sending half only: the server reads end of input, while its answer can still be
// received.
bool RawConnection::finish_sending() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

void RawConnection::reset() {
  if (fd_ < 0) return;
  // Linger switched on with zero seconds makes close drop the connection with a reset instead of
  // the usual orderly end.
  const linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd_);
  fd_ = -1;
  ended_ = true;
}

// Makes one read into buffer_. The result is empty once the deadline passes, positive for bytes
// added, zero for the peer's close and negative for an error, with errno left for the caller.
std::optional<long> RawConnection::receive_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the time left is worked out afresh.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) ended_ = true;
    return n;
  }
}

std::optional<std::string> RawConnection::read_response(std::chrono::milliseconds limit) {
  return read_answer(limit, true);
}

std::optional<std::string> RawConnection::read_head_response(std::chrono::milliseconds limit) {
  return read_answer(limit, false);
}

std::optional<std::string> RawConnection::read_answer(std::chrono::milliseconds limit, bool with_body) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The buffer is searched before the socket is read, because an earlier read may have brought
    // in the start of the next answer, or all of it.
    auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = lower_ascii(buffer_.substr(0, end));
      std::size_t length = 0;
      auto cl = head.find("\r\ncontent-length:");
      // The searched text is 17 characters long, so the number starts at cl + 17. With the blank
      // line at 40 and a length of 5, 40 + 4 + 5 = 49 bytes are taken, and later ones stay for the
      // next call.
      if (cl != std::string::npos && with_body) length = std::stoul(head.substr(cl + 17));
      if (buffer_.size() >= end + 4 + length) {
        std::string out = buffer_.substr(0, end + 4 + length);
        buffer_.erase(0, end + 4 + length);
        return out;
      }
    }
    auto n = receive_until(deadline);
    if (!n || *n <= 0) return std::nullopt;
  }
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto n = receive_until(deadline);
    if (!n) return false;
    // Bytes that arrive first go to buffer_ and the wait goes on; a reset counts as a close just
    // as an orderly end does.
    if (*n == 0 || (*n < 0 && errno == ECONNRESET)) return true;
  }
}

}  // namespace testsupport
