// A scripted HTTP/1.1 server on 127.0.0.1 (or another loopback address) for tests of the outbound clients.
//
//   teststub::StubServer stub;
//   stub.push({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
//   ... send a request to stub.url("/v1/audio/transcriptions") ...
//   auto seen = stub.requests();  // method, target, headers and body of each request
//
// Answers are taken in order, one per request, whatever the connection; when none is left the
// fallback answer is sent (500 with "stub: no answer scripted" unless set). Each connection is
// served by a thread of its own and kept alive between requests unless an answer says `close`.
// Header-only so that any test file can include it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace teststub {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Answer {
  int status = 200;
  Headers headers{};  // sent as given; Content-Length is added unless given or `chunked`
  std::string body{};
  std::chrono::milliseconds delay{0};      // wait this long after the request before answering
  bool held = false;                       // wait for release() before answering
  std::optional<std::size_t> cut_after{};  // send only this many body bytes, then close
  bool stall = false;                      // with cut_after: stay silent with the connection open until the peer leaves
  bool chunked = false;                    // chunked transfer encoding instead of a Content-Length
  bool drop = false;                       // close the connection without any answer
  bool close = false;                      // "Connection: close" and close after this answer
};

// One request as the stub received it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;     // names in lower case
  std::string body;    // de-chunked

  std::optional<std::string> header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [k, v] : headers)
      if (k == wanted) return v;
    return std::nullopt;
  }
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    std::size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
};

