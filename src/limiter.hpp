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
// kinds past the first kMaxKinds, share one more kind. Each kind has a table of its own, so that
// a flood of new keys of one kind (clients rotating their address) never pushes out the windows
// of another (the e-mails locked out of logging in). A table holds at most kMaxKeysPerKind keys,
// each as a 16-byte digest of its text, so that its memory is the same whatever the keys.
//
// A new key that finds its table full takes the place of, in this order: the table's oldest
// window, when its time is over; else the window that still has calls left and has counted the
// fewest (the one that got there first among equals). A window that refuses calls is never let go
// before it ends: when all of them do, the new key is refused and not kept. Besides, once a
// table holds more than kForgetFrom keys, each call lets go of its windows that began an hour or
// more ago.
class Limiter {
 public:
  static constexpr std::size_t kForgetFrom = 10'000;
  static constexpr std::size_t kMaxKeysPerKind = 50'000;
  static constexpr std::size_t kMaxKinds = 16;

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
