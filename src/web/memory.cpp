#include "web/detail/memory.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/log.hpp"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The process's resident memory in KiB (0 when it cannot be read).
std::uint64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// Hands the allocator's free pages back to the system once a crowd has gone, and logs the
// resident memory before and after. On the blocking pool, since it walks the whole heap.
void give_back_after_crowd() {
  const std::uint64_t before = resident_kib();
  ::malloc_trim(0);
  logging::info("tallyroom", "memory given back",
                {{"resident_kib_before", before}, {"resident_kib_after", resident_kib()}});
}

}  // namespace

void Memory::request_begun() {
  if (++begun_ % kLoadRequests == 0) asio::post(tick_.get_executor(), [self = shared_from_this()] { self->look(); });
}

void Memory::connection_closed() {
  held_.fetch_sub(1, std::memory_order_relaxed);
  if (++closed_ % kLoadConnections == 0)
    asio::post(tick_.get_executor(), [self = shared_from_this()] { self->look(); });
}

void Memory::note(std::size_t held) {
  held_.store(static_cast<std::int64_t>(held), std::memory_order_relaxed);
  peak_held_ = std::max(peak_held_, held);
  look();
}

void Memory::stop() {
  asio::post(tick_.get_executor(), [self = shared_from_this()] { self->tick_.cancel(); });
}

bool Memory::large_body(std::size_t bytes) {
  if (bytes < kLargeBody) return false;
  ++large_bodies_;
  return true;
}

void Memory::large_body_done() {
  // The allocator's free pages go back on the blocking pool, since that walks the whole heap.
  if (--large_bodies_ == 0) runtime_.spawn_blocking([] { ::malloc_trim(0); });
}

void Memory::look() {
  if (watching_) return;
  const bool crowd = crowd_owed();
  if (!crowd && begun_.load(std::memory_order_relaxed) - begun_at_trim_ < kLoadRequests) return;
  watching_ = true;
  owed_since_ = std::chrono::steady_clock::now();
  watch();
}

bool Memory::crowd_owed() const {
  return peak_held_ >= held_at_trim_ + kLoadConnections ||
         closed_.load(std::memory_order_relaxed) - closed_at_trim_ >= kLoadConnections;
}

void Memory::watch() {
  const std::uint64_t begun = begun_.load(std::memory_order_relaxed);
  const std::uint64_t closed = closed_.load(std::memory_order_relaxed);
  tick_.expires_after(kTrimTick);
  tick_.async_wait([self = shared_from_this(), begun, closed](const boost::system::error_code& ec) {
    if (ec) return;
    const std::uint64_t begun_now = self->begun_.load(std::memory_order_relaxed);
    const std::uint64_t closed_now = self->closed_.load(std::memory_order_relaxed);
    const bool quiet = begun_now == begun && closed_now == closed;
    const bool crowd_done = self->crowd_owed() && closed_now - closed < kLoadConnections;
    const bool longest = std::chrono::steady_clock::now() - self->owed_since_ >= kLongestBeforeTrim;
    if (!quiet && !crowd_done && !longest) {
      self->watch();
      return;
    }
    self->runtime_.spawn_blocking(give_back_after_crowd);
    self->watching_ = false;
    self->held_at_trim_ = static_cast<std::size_t>(std::max<std::int64_t>(0, self->held_.load()));
    self->peak_held_ = self->held_at_trim_;
    self->begun_at_trim_ = begun_now;
    self->closed_at_trim_ = closed_now;
  });
}

// The records are made for copies of the reading end of a pipe that nothing writes to (no event
// comes of them), each watched by the next I/O thread's loop as a socket, then closed. Stops early
// at the first copy the system refuses (the records made so far stay).
void Memory::reserve_socket_records(runtime::Runtime& runtime, std::size_t sockets) {
  const std::size_t count = std::min(sockets, kSocketRecords);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const int model = ends[0];
  std::vector<tcp::socket> watched;
  watched.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int copy = ::fcntl(model, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) break;
    tcp::socket socket(runtime.next_io());
    boost::system::error_code ec;
    socket.assign(tcp::v4(), copy, ec);
    if (ec) {
      ::close(copy);
      break;
    }
    watched.push_back(std::move(socket));
  }
  ::close(ends[0]);
  ::close(ends[1]);
  watched.clear();
  watched.shrink_to_fit();
  // What held the sockets goes back at once: it lay below the records.
  ::malloc_trim(0);
}

}  // namespace server