class StubServer {
 public:
  // Listens on a free port of `address`, a loopback IPv4 address or "::1".
  explicit StubServer(std::string address = "127.0.0.1") : address_(std::move(address)) {
    const bool v6 = address_.find(':') != std::string::npos;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("stub: socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    sockaddr_in6 addr6{};
    addr.sin_family = AF_INET;
    addr6.sin6_family = AF_INET6;
    if (v6 ? ::inet_pton(AF_INET6, address_.c_str(), &addr6.sin6_addr) != 1
           : ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
      ::close(listen_fd_);
      throw std::runtime_error("stub: address");
    }
    auto* bound = v6 ? reinterpret_cast<sockaddr*>(&addr6) : reinterpret_cast<sockaddr*>(&addr);
    socklen_t len = v6 ? sizeof addr6 : sizeof addr;
    if (::bind(listen_fd_, bound, len) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, bound, &len) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("stub: bind");
    }
    port_ = ntohs(v6 ? addr6.sin6_port : addr.sin_port);
    if (v6) host_ = "[" + address_ + "]";
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("stub: pipe");
    }
    fallback_.status = 500;
    fallback_.body = "stub: no answer scripted";
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~StubServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    char c = 'x';
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://{address}:{port}" followed by the path.
  std::string url(std::string_view path = "/") const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }

  // Queues the answer to the next request that has none yet.
  void push(Answer a) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(a));
  }
  // The answer sent once the queue is empty.
  void set_fallback(Answer a) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(a);
  }

  // Every request received so far, in arrival order.
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // Lets the held answers go, those waiting and those to come.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Connections that ended, by either side.
  std::size_t closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits until at least n connections have ended; false when the limit passed first.
  bool wait_closed(std::size_t n, std::chrono::milliseconds limit = testsupport::kWaitLimit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_ >= n; });
  }

  // Waits until at least n requests have arrived; false when the limit passed first.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = testsupport::kWaitLimit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

 private:
  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
        std::lock_guard lock(mu_);
        ++closed_;
        cv_.notify_all();
      });
    }
  }

  // Waits for the socket to be ready; false when the server stops or the socket fails.
  bool ready(int fd, short events) const {
    while (true) {
      pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  // Appends what arrives next; false at the end of the stream or when the server stops.
  bool receive(int fd, std::string& buf) const {
    if (!ready(fd, POLLIN)) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool send_all(int fd, std::string_view data) const {
    while (!data.empty()) {
      if (!ready(fd, POLLOUT)) return false;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Takes one line ending in CRLF out of the buffer, reading more as needed.
  bool line(int fd, std::string& buf, std::string& out) const {
    std::size_t end;
    while ((end = buf.find("\r\n")) == std::string::npos)
      if (!receive(fd, buf)) return false;
    out = buf.substr(0, end);
    buf.erase(0, end + 2);
    return true;
  }

  bool exactly(int fd, std::string& buf, std::size_t n, std::string& out) const {
    while (buf.size() < n)
      if (!receive(fd, buf)) return false;
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }

  std::optional<Request> read_request(int fd, std::string& buf) const {
    Request r;
    std::string text;
    // Anything but a request line (a TLS handshake, say) ends the connection at once.
    if (buf.empty() && !receive(fd, buf)) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(buf[0])) && buf[0] != '\r') return std::nullopt;
    do {
      if (!line(fd, buf, text)) return std::nullopt;
    } while (text.empty());  // tolerate stray blank lines between requests
    std::size_t sp1 = text.find(' ');
    std::size_t sp2 = text.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    r.method = text.substr(0, sp1);
    r.target = text.substr(sp1 + 1, sp2 - sp1 - 1);
    while (true) {
      if (!line(fd, buf, text)) return std::nullopt;
      if (text.empty()) break;
      std::size_t colon = text.find(':');
      if (colon == std::string::npos) continue;
      std::string value = text.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      r.headers.emplace_back(Request::lower(text.substr(0, colon)), value);
    }
    if (auto expect = r.header("expect"); expect && Request::lower(*expect) == "100-continue")
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    auto encoding = r.header("transfer-encoding");
    if (encoding && Request::lower(*encoding).find("chunked") != std::string::npos) {
      while (true) {
        if (!line(fd, buf, text)) return std::nullopt;
        std::size_t size = std::stoul(text, nullptr, 16);
        if (size == 0) {
          do {
            if (!line(fd, buf, text)) return std::nullopt;
          } while (!text.empty());
          break;
        }
        if (!exactly(fd, buf, size, r.body) || !line(fd, buf, text)) return std::nullopt;
      }
    } else if (auto length = r.header("content-length")) {
      if (!exactly(fd, buf, std::stoul(*length), r.body)) return std::nullopt;
    }
    return r;
  }

  static bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return Request::lower(h.first) == Request::lower(name); });
  }

  // Sends the answer; false when the connection must end.
  bool answer(int fd, const Request& request, const Answer& a) const {
    bool head = request.method == "HEAD";
    bool bodiless = a.status < 200 || a.status == 204 || a.status == 304;
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + (a.status < 400 ? " OK" : " Error") + "\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    if (!bodiless) {
      if (a.chunked) out += "Transfer-Encoding: chunked\r\n";
      else if (!has_header(a.headers, "content-length"))
        out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    }
    if (a.close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!send_all(fd, out)) return false;
    if (head || bodiless) return !a.close;

    std::size_t limit = a.cut_after ? std::min(*a.cut_after, a.body.size()) : a.body.size();
    std::string_view body(a.body.data(), limit);
    constexpr std::size_t kPiece = 16384;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      std::string_view piece = body.substr(at, kPiece);
      if (a.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!send_all(fd, size) || !send_all(fd, piece) || !send_all(fd, "\r\n")) return false;
      } else if (!send_all(fd, piece)) {
        return false;
      }
    }
    if (a.cut_after) {
      if (a.stall) {
        std::string discard;
        while (receive(fd, discard)) discard.clear();
      }
      return false;
    }
    if (a.chunked && !send_all(fd, "0\r\n\r\n")) return false;
    return !a.close;
  }

  void serve(int fd) {
    std::string buf;
    while (true) {
      std::optional<Request> request;
      try {
        request = read_request(fd, buf);
      } catch (const std::exception&) {  // a malformed length
        return;
      }
      if (!request) return;
      Answer a;
      {
        std::unique_lock lock(mu_);
        seen_.push_back(*request);
        if (!queue_.empty()) {
          a = std::move(queue_.front());
          queue_.pop_front();
        } else {
          a = fallback_;
        }
        cv_.notify_all();
        if (a.delay.count() > 0 && cv_.wait_for(lock, a.delay, [&] { return stopping_; })) return;
        if (a.held) {
          cv_.wait(lock, [&] { return stopping_ || released_; });
          if (stopping_) return;
        }
      }
      if (a.drop) return;
      if (!answer(fd, *request, a)) return;
      if (auto connection = request->header("connection"); connection && Request::lower(*connection) == "close") return;
    }
  }

  std::string address_;
  std::string host_ = address_;  // as written in a URL: an IPv6 address in brackets
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::deque<Answer> queue_;
  Answer fallback_;
  std::vector<Request> seen_;
  std::size_t closed_ = 0;
  std::vector<std::thread> workers_;
};

// Lets the stub's held answers go when the scope ends, however it ends (a check that fails on
// the way included), so that what waits on them ends before the stub does.
struct Releasing {
  StubServer& stub;
  ~Releasing() { stub.release(); }
};

}  // namespace teststub
