/*
 * Parses DNS queries arriving on loopback sockets and builds the answers by hand from a list of
 * rules. The public methods run on the test's threads and touch the rules, counters and pace under
 * a mutex. One background thread polls the sockets, turns a query into a pending answer with a
 * send time, and sends it once that time comes. Pending answers and open TCP connections belong to
 * that thread and need no lock while it runs. The constructor binds both sockets before starting
 * the thread; the destructor wakes and joins it before closing anything.
 */
#include "support/name_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <thread>

namespace testdns {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint8_t kNoSuchName = 3;

// Rule names, query names and looked-up names all pass through here, so "Feed.Example.test." and
// "feed.example.test" compare equal. The cast to unsigned char is needed because tolower is
// undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// True when the rule's pattern (a name, or "*.suffix") covers the name.
bool covers(std::string_view pattern, std::string_view name) {
  if (pattern.starts_with("*.")) {
    // Keeping the dot stops "*.example.test" from covering "badexample.test". The size test asks
    // for something before the suffix, so "example.test" itself is not covered either.
    std::string_view suffix = pattern.substr(1);  // ".suffix"
    return name.size() > suffix.size() && name.ends_with(suffix);
  }
  return pattern == name;
}

// Big-endian, as DNS sends its numbers: bytes 0x01 0x2c give 300. The caller must have checked
// that at + 1 is inside the string.
std::uint16_t read16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

void put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v & 0xff);
}

// The question of a query: its name (lower case), type, and where the question ends.
struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::size_t end = 0;
};

// Walks the length-prefixed labels after the 12-byte header and joins them with dots. For
// "feed.example.test" the name takes 5 + 8 + 5 + 1 = 19 bytes, so with type and class `end` is 35.
// Nothing is returned for a message that is too short or has no question; such a message is
// neither counted nor answered.
std::optional<Question> question_of(const std::string& query) {
  if (query.size() < 12 || read16(query, 4) < 1) return std::nullopt;
  Question q;
  std::size_t at = 12;
  while (at < query.size()) {
    const auto len = static_cast<unsigned char>(query[at++]);
    if (len == 0) break;
    // A label holds at most 63 bytes. Larger length bytes, compression pointers among them, are
    // refused rather than followed.
    if (len > 63 || at + len > query.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(query, at, len);
    at += len;
  }
  // Type and class, two bytes each, must still follow the name; the class is stepped over without
  // being looked at.
  if (at + 4 > query.size()) return std::nullopt;
  q.type = read16(query, at);
  q.end = at + 4;
  q.name = lower(q.name);
  return q;
}

}  // namespace

struct NameServer::Impl {
  struct Rule {
    std::string pattern;
    std::vector<std::string> addresses;
    std::chrono::milliseconds delay{0};
    bool never = false;
    bool tcp_only = false;
  };
  // An answer to send once its time comes: over UDP to `to`, or over the TCP connection `fd`.
  struct Due {
    Clock::time_point at;
    std::string bytes;
    sockaddr_in to{};
    int fd = -1;
  };
  // A TCP connection with the bytes received that do not yet make a whole query.
  struct Stream {
    int fd = -1;
    std::string buffer;
  };

  int udp = -1;
  int tcp = -1;
  int wake[2] = {-1, -1};
  std::thread thread;

  // Guards the rules, the counters, `stopping` and `per_second`, which the test's threads share
  // with the serving thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Rule> rules;  // the latest rule of a pattern first
  std::map<std::string, std::size_t> counts;
  std::size_t total = 0;
  bool stopping = false;
  // The UDP queries taken a second; none: as many as come.
  std::optional<std::size_t> per_second;

  // Thread's own: the queries the pace lets be taken now (up to a second's), as of `refilled`.
  double takes = 0;
  Clock::time_point refilled = Clock::now();

  // Thread's own.
  std::vector<Due> due;
  std::vector<Stream> streams;

