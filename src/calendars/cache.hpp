// The agenda's calendar cache: what the last good read of a connection gave for some dates, or
// its refusal when the read would cost more work than one read may do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/time.hpp"
#include "providers/calendar/events.hpp"
#include "runtime/waiter.hpp"

namespace calendars {

// What a connection's row keeps of its last read: its problem's sentence (none after a good read)
// and the instant of its last read that reached its source.
struct ConnectionState {
  std::optional<std::string> last_error;
  std::optional<std::string> synced_at;
};

// Keyed by cache_key ("{id}|{kind}|{from}|{to}"). Also knows whose sources are being read, for
// which dates. Its own lock is held only while an entry or a mark is looked up, copied or
// changed, never across a request.
class EventCache {
 public:
  // What one good read of a connection gave, or the refusal of a read that cost too much work
  // (without events), or both: the events of the calendars read and the refusal of the others.
  struct Entry {
    domain::time::Instant fetched_at;
    std::vector<providers::calendar::CalendarEvent> events;
    std::vector<std::string> source_titles;
    std::optional<providers::calendar::FetchProblem> refusal;
  };

  // The entry to keep for a read done at `now`: a good read without problems, a refusal for too
  // much work (providers::calendar::FetchProblem::refused_for_work), or a read whose only problem
  // is such a refusal of some of its calendars; nothing for any other outcome.
  static std::optional<Entry> entry_of(domain::time::Instant now, const providers::calendar::FetchOutcome& outcome);

  // Taken before a read of a source starts; says which forgets came before it.
  using Mark = std::uint64_t;

  // The outcome kept under the key (its events, with the refusal of the calendars that had one as
  // their problem; or the refusal alone) when its read is at most 119 whole seconds older than
  // `now` (one dated after `now` counts as fresh); otherwise nothing.
  std::optional<providers::calendar::FetchOutcome> fresh(const std::string& key, domain::time::Instant now) const;
  // The mark of a read that starts now.
  Mark mark() const;
  // Keeps the entry under the key, replacing any, unless the key's connection was forgotten (or
  // the cache cleared) after `read_from` was taken: such a read may hold what the source had
  // before it was refreshed. Past 300 entries the cache is emptied first. True when kept.
  bool keep(std::string key, Entry entry, Mark read_from);
  // True when the key's connection was not forgotten (nor the cache cleared) after `read_from`
  // was taken: what a read begun then gave is still the source's latest.
  bool unforgotten(std::string_view key, Mark read_from) const;
  // Drops every entry of the connection (the keys that begin with "{id}|") and refuses the reads
  // of it that started before.
  void forget_connection(std::string_view id);
  // Drops every read of a device connection, of every owner, and refuses those that started before.
  void forget_devices();
  // Drops everything and refuses every read that started before.
  void clear();

  // Reads of one owner's sources, each for other dates, that may go on at the same time.
  static constexpr std::size_t kReadsPerOwner = 4;

  // One read of an owner's sources that ask a network, for one window of dates, and what it gave.
  struct Read {
    // Opens when the read is over; `outcomes` is complete from then on.
    fiber::Gate done;
    // What each connection read gave, failures included, by cache key; only what was not
    // forgotten while the read went on.
    std::map<std::string, providers::calendar::FetchOutcome, std::less<>> outcomes;
  };
  // The owner's read of the window (its dates as "{from}|{to}"): the one under way, to wait for
  // and answer from; else a new one (`mine`), which the caller makes and ends with `end_read`;
  // else, while the owner has kReadsPerOwner reads of other windows under way, the oldest of
  // them, to wait for before claiming again. Reads of different owners never wait for each other.
  struct Claim {
    std::shared_ptr<Read> read;
    bool mine = false;
  };
  Claim claim_read(std::string_view owner_id, std::string_view window);
  // Ends the owner's read that `claim_read` gave the caller: the next claim of its window makes a
  // new one, and those who wait for this one go on.
  void end_read(std::string_view owner_id, const std::shared_ptr<Read>& read);

  // ---- What reads leave on the connections ----
  //
  // What a read of a connection found (ConnectionState) goes on the connection's row in the
  // order the reads began, whichever ends first; a change of the row made otherwise (a
  // reconnection clears its last error) counts as a read begun when it is made.

  // Taken as a read of a source begins: a read begun later takes a larger one.
  using Order = std::uint64_t;
  Order begin_read();
  // Whether a read's state changes what the row shows.
  using Changes = std::function<bool(const ConnectionState& shown, const ConnectionState& found)>;
  // Notes the read begun at `order`, which found `state`, and gives what the row was to show
  // before it: the state noted last, or `listed` (the row as read) when none was. A read that did
  // not reach its source (not `reached`) takes the sync time shown before into `state`. When
  // `changes` tells that `state` changes what the row shows, it becomes what the row is to show;
  // otherwise the row is to show what it did. Nothing, noting nothing, when a read begun later, or
  // a change of the row, was noted already: what this read found is older than what the row shows.
  std::optional<ConnectionState> note(std::string_view id, Order order, ConnectionState& state, bool reached,
                                      const ConnectionState& listed, const Changes& changes);
  // Notes that the row was changed now to `state` otherwise than by a read (under the database's
  // lock, in the hold that changed it): the reads begun before write nothing more on it.
  void changed(std::string_view id, ConnectionState state);
  // True while nothing was noted of the connection after the read begun at `order`: what it found
  // may still be written. Asked under the database's lock, as the write is made.
  bool newest(std::string_view id, Order order) const;

  // The keys in order.
  std::vector<std::string> keys() const;
  std::size_t size() const;

 private:
  // The value of a new forget; past 1000 remembered connections, lets them go and refuses every
  // read that started before instead. Requires: the lock is held.
  Mark forget_mark();
  // As `unforgotten`. Requires: the lock is held.
  bool unforgotten_locked(std::string_view key, Mark read_from) const;
  // Past 1000 connections noted, lets the one noted longest ago go. Requires: the lock is held.
  void room_for_noted();

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  // The number of forgets so far, each raising it by one; a mark is its value when taken.
  Mark forgets_ = 0;
  // The value of the forget that last dropped each connection, of devices, of everything.
  std::map<std::string, Mark, std::less<>> forgotten_;
  Mark devices_forgotten_ = 0;
  Mark all_forgotten_ = 0;
  // The reads under way, by owner, each with its window, the oldest first.
  struct Reading {
    std::string window;
    std::shared_ptr<Read> read;
  };
  std::map<std::string, std::vector<Reading>, std::less<>> reading_;
  // The reads begun so far; what was last noted of each connection, with its order; and the order
  // below which every read counts as older than what any row shows (room_for_noted).
  Order reads_ = 0;
  struct Noted {
    Order order = 0;
    ConnectionState state;
  };
  std::map<std::string, Noted, std::less<>> noted_;
  Order noted_floor_ = 0;
};

}  // namespace calendars
