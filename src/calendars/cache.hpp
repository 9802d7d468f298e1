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

  // The keys in order.
  std::vector<std::string> keys() const;
  std::size_t size() const;

 private:
  // The value of a new forget; past 1000 remembered connections, lets them go and refuses every
  // read that started before instead. Requires: the lock is held.
  Mark forget_mark();
  // As `unforgotten`. Requires: the lock is held.
  bool unforgotten_locked(std::string_view key, Mark read_from) const;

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
};

}  // namespace calendars
