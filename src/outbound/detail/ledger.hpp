// The bytes budget of the transfers of fibers (Transfers, transfers.hpp): what each transfer and each
// answer it gave holds of it, and the transfers paused for room. Not for use outside the module.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "outbound/detail/transfer_handle.hpp"
#include "runtime/fiber.hpp"

namespace outbound {

struct TransferEngine;

// The first bytes of every answer come from a part of the budget kept for them, this many at
// most, so that small answers never wait for room.
constexpr std::size_t kSmallAnswer = 256 * 1024;
// An owner's share of the rest of the budget: this part of it.
constexpr std::size_t kOwnerShares = 4;

class Ledger;

// A transfer of a waiting fiber, on that fiber's stack. The fields from `engine` on are its
// engine's, touched on the engine's thread only; those from `small` on are the ledger's, under its
// mutex.
struct Pending final : Holding {
  std::uint64_t id = 0;  // given in the order the requests were made: the lower, the older
  CURL* easy = nullptr;
  bool own_caches = false;  // pinned: its name cache and connection are its own
  std::string owner;
  std::chrono::milliseconds timeout{0};  // the peer's time: from the send, pauses for room left out
  // Past this instant, a transfer paused for room waits no more: the end of its page's waits.
  std::chrono::steady_clock::time_point wait_until;
  std::atomic<bool> ended{false};     // its request was cancelled before it joined its engine
  std::atomic<bool> gave_way{false};  // its place went to a newcomer: it ends as Busy
  std::optional<fiber::Wake> wake;

  TransferEngine* engine = nullptr;
  bool paused = false;
  // When the engine ends it: running, once the peer's time is up; paused, at `wait_until`.
  std::chrono::steady_clock::time_point due;
  std::chrono::steady_clock::duration left{};  // paused: what was left of the peer's time
  // How it ended; as it stands, a transfer that never joined its engine (its request was
  // cancelled first) was ended by the server.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  bool stopped = true;                      // the server ended it: it stops, or the request lost its client
  bool busy = false;                        // it waited for room past `wait_until`, or gave way
  std::shared_ptr<const void> answer_held;  // the bytes its answer keeps, once it has ended

  std::size_t small = 0;    // its answer's bytes from the small room
  std::size_t large = 0;    // and from the large room, with those granted ahead
  std::size_t granted = 0;  // granted while it asked: its bytes when they come again
  std::size_t ask = 0;      // the bytes it asks room for
  bool asking = false;      // waiting for room
  bool in_large = false;    // counted among its owner's transfers in the large room
  bool beyond = false;      // allowed beyond the room (Ledger)

  bool take(std::size_t n) override;
};

// The answers' bytes held by the transfers of fibers and by the answers they gave. Every answer's
// first kSmallAnswer bytes come from a small room kept for them; past them, each byte comes from
// the large room as it arrives, never on the word of a length the answer announces. An owner
// holds at most a share of the large room, beyond which only her oldest transfer goes on, so that
// her own transfers never wait on each other for good. A transfer that finds no room pauses and
// asks; whenever room comes back, every transfer asking whose bytes now fit goes on, the oldest
// first, none held behind one that does not fit. When every byte of the large room is held by
// transfers that are themselves asking (none going on, no answer done: nothing would ever give
// room back), the oldest of them goes on beyond the room, one such transfer at a time until its
// answer is let go: the bytes held pass the budget by one answer at most.
class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  Ledger(std::size_t budget, std::size_t transfers)
      : small_room_(std::min(budget / 4, transfers * kSmallAnswer)),
        large_room_(std::max<std::size_t>(1, budget - small_room_)),
        share_(std::max<std::size_t>(1, large_room_ / kOwnerShares)) {}

  // On the engine's thread: takes `n` more bytes for the transfer, or asks for them (false: the
  // transfer pauses until its engine resumes it, and the same bytes come again).
  bool take(Pending& p, std::size_t n);
  // On the engine's thread, once the transfer is out of its multi handle: it asks for nothing
  // more, and the bytes it holds are held from now on by what this returns, until it goes.
  std::shared_ptr<const void> end(Pending& p);

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t asking() const {
    std::lock_guard lock(mutex_);
    return asking_.size();
  }

 private:
  struct Hold;
  struct Resume {
    std::shared_ptr<TransferEngine> engine;
    std::uint64_t id;
  };
  // An owner's part of the large room: its bytes (of transfers and of answers kept), and her
  // transfers taking from it that have not ended, in the order they came to it: the first is her
  // oldest there, which her share does not hold back.
  struct OwnerRoom {
    std::size_t large = 0;
    std::deque<std::uint64_t> transfers;
  };

  // Whether `n` more bytes of the transfer fit the large room and its owner's share (or it is
  // her oldest). Requires: the mutex is held.
  bool fits_locked(const Pending& p, std::size_t n) const;
  // Requires: the mutex is held.
  void charge_locked(Pending& p, std::size_t n);
  // The transfer asking is granted the bytes it asked for. Requires: the mutex is held.
  void grant_locked(Pending& p);
  // Grants room to the transfers asking whose bytes fit, the oldest first, and beyond the room
  // when nothing else would give room back. Requires: the mutex is held.
  std::vector<Resume> grants_locked();
  void give_back(const Hold& hold);
  static void resume(std::vector<Resume> grants);

  const std::size_t small_room_;
  const std::size_t large_room_;
  const std::size_t share_;
  mutable std::mutex mutex_;
  std::size_t small_used_ = 0;
  std::size_t large_used_ = 0;
  std::size_t bytes_ = 0;
  std::map<std::uint64_t, Pending*> asking_;  // by id: the oldest first
  std::size_t asking_large_ = 0;              // the large bytes of the transfers asking
  std::unordered_map<std::string, OwnerRoom> owners_;
  std::optional<std::uint64_t> beyond_;  // the transfer allowed beyond the room, until its answer goes
};

// The bytes of an answer that a transfer of a fiber gave, held until its last copy goes.
struct Ledger::Hold {
  std::shared_ptr<Ledger> ledger;
  std::string owner;
  std::uint64_t id = 0;  // its transfer's: the one allowed beyond the room lets it go here
  std::size_t small = 0;
  std::size_t large = 0;
  ~Hold() { ledger->give_back(*this); }
};

}  // namespace outbound
