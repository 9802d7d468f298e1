// The rate limiter: calls counted per text key in fixed windows, in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/time.hpp"
#include "error.hpp"

// Fixed-window rate limiter keyed by text.
//
// A key's kind is its text up to its first ':' ("login:", "signup:", …); keys without one, and
// kinds past the first kMaxKinds (but those of kKindRules), share one more kind. Each kind has a
// table of its own, so that a flood of new keys of one kind (clients rotating their address)
// never pushes out the windows of another (the e-mails locked out of logging in). A table holds at most kMaxKeysPerKind keys,
// each as a 16-byte digest of its text, so that its memory is the same whatever the keys.
//
// A new key that finds its table full takes the place of, in this order: the table's oldest
// window, when its time is over; else the window that still has calls left and has counted the
// fewest (the one that got there first among equals); else, when every window refuses calls,
// what the kind's rule below says. Besides, once a table holds more than kForgetFrom keys, each
// call lets go of its windows that began an hour or more ago.
class Limiter {
 public:
  static constexpr std::size_t kForgetFrom = 10'000;
  static constexpr std::size_t kMaxKeysPerKind = 50'000;
  static constexpr std::size_t kMaxKinds = 16;

  // What a full table of refusing windows does with a new key.
  enum class WhenFull {
    // Keeps every window to its end and refuses the new key (which is not kept).
    KeepRefusing,
    // Lets go of the refusing window nearest its end (a kind's keys all come with one window
    // length, so the oldest) and counts the new key in its place.
    LetGoOfTheNearestEnd,
  };
  struct KindRule {
    std::string_view kind;  // the key's text up to and with its first ':'
    WhenFull when_full;
  };
  // The kinds whose keys a client chooses: the client key is what the request's
  // X-Forwarded-For says, so a client that floods takes a new key whenever it likes, and holding
  // its refusing windows to their end only shuts out the newcomers that find the table full.
  //
  // Every other kind keeps its refusing windows (KeepRefusing): its keys are e-mails (the
  // lockout of an account under attack must hold however many others come, and filling the table
  // with refusing e-mails costs a password check for each of eight tries apiece), user ids the
  // server gives, or one fixed key.
  static constexpr KindRule kKindRules[] = {
      {"login-client:", WhenFull::LetGoOfTheNearestEnd},
      {"signup:", WhenFull::LetGoOfTheNearestEnd},
  };
  // The rule of a kind: kKindRules's, else KeepRefusing.
  static constexpr WhenFull when_full(std::string_view kind) {
    for (const KindRule& r : kKindRules)
      if (r.kind == kind) return r.when_full;
    return WhenFull::KeepRefusing;
  }

  Limiter();
  ~Limiter();
  Limiter(const Limiter&) = delete;

  // Counts a call of `key`; refuses (TooManyRequests) once more than `limit` calls fell in the
  // current window of `window_secs` seconds. Refused calls count too. A key that was let go
  // starts again with a new window.
  Result<void> check(std::string_view key, std::uint32_t limit, std::int64_t window_secs, domain::time::Instant now);
  // The keys held, all kinds together.
  std::size_t size() const;

 private:
  class Table;
  // Requires: mutex_ is held.
  Table& table_of(std::string_view key);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<Table>>> tables_;  // by kind; the shared one first
};