  // The answer to a query that came over UDP (`over_udp`) or TCP, and when to send it; nothing for a
  // query that is not answered.
  std::optional<Due> answer_to(const std::string& query, bool over_udp) {
    auto q = question_of(query);
    if (!q) return std::nullopt;
    // Copied while the lock is held, since the test may insert rules, moving the vector's
    // elements, while the answer is being built.
    std::optional<Rule> rule;
    {
      std::lock_guard lock(mutex);
      ++counts[q->name];
      ++total;
      // The first match wins and new rules go in front, so a later "*.suffix" rule overrides an
      // earlier one for an exact name under it.
      for (const Rule& r : rules)
        if (covers(r.pattern, q->name)) {
          rule = r;
          break;
        }
    }
    changed.notify_all();
    // Comes after the counting, so a test can wait for a query that will never be answered.
    if (rule && rule->never) return std::nullopt;
    const bool truncated = rule && rule->tcp_only && over_udp;

    std::vector<std::string> rdata;
    if (rule && !truncated)
      for (const std::string& text : rule->addresses) {
        // An address that does not parse in the family asked for is skipped. A name with a rule
        // but no fitting address thus gets a successful empty answer, not NXDOMAIN.
        in_addr v4{};
        in6_addr v6{};
        if (q->type == kTypeA && ::inet_pton(AF_INET, text.c_str(), &v4) == 1)
          rdata.emplace_back(reinterpret_cast<const char*>(&v4), sizeof v4);
        else if (q->type == kTypeAaaa && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
          rdata.emplace_back(reinterpret_cast<const char*>(&v6), sizeof v6);
      }
    std::string out = query.substr(0, 2);  // the id
    const std::uint16_t recursion = read16(query, 2) & 0x0100;
    // Response and recursion-available bits, the client's recursion-desired bit copied back, then
    // truncation and the result code. With recursion desired, a known name gives 0x8180, a
    // truncated answer 0x8380 and an unknown name 0x8183.
    put16(out, static_cast<std::uint16_t>(0x8080 | (truncated ? 0x0200 : 0) | recursion | (rule ? 0 : kNoSuchName)));
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(rdata.size()));
    // No authority or additional records: whatever the query carried after its question is not
    // echoed.
    put16(out, 0);
    put16(out, 0);
    // The question goes back byte for byte, in the client's own letter case; the lowered name
    // serves for matching alone.
    out.append(query, 12, q->end - 12);
    for (const std::string& r : rdata) {
      // A compression pointer to offset 12, where the echoed question's name starts.
      put16(out, 0xc00c);  // the question's name
      put16(out, q->type);
      put16(out, 1);  // IN
      put16(out, 0);
      put16(out, 60);  // TTL
      put16(out, static_cast<std::uint16_t>(r.size()));
      out += r;
    }
    // The destination is left blank here; the loop fills in the UDP peer or the TCP descriptor.
    return Due{Clock::now() + (rule ? rule->delay : std::chrono::milliseconds(0)), std::move(out), {}, -1};
  }

  void send(const Due& d) {
    if (d.fd < 0) {
      (void)::sendto(udp, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&d.to),
                     sizeof d.to);
      return;
    }
    // Over TCP each message is preceded by its length in two bytes.
    std::string framed;
    put16(framed, static_cast<std::uint16_t>(d.bytes.size()));
    framed += d.bytes;
    if (std::none_of(streams.begin(), streams.end(), [&](const Stream& s) { return s.fd == d.fd; })) return;
    (void)::send(d.fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  }

  void close_stream(std::size_t i) {
    const int fd = streams[i].fd;
    ::close(fd);
    streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
    // Pending answers go with their connection: the system may give the same descriptor number to
    // a later one, which would then receive them.
    std::erase_if(due, [fd](const Due& d) { return d.fd == fd; });
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      const auto now = Clock::now();
      // Ordered by send time, so a delayed answer does not hold back a quicker one whose query
      // came later.
      std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
      while (!due.empty() && due.front().at <= now) {
        send(due.front());
        due.erase(due.begin());
      }
      // -1 lets poll sleep without a limit when nothing is pending. Otherwise the time left is
      // rounded up, 1.2 ms to 2, so poll does not wake just early and spin.
      int wait_ms = -1;
      if (!due.empty())
        wait_ms = static_cast<int>(
            std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(due.front().at - now).count()));
      // A name server that takes only so many queries a second leaves the others in its socket,
      // in the order they came.
      bool take_udp = true;
      std::optional<std::size_t> pace;
      {
        std::lock_guard lock(mutex);
        pace = per_second;
      }
      if (pace) {
        const double rate = static_cast<double>(std::max<std::size_t>(1, *pace));
        // The allowance grows with the time passed and is capped at one second's worth, so a quiet
        // spell cannot save up a larger burst.
        takes = std::min(rate, takes + std::chrono::duration<double>(now - refilled).count() * rate);
        refilled = now;
        if (takes < 1.0) {
          take_udp = false;
          // Time until one whole query is allowed: at 10 a second with 0.4 in hand, 0.6 * 1000 /
          // 10 = 60 ms.
          const int next = static_cast<int>(std::ceil((1.0 - takes) * 1000.0 / rate));
          wait_ms = wait_ms < 0 ? next : std::min(wait_ms, next);
        }
      }
      fds.clear();
      fds.push_back({wake[0], POLLIN, 0});
      // With no events asked for, waiting datagrams do not wake poll. The entry stays in place
      // because the code below relies on the positions 0 to 2.
      fds.push_back({udp, static_cast<short>(take_udp ? POLLIN : 0), 0});
      fds.push_back({tcp, POLLIN, 0});
      for (const Stream& s : streams) fds.push_back({s.fd, POLLIN, 0});
      // After an interruption every revents is still zero, so the pass falls through and the loop
      // starts again.
      if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        char buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        takes -= 1.0;
        if (n > 0)
          if (auto d = answer_to(std::string(buf, static_cast<std::size_t>(n)), true)) {
            d->to = from;
            due.push_back(std::move(*d));
          }
      }
      if (fds[2].revents & POLLIN) {
        const int fd = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) streams.push_back({fd, {}});
      }
      // Streams accepted just now are not in `fds`; those that were keep their order there.
      const std::size_t watched = fds.size() - 3;
      // Backwards, because closing a stream erases it and shifts those after it; the lower indexes
      // still match their entries in `fds`.
      for (std::size_t i = watched; i-- > 0;) {
        if (!fds[3 + i].revents) continue;
        char buf[4096];
        const ssize_t n = ::recv(streams[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close_stream(i);
          continue;
        }
        std::string& b = streams[i].buffer;
        b.append(buf, static_cast<std::size_t>(n));
        // One read may bring part of a query or several at once. Whole ones are taken off the
        // front, and the rest waits for the next read.
        while (b.size() >= 2 && b.size() >= 2u + read16(b, 0)) {
          const std::size_t len = read16(b, 0);
          if (auto d = answer_to(b.substr(2, len), false)) {
            d->fd = streams[i].fd;
            due.push_back(std::move(*d));
          }
          b.erase(0, 2 + len);
        }
      }
    }
  }
};

