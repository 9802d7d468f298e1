// The shared application state and the meeting record rules every module builds on.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "core/limiter.hpp"
#include "core/meeting.hpp"
#include "core/notifier.hpp"
#include "core/read_mark.hpp"
#include "domain/status.hpp"
#include "domain/time.hpp"
#include "outbound/http.hpp"
#include "outbound/seam.hpp"
#include "providers/calendar/events.hpp"
#include "providers/llm.hpp"
#include "providers/speech.hpp"
#include "providers/storage.hpp"
#include "runtime/fiber.hpp"
#include "store/db.hpp"

class Context;
struct App;

// What the modules keep in memory, each declared by its module.
namespace calendars {
class EventCache;
}
namespace meetings {
class HomeCache;
}
namespace health {
class JobCounts;
}
namespace disk {
class Report;
}
class KeptReads;

// The connection, held under the App lock until this guard goes away. The lock belongs to the
// thread that took it: a wait while the guard lives ends the process (fiber::HeldLock). The guard
// of the writing connection (`writer`) gives back, before it lets go, the room that a write
// refused for lack of room left taken (App::room_ran_out).
class LockedConn {
 public:
  LockedConn(std::unique_lock<std::mutex> lock, db::Connection& c, App* writer = nullptr)
      : lock_(std::move(lock)), c_(&c), writer_(writer) {}
  LockedConn(LockedConn&& o) noexcept
      : lock_(std::move(o.lock_)), c_(o.c_), writer_(std::exchange(o.writer_, nullptr)), held_(std::move(o.held_)) {}
  LockedConn(const LockedConn&) = delete;
  ~LockedConn();
  db::Connection& operator*() const { return *c_; }
  db::Connection* operator->() const { return c_; }

 private:
  std::unique_lock<std::mutex> lock_;
  db::Connection* c_;
  App* writer_;
  fiber::HeldLock held_;
};

struct App {
  // The providers are given the outbound part's client (boot::outbound).
  App(Context& context, outbound::Outbound outbound, Config config, db::Connection conn,
      std::shared_ptr<const Clock> clock, crypto::Key key, providers::storage::Storage storage,
      providers::speech::Speech speech, providers::llm::Llm llm, providers::calendar::CalendarSettings calendar);
  App(const App&) = delete;
  ~App();

  // Locks the one writing connection for one synchronous unit of work. A transaction left open
  // by a holder that failed is rolled back first.
  LockedConn conn();
  // Locks a read-only connection for one synchronous unit of work that writes nothing. Readers
  // run beside each other and beside the writer (the database is in WAL mode) and see everything
  // committed before they start. A database that is not a file, or a reader that cannot be
  // opened, gives the writing connection instead.
  LockedConn read();
  // A number that grows with every commit of the writing connection, as the commit starts and
  // again once readers can see it: what was read at one value still holds while it stays (writes
  // by other processes aside).
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The mark of a read that is about to start; taken before it, so that a commit during the read
  // makes the result old at once.
  ReadMark mark() const { return ReadMark{generation(), std::chrono::steady_clock::now()}; }
  bool still_holds(const ReadMark& read) const;
  // The clock's instant in the stored form (UTC, milliseconds, "Z").
  std::string now_stamp() const;
  // After a write of the writing connection was refused for lack of room (the connection's lock
  // held, its guard letting go): the transaction rolled back, the WAL's room given back
  // (db::give_back_room; a failure is logged) and the refusal told (disk).
  void room_ran_out(db::Connection& c);
  domain::time::Instant now() const { return clock->now(); }

  // The threads its work runs on (context.hpp); it outlives the App.
  Context& context;
  // What requests to other servers go through, made from the context (outbound.hpp). Declared
  // before the providers that hold copies of its client: its transfers end after them.
  outbound::Outbound outbound;
  Config config;
  std::shared_ptr<const Clock> clock;
  crypto::Key key;
  crypto::Key url_key;
  // Signs the device cookies that logins leave on browsers (auth.hpp).
  crypto::Key device_key;
  providers::storage::Storage storage;
  providers::speech::Speech speech;
  providers::llm::Llm llm;
  providers::calendar::CalendarSettings calendar;
  Limiter limiter;
  Notifier wake;
  // Measures the room left on the file system of a directory: db::free_room, or what a test
  // hands in. Set before the App is shared.
  db::RoomMeasure room = db::free_room;
  // False when the start found the search index damaged and could not make it again
  // (search::mend_index): searches are then refused with a sentence of their own. Set by
  // boot::build before the App is shared.
  bool search_on = true;
  // Each behind a lock of its own, each its feature's, made by boot::make_caches before the App is
  // shared: the agenda's calendar reads (calendars/cache.hpp), the home page data per owner and
  // view (meetings/home_cache.hpp), the job counts as /health last read them (upkeep/health.hpp),
  // and the other reads that pages repeat (core/kept_reads.hpp).
  std::shared_ptr<calendars::EventCache> calendar_cache;
  std::shared_ptr<meetings::HomeCache> home_cache;
  std::shared_ptr<health::JobCounts> job_counts;
  // What pages read again and again, kept while it holds (core/kept_reads.hpp).
  std::shared_ptr<KeptReads> kept_reads;
  // What failed for lack of room on the disk, and how the automatic copies fare (core/disk.hpp).
  std::unique_ptr<disk::Report> disk;

 private:
  struct Reader {
    std::mutex mutex;
    db::Connection conn;  // opened with the App
    bool failed = false;  // could not be opened: the writer stands in
  };
  std::optional<LockedConn> reader(Reader& r, std::unique_lock<std::mutex> lock);

  std::mutex db_mutex_;
  db::Connection db_;
  std::atomic<std::uint64_t> generation_{0};
  std::string db_file_;  // empty when the database is not a file of its own
  std::vector<std::unique_ptr<Reader>> readers_;
};

namespace app {

// A new random version-4 UUID: 36 lowercase characters with hyphens.
std::string new_id();

// True when the two texts are equal, compared over every byte without an early exit.
bool same_text(std::string_view a, std::string_view b);

}  // namespace app
