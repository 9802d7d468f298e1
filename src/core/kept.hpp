// What the server keeps in memory between requests: the reads of the database that pages repeat,
// and the answers drawn from them.
//
// A kept read is a value read from the database (a person's session, her home's meetings, her
// folders and templates, today's agenda, that nothing of hers records, the job counts of /health)
// kept under a name, for the next request that would read the same. It is keyed by what it read
// (Key: an account's rows, one session, a calendar connection's events), and it holds while:
//  - nothing that changed what it read was committed since it began: each write says, on the
//    writing connection it holds, what it changes (core::LockedConn::changes), and its commit ends
//    the kept reads of those keys alone, another account's staying as they were. A write that says
//    nothing ends every kept read, so a write that forgot to say costs speed, never a stale answer;
//  - at most a second has gone since the read began (kHold: the bound on writes by other processes,
//    which this one cannot see), by the clock the Memory is given (the App's, which a test sets);
//  - the clock stays between the read and the first instant at which the same rows would read
//    otherwise (a draft's start passing its cutoff, a session's expiry: Reading::until).
// A read is marked before it begins (Memory::reading): a commit of its keys while it goes on makes
// it old at once, so a read that may have missed a write is never kept as holding.
//
// A kept answer is a page drawn from kept reads, kept under a name the request gives (its session
// token's hash and the view it asks for). What it holds by is the union of what each read it was
// drawn from holds by (Basis::add: each key with the mark of the read that took it), narrowed to the
// first instant at which it would be drawn otherwise: it holds while every one of them does. The
// answer from memory on a connection's I/O thread needs that answer alone: one lookup under the
// Memory's lock (find), a look at the stamps of its keys, and the clock; no read of the database
// and no other wait. Nothing when anything it was drawn from no longer holds: the route then runs
// on the pool, reads what no longer holds, and keeps the page it draws.
//
// Memory is bounded by cost (the bytes a value takes, as its keeper counts them), per account
// (kPerOwner) and in all (kInAll), the least recently used going first: one account's traffic
// pushes out its own older values, and in all the oldest used, never everything at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "domain/time.hpp"

namespace kept {

// What a kept read read, and what a write changes.
class Key {
 public:
  // An account's rows: its user row, sessions, meetings with their notes, attendees, tasks and
  // recordings, folders, templates, settings, calendar connections.
  static Key account(std::string_view id) { return Key('a', id); }
  // One session's row, by its token's hash.
  static Key session(std::string_view token_hash) { return Key('s', token_hash); }
  // A calendar connection: its events as last read from its source (calendars::forget ends those),
  // and its tokens.
  static Key connection(std::string_view id) { return Key('c', id); }
  // The job queue's rows, which no kept read but one of every row reads.
  static Key jobs() { return Key('j', ""); }
  // The rows of every account (the job counts of /health): every commit ends such a read.
  static Key every_row() { return Key('*', ""); }

  const std::string& text() const { return text_; }
  bool operator==(const Key&) const = default;

 private:
  Key(char kind, std::string_view id) : text_(1, kind) { text_.append(id); }
  std::string text_;  // the kind's letter, then the id
};

class Memory;

// When the rows of a key last changed: the count of commits (Memory::count) at that change.
struct Stamp {
  std::atomic<std::uint64_t> changed{0};
};

// What a kept value holds by: the keys it was read from, each with the mark of the read that took
// it, the instant of its oldest read and the first instant at which it would be read otherwise.
// Cheap to look at; copied with its value into what is drawn from it (add).
class Basis {
 public:
  // True while nothing it was read from has changed since, its oldest read is at most kHold old
  // and not later than `now`, and `now` is before its end (until). False for a basis of no read.
  bool holds(domain::time::Instant now) const;
  // What is drawn from both holds while both do.
  void add(const Basis& other);
  // Holds before `at` only.
  void until(domain::time::Instant at);
  // Never holds: drawn from something that is not kept (a read that failed and shows as empty).
  void refuse() { refused_ = true; }

 private:
  friend class Memory;
  friend class Reading;
  struct On {
    std::shared_ptr<const Stamp> stamp;
    std::uint64_t mark = 0;
  };
  std::vector<On> on_;
  domain::time::Instant read_at_ = domain::time::Instant::max();
  domain::time::Instant until_ = domain::time::Instant::max();
  bool refused_ = false;
};

// A read of the database about to begin, marked before it (Memory::reading): what it read, and
// until when what it gives holds. Kept with its value by Memory::keep.
class Reading {
 public:
  // It read the rows of `key` too, learnt as it went (the account of a session): a change of the
  // key since the mark ends it, or, when that cannot be told now, the read is not kept.
  void read(const Key& key);
  // What it gives holds before `at` only.
  void until(domain::time::Instant at) { basis_.until(at); }
  // What it gives holds by.
  const Basis& basis() const { return basis_; }

