// Name lookups on threads of their own. The system resolver (getaddrinfo) holds the thread that
// asks until it answers, which may take many seconds, and cannot be stopped; so no thread that
// takes pages' steps or drives transfers asks it. A caller waits for its answer as a fiber waits
// (fiber.hpp), up to a limit, and leaves at once when its request is cancelled or the lookups are
// stopped (the server stops); the lookup itself then goes on alone, and its answer is dropped. A
// lookup whose caller left before it began never begins.
//
// Lookups wait for a thread by key (fiber::owner(): the signed-in person, else the client) in
// turn, and one key's lookups run one at a time: names that answer slowly hold up their owner's
// other lookups, not other people's. At most kLookupThreads threads serve lookups that someone
// waits for; a lookup left behind by its caller gives up its place among them, and another thread
// takes it, so that names that never answer hold no thread that waiting lookups need. Those left
// behind are bounded too: with kLookupThreadsMost threads in all, an owner whose lookup was left
// behind and still runs is refused at once, and the others wait for a thread in turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace adapters {

inline constexpr std::size_t kLookupThreads = 8;
inline constexpr std::size_t kLookupThreadsMost = 64;

enum class LookupError : std::uint8_t {
  TimedOut = 0,  // no answer within the limit; or refused at once, its owner's names hanging
  Failed = 1,    // the name does not resolve, or resolves to no address
  Stopped = 2,   // the caller's request was cancelled, or the lookups were stopped
};

// One blocking lookup: the addresses of `host` (IPv6 ones without brackets) in the resolver's
// order, or nothing when it does not resolve.
using LookupFunction =
    std::function<std::optional<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;

// The system resolver: getaddrinfo, stream addresses of either family.
std::optional<std::vector<std::string>> system_lookup(const std::string& host, std::uint16_t port);

// Threads that look names up, and the answers kept for a while.
class Lookups {
 public:
  // At most `working` threads for lookups that someone waits for, `most` threads in all.
  explicit Lookups(std::size_t working = kLookupThreads, std::size_t most = kLookupThreadsMost);
  // As close.
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // The addresses of `host` (a name, never an IP literal) for `port`, through `lookup` (the
  // system resolver when empty), given up on after `limit`. With `cached`, an answer is kept for
  // 60 s and given to later cached lookups of the same host and port without asking again.
  std::expected<std::vector<std::string>, LookupError> look_up(const std::string& host, std::uint16_t port,
                                                               std::chrono::milliseconds limit, bool cached = false,
                                                               const LookupFunction& lookup = {});

  // Ends the lookups waited for now with Stopped, and makes every later one end so at once,
  // until `resume`.
  void stop();
  void resume();
  // Stops for good: ends the waits under way with Stopped, and every later one at once; the
  // threads waiting for a lookup end, and those in one end once it returns (they are never
  // joined: a lookup cannot be stopped).
  void close();

  // The threads alive, those waiting for a lookup to take up, and those in a lookup left behind.
  std::size_t threads() const;
  std::size_t idle() const;
  std::size_t left_behind() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace adapters
