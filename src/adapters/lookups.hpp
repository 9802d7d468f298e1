// Name lookups on a few threads of their own. The system resolver (getaddrinfo) holds the thread
// that asks until it answers, which may take many seconds, and cannot be stopped; so no thread
// that takes pages' steps or drives transfers asks it. A caller waits for its answer as a fiber
// waits (fiber.hpp), up to a limit, and leaves at once when its request is cancelled or the
// lookups are stopped (the server stops); the lookup itself then goes on alone, and its answer
// is dropped. A lookup whose caller left before it began never begins.
//
// The threads are bounded (kLookupThreads). Lookups wait for one by key (fiber::owner(): the
// signed-in person, else the client) in turn, and one key's lookups run one at a time: names
// that answer slowly hold up their owner's other lookups, not other people's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace adapters {

inline constexpr std::size_t kLookupThreads = 8;

enum class LookupError : std::uint8_t {
  TimedOut = 0,  // no answer within the limit
  Failed = 1,    // the name does not resolve, or resolves to no address
  Stopped = 2,   // the caller's request was cancelled, or the lookups were stopped
};

// One blocking lookup: the addresses of `host` (IPv6 ones without brackets) in the resolver's
// order, or nothing when it does not resolve.
using LookupFunction =
    std::function<std::optional<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;

// The system resolver: getaddrinfo, stream addresses of either family.
std::optional<std::vector<std::string>> system_lookup(const std::string& host, std::uint16_t port);

// The addresses of `host` (a name, never an IP literal) for `port`, through `lookup` (the system
// resolver when empty), given up on after `limit`. With `cached`, an answer is kept for 60 s and
// given to later cached lookups of the same host and port without asking again.
std::expected<std::vector<std::string>, LookupError> look_up(const std::string& host, std::uint16_t port,
                                                              std::chrono::milliseconds limit, bool cached = false,
                                                              const LookupFunction& lookup = {});

// Ends the lookups waited for now with Stopped, and makes every later one end so at once, until
// `resume_lookups`.
void stop_lookups();
void resume_lookups();

// The lookup threads started so far; never more than kLookupThreads.
std::size_t lookup_threads();

}  // namespace adapters