 private:
  friend class Memory;
  Reading(Memory& memory, std::uint64_t mark) : memory_(&memory), mark_(mark) {}
  Memory* memory_;
  std::uint64_t mark_;
  Basis basis_;
};

// The values kept, with the stamps of the keys they were read from. One per database
// (core::Database::kept). Thread-safe: each call takes the lock of what it touches, for one
// lookup or change, never across a read.
class Memory {
 public:
  // How long a read holds at most: the bound on writes by other processes.
  static constexpr std::chrono::seconds kHold{1};
  // The bytes kept of one account's values (an owner), and of all.
  static constexpr std::size_t kPerOwner = std::size_t{4} << 20;
  static constexpr std::size_t kInAll = std::size_t{64} << 20;

  explicit Memory(std::shared_ptr<const base::Clock> clock);
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // A read of the rows of `keys` that begins now: taken before the read.
  Reading reading(std::span<const Key> keys);
  Reading reading(std::initializer_list<Key> keys) { return reading(std::span(keys.begin(), keys.size())); }

  // The value kept under `name`, while it holds and as this type; null otherwise (what no longer
  // holds goes). `on`, when given, gains what it holds by. The one lookup of an answer from memory.
  template <class T>
  std::shared_ptr<const T> find(std::string_view name, Basis* on = nullptr) {
    return std::static_pointer_cast<const T>(find_any(name, typeid(T), on));
  }
  // Keeps `value` under `name`, in place of any, as `owner`'s (an account's id; empty for the
  // process's own), counted as `cost` bytes besides the name, while `basis` holds: a value whose
  // basis no longer holds, or that costs more than an owner may keep, is not kept. Returns the
  // value. `on`, when given, gains `basis`, kept or not.
  template <class T>
  std::shared_ptr<const T> keep(std::string name, std::string_view owner, Basis basis, std::shared_ptr<const T> value,
                                std::size_t cost, Basis* on = nullptr) {
    if (on) on->add(basis);
    keep_any(std::move(name), owner, std::move(basis), value, typeid(T), cost);
    return value;
  }
  // As keep, for the value of a reading.
  template <class T>
  std::shared_ptr<const T> keep(std::string name, std::string_view owner, const Reading& read,
                                std::shared_ptr<const T> value, std::size_t cost, Basis* on = nullptr) {
    return keep(std::move(name), owner, read.basis(), std::move(value), cost, on);
  }

  // ---- what ends them ----

  // A commit of the writing connection that changes the rows of `keys` (what its writer said), or
  // anything (null: its writer said nothing), told as it starts and again once readers see it.
  void committed(const std::vector<Key>* keys);
  // A change that no commit makes (a calendar connection's events read again from its source): the
  // kept reads of `key` end.
  void changed(const Key& key);
  // A change of anything: every kept read ends.
  void changed_everything();
  // The number of commits and changes told so far: grows with each.
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

  // The clock's instant.
  domain::time::Instant now() const { return clock_->now(); }
  // The bytes kept: in all, and of one owner.
  std::size_t cost() const;
  std::size_t cost_of(std::string_view owner) const;

 private:
  friend class Reading;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Owner;
  struct Entry {
    const std::string* name = nullptr;  // its key in entries_
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
    Basis basis;
    std::size_t cost = 0;
    Owner* owner = nullptr;
    std::list<Entry*>::iterator in_all, in_owner;
  };
  struct Owner {
    std::string id;
    std::size_t cost = 0;
    std::list<Entry*> used;  // the least recently used first
  };
  using Entries = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  std::shared_ptr<const void> find_any(std::string_view name, const std::type_info& type, Basis* on);
  void keep_any(std::string name, std::string_view owner, Basis basis, std::shared_ptr<const void> value,
                const std::type_info& type, std::size_t cost);
  // The stamp of the key, made when it has none: dated at the last change of a key without one,
  // when this one's own is not known. Requires: stamps_mutex_ is held.
  std::shared_ptr<const Stamp> stamp_locked(const Key& key);
  std::shared_ptr<const Stamp> stamp_of(const Key& key);
  // Counts a change of the keys (null: of everything). Requires: stamps_mutex_ is held.
  void change_locked(const std::vector<Key>* keys);
  // Drops the entry. Requires: entries_mutex_ is held.
  void drop_locked(Entries::iterator it);

  const std::shared_ptr<const base::Clock> clock_;
  std::atomic<std::uint64_t> count_{0};

  mutable std::mutex stamps_mutex_;
  // The stamps of keys that values were read from, or whose change may matter to a read under way.
  std::unordered_map<std::string, std::shared_ptr<Stamp>, Hash, std::equal_to<>> stamps_;
  // Every read holds by this one: a change of anything moves it.
  const std::shared_ptr<Stamp> everything_ = std::make_shared<Stamp>();
  // Of Key::every_row: every commit or change moves it.
  const std::shared_ptr<Stamp> any_change_ = std::make_shared<Stamp>();
  // The last change of a key that had no stamp then, or whose stamp has been let go since.
  std::uint64_t untracked_ = 0;
  // The number of stamps at which those that no value holds are let go.
  std::size_t prune_at_;

  mutable std::mutex entries_mutex_;
  Entries entries_;
  std::unordered_map<std::string, Owner, Hash, std::equal_to<>> owners_;
  std::list<Entry*> used_;  // the least recently used first
  std::size_t cost_ = 0;
};

}  // namespace kept
