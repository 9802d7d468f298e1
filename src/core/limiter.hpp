// The rate limiter: calls counted per text key in fixed windows, in memory only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "domain/time.hpp"

namespace core {

// Fixed-window rate limiter keyed by text.
//
// A key's kind is its text up to its first ':' ("login:", "signup:", …); keys without one, and
// kinds past the first kMaxKinds (but those of kKindRules), share one more kind. Each kind has a
// table of its own, so that a flood of new keys of one kind (clients rotating their address)
// never pushes out the windows of another (the e-mails locked out of logging in). A table holds at most kMaxKeysPerKind
// keys, each as a 16-byte digest of its text, so that its memory is the same whatever the keys.
//
// A new key that finds its table full takes the place of, in this order: the table's oldest
// window, when its time is over; else, for the kinds that allow it, the window that still has
// calls left and has counted the fewest (the one that got there first among equals); else, when
// every window refuses calls, what the kind's rule below says. Besides, once a table holds more
// than kForgetFrom keys, each call lets go of its windows that began an hour or more ago.
class Limiter {
 public:
  static constexpr std::size_t kForgetFrom = 10'000;
  static constexpr std::size_t kMaxKeysPerKind = 50'000;
  static constexpr std::size_t kMaxKinds = 16;

  // What a full table does with a new key.
  enum class WhenFull {
    // Keeps every window that counted a call to its end and refuses the new key (which is not
    // kept).
    KeepEveryWindow,
    // Lets go of the window with calls left that counted the fewest; when every window refuses
    // calls, keeps them all to their end and refuses the new key (which is not kept).
    KeepRefusing,
    // As KeepRefusing, but when every window refuses calls, lets go of the one nearest its end (a
    // kind's keys all come with one window length, so the oldest) and counts the new key in its
    // place.
    LetGoOfTheNearestEnd,
  };
  struct KindRule {
    std::string_view kind;  // the key's text up to and with its first ':'
    WhenFull when_full;
  };
  // The e-mails of logins keep every window: a window let go before its end would give its
  // e-mail eight more guesses, and a newcomer's e-mail must still find room: the login counts an
  // e-mail only as its password check begins, and those checks go at a Pace that keeps the table
  // from filling within a window.
  //
  // The kinds whose keys a client chooses: the client key is the address a client comes from
  // (or that a trusted proxy names), so a client with many addresses takes a new key whenever it
  // likes, and holding its refusing windows to their end only shuts out the newcomers that find
  // the table full.
  //
  // Every other kind keeps its refusing windows (KeepRefusing): its keys are user ids or device
  // cookies the server gives, or one fixed key.
  static constexpr KindRule kKindRules[] = {
      {"login:", WhenFull::KeepEveryWindow},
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
  base::Result<void> check(std::string_view key, std::uint32_t limit, std::int64_t window_secs,
                           domain::time::Instant now);
  // True when a call of `key` now would be refused because its window has counted `limit` calls
  // or more; counts nothing. A key the limiter does not hold is not refused here.
  bool refuses(std::string_view key, std::uint32_t limit, std::int64_t window_secs, domain::time::Instant now) const;
  // The keys held, all kinds together.
  std::size_t size() const;

 private:
  class Table;
  // Requires: mutex_ is held.
  Table& table_of(std::string_view key);
  // The table of the key's kind when it has been made; none otherwise.
  // Requires: mutex_ is held.
  const Table* held_table_of(std::string_view key) const;

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<Table>>> tables_;  // by kind; the shared one first
};

// Spaces calls out so that no more than `room` of them fall within any `window`: `burst` of them
// may come at once, the others one every window / (room - burst). A kind whose table keeps every
// window to its end is counted only through one, with its table's room, so that no more windows
// begin within one window's length than the table holds: a new key always finds a window whose
// time is over. Its clock is the steady one, whatever clock the limiter's callers pass.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;
  // Requires: burst >= 1 and room > burst.
  Pace(std::size_t room, std::chrono::seconds window, std::size_t burst);
  Pace(const Pace&) = delete;

  // The instant at which the call may go (`now` itself while calls are spaced enough), taken for
  // it: every later call goes after it.
  Clock::time_point take(Clock::time_point now);

 private:
  std::mutex mutex_;
  const Clock::duration interval_;
  const Clock::duration tolerance_;
  std::optional<Clock::time_point> due_;  // when the next call would go were there no burst
};

}  // namespace core
