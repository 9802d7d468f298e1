// One word for the three ways the server's own work ends without what it waited for, whatever the
// floor that tells it: the server had no room for it (busy here), the server ended it (stopped),
// or its limit passed (timed out). Each floor keeps its own enum, with the values it needs
// (fiber::Woken, lanes::Lane::Skipped, lookups::LookupError, outbound::TransportErrorKind,
// outbound::ProviderError's local failure, the calendars' CalendarProblem::Kind, ErrorKind), and
// says once, beside the enum, which of its values is which of these (`halt_of`). A value then
// compares equal to its word, so a floor that turns another's failure into its own asks the word
// rather than listing the other's values:
//
//   if (found.error() == Halt::busy_here) ...      // lookups::LookupError::Busy
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace base {

enum class Halt : std::uint8_t {
  none = 0,   // none of the three: it ended with what it waited for, or failed otherwise
  busy_here,  // this server had no place, room or descriptor for it in the time it may wait
  stopped,    // this server ended it: it stops, or the request that waited for it went away
  timed_out,  // its limit passed with no answer
};

// For the logs: "busy here", "stopped", "timed out" ("none").
constexpr std::string_view name_of(Halt halt) {
  switch (halt) {
    case Halt::busy_here: return "busy here";
    case Halt::stopped: return "stopped";
    case Halt::timed_out: return "timed out";
    case Halt::none: break;
  }
  return "none";
}

// The base's own kinds: Busy is the person's word for all three (a server that stops, a queue
// full, a wait past its limit), so it compares equal to busy_here alone.
constexpr Halt halt_of(ErrorKind kind) { return kind == ErrorKind::Busy ? Halt::busy_here : Halt::none; }

// An enum whose values say which Halt they are: `halt_of(value)`, found beside the enum.
template <class E>
concept Halting = std::is_enum_v<E> && !std::same_as<E, Halt> && requires(E e) {
  { halt_of(e) } -> std::same_as<Halt>;
};

template <Halting E>
constexpr bool operator==(E e, Halt h) {
  return halt_of(e) == h;
}

}  // namespace base