NameServer::NameServer() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m.udp < 0 || ::pipe2(m.wake, O_CLOEXEC) != 0) throw std::runtime_error("name server: sockets");
  const int one = 1;
  // As a name server's: a burst of queries waits in the socket rather than being dropped (the
  // system may grant less).
  const int room = 4 * 1024 * 1024;
  ::setsockopt(m.udp, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // One port for both: a free TCP port, then the same for UDP (tried again when taken).
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Fresh for each attempt: port 0 asks the system for a free TCP port, and getsockname writes
    // the chosen one back for the UDP bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(tcp);
      continue;
    }
    if (::bind(m.udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(tcp);
      continue;
    }
    m.tcp = tcp;
    port_ = ntohs(addr.sin_port);
    break;
  }
  if (port_ == 0 || ::listen(m.tcp, 64) != 0) throw std::runtime_error("name server: no port");
  // Started last, once the sockets and port are settled. The reference stays valid because Impl
  // lives on the heap until after the destructor's join.
  m.thread = std::thread([&m] { m.loop(); });
}

NameServer::~NameServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  const char c = 'x';
  // The thread may be asleep in poll with no time limit, where the flag alone would go unnoticed;
  // a byte in the pipe wakes it.
  [[maybe_unused]] auto n = ::write(impl_->wake[1], &c, 1);
  impl_->thread.join();
  for (const auto& s : impl_->streams) ::close(s.fd);
  for (int fd : {impl_->udp, impl_->tcp, impl_->wake[0], impl_->wake[1]})
    if (fd >= 0) ::close(fd);
}

std::string NameServer::servers() const { return "127.0.0.1:" + std::to_string(port_); }

// Earlier rules for the name stay in the list but are no longer reached.
void NameServer::answer(const std::string& name, std::vector<std::string> addresses, std::chrono::milliseconds delay,
                        Transport transport) {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.insert(impl_->rules.begin(),
                      Impl::Rule{lower(name), std::move(addresses), delay, false, transport == Transport::Tcp});
}

void NameServer::take_per_second(std::size_t queries) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->per_second = queries;
  }
}

void NameServer::never(const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.insert(impl_->rules.begin(), Impl::Rule{lower(name), {}, std::chrono::milliseconds(0), true, false});
}

// An exact lookup: a "*.suffix" pattern is not expanded here, unlike in wait_asked.
std::size_t NameServer::asked(std::string_view name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(lower(name));
  return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t NameServer::asked() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->total;
}

bool NameServer::wait_asked(std::string_view pattern, std::size_t n, std::chrono::milliseconds limit) const {
  const std::string p = lower(pattern);
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before sleeping, so queries that came before the call count too. With
  // a wildcard the counts add up: two for "a.x.test" and one for "b.x.test" satisfy "*.x.test"
  // with n = 3.
  return impl_->changed.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& [name, count] : impl_->counts)
      if (covers(p, name)) seen += count;
    return seen >= n;
  });
}

}  // namespace testdns
