// When the server gives memory back to the system, said in one place (Memory): once a crowd of
// connections, or many requests, have come and gone; once the last request with a large body in
// flight is done; and at start, when the records of the sockets are made side by side, so that
// what the connections free later can go back. Part of the server unit: only its files include
// this header (detail/state.hpp). Not for use outside the module.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/runtime.hpp"

namespace server {

// The load since memory was last given back, and when to give it back. Once the server is under
// load (kLoadConnections more held at once than then, or kLoadRequests begun, or kLoadConnections
// closed, since then), it looks at each second that passes, and gives the memory left free back
// to the system once a second has passed
//   - in which no request began and no connection closed; or
//   - when it is a crowd of connections that came or left that it owes for, in which fewer than
//     kLoadConnections closed: the crowd has done leaving, or waits, whatever the others ask; or
//   - kLongestBeforeTrim after it became owed, whatever comes and goes.
// Closings count because a crowd frees most of what it holds as it leaves: a crowd that waited
// (idle connections, pages waiting on a silent feed) has had its trim while it was still there,
// and the trim after it leaves is the one that gives its memory back. Requests alone wait for a
// quiet second, or the longest: a steady load reuses what it frees. At most one trim a second.
// Its timer and what it counts live on the acceptor's strand (but `begun` and `closed`); shared
// with the handlers it posts, which may outlive the server's state.
//
// Besides, requests with a large body (kLargeBody, a chunk of audio) whose route has not
// finished: each frees a few megabytes (its body, the sealed copy), which the allocator keeps for
// reuse (main.cpp tunes it so); when the last one in flight is done, the free pages go back to the
// system, so a burst of uploads does not leave the process large.
//
// The bound, with the fibers' kept stacks trimmed too (fiber::trim_stacks) and the sockets'
// records made at start (reserve_socket_records), measured with bench/crowds.sh at 20,000
// descriptors: a process that started at 25 MB resident is back within 15 MB of it once 20,000
// idle connections and 2,000 waiting pages have left, and within 40 MB once 11,200 waiting pages
// of 700 new accounts have. Of those 40 MB, 11 MB are still in use (what the new accounts added:
// their sessions, the database's page caches, the kept answers) and the rest lies free in the
// blocking pool's heaps among blocks still in use, with no whole page of it free for a trim to
// give back. While others keep working (bench/soak.sh: crowds of 2,000 idle connections coming and
// going for minutes beside a steady load of pages), what each crowd freed goes back within about
// two seconds of its leaving (kLongestBeforeTrim at the latest), and the process stays within the
// bound that script prints beside its figures.
class Memory : public std::enable_shared_from_this<Memory> {
 public:
  // A server that has held this many connections at once, begun this many requests, or seen this
  // many connections close, since it last gave memory back is under load, and owes a trim of the
  // allocator's free pages. It looks each kTrimTick at what the last one saw: it trims after one
  // in which nothing began and nothing closed; or, when connections are what it owes for, after
  // one in which fewer than kLoadConnections closed (a crowd that has done leaving, whatever the
  // others ask meanwhile); and at the latest kLongestBeforeTrim after the trim became owed.
  static constexpr std::size_t kLoadConnections = 64;
  static constexpr std::uint64_t kLoadRequests = 4096;
  static constexpr auto kTrimTick = std::chrono::seconds(1);
  static constexpr auto kLongestBeforeTrim = std::chrono::seconds(10);
  // A body at least this large (a chunk of audio) is large: large_body.
  static constexpr std::size_t kLargeBody = 256 * 1024;
  // Asio keeps a record for each socket its event loops watch (about 180 bytes), and never frees
  // one: a socket that closes leaves its record for the next socket. Made as a crowd's
  // connections came, those records would lie one every few kilobytes among what the connections
  // freed as they left (their state, their coroutines), and the trim could give back few pages of
  // that span: after 20,000 idle connections, 38 MB stayed resident in the accepting thread's heap
  // for 3 MB of records. So the records of as many sockets as the caps let the server hold are made
  // side by side at start (reserve_socket_records) and the connections reuse them; at most this
  // many (about 3 MB), beyond which a larger crowd's records are made as it comes, as before.
  static constexpr std::size_t kSocketRecords = 16384;

  Memory(runtime::Runtime& runtime, const boost::asio::any_io_executor& strand) : runtime_(runtime), tick_(strand) {}

  // A request has begun; from any thread.
  void request_begun();
  // A connection has closed; from any thread.
  void connection_closed();
  // `held` connections are open now, one just accepted among them. On the strand.
  void note(std::size_t held);
  // The server stops: no more waiting for quiet. From any thread.
  void stop();

  // A request whose body is `bytes` long runs its route: true when that body is large, and then
  // large_body_done follows once the route is done and the body dropped. From any thread.
  bool large_body(std::size_t bytes);
  void large_body_done();

  // Makes the event loops' records of as many sockets as `sockets` (at most kSocketRecords) at
  // once, spread over the I/O threads as connections are, and lets them go, so that the
  // connections reuse them. Before the first connection is accepted.
  static void reserve_socket_records(runtime::Runtime& runtime, std::size_t sockets);

 private:
  // Begins to watch the seconds when a trim is owed. On the strand.
  void look();
  // A crowd of connections came (kLoadConnections more held at once than at the last trim) or
  // left (kLoadConnections closed) since the last trim.
  bool crowd_owed() const;
  void watch();

  runtime::Runtime& runtime_;
  boost::asio::steady_timer tick_;
  std::atomic<std::uint64_t> begun_ = 0;
  std::atomic<std::uint64_t> closed_ = 0;
  // Connections open now, as the accepts and closings count them.
  std::atomic<std::int64_t> held_ = 0;
  std::size_t peak_held_ = 0;
  std::size_t held_at_trim_ = 0;
  std::uint64_t begun_at_trim_ = 0;
  std::uint64_t closed_at_trim_ = 0;
  std::chrono::steady_clock::time_point owed_since_{};
  bool watching_ = false;
  // Requests with a large body whose route has not finished.
  std::atomic<int> large_bodies_ = 0;
};

}  // namespace server
