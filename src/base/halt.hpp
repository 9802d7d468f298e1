// One word for the three ways the server's own work ends without what it waited for, whatever the
// floor that tells it: the server had no room for it (busy here), the server ended it (stopped),
// or its limit passed (timed out). Each floor keeps its own enum, with the values it needs
// (fiber::Woken, lanes::Lane::Skipped, lookups::LookupError, outbound::TransportErrorKind,
// outbound::ProviderError's local failure, the calendars' CalendarProblem::Kind, ErrorKind), and
// says once, beside the enum, which of its values is which of these (`halt_of`: a Halt, or
// std::nullopt for a value that is none of the three). A value then compares equal to its word,
// so a floor that turns another's failure into its own asks the word rather than listing the
// other's values:
//
//   if (found.error() == Halt::busy_here) ...      // lookups::LookupError::Busy
//
// The way back, from a word to a floor's own value, is one function beside the enum too, for the
// floors that make their failure of another floor's: outbound::transport_kind_of,
// outbound::local_of, providers::calendar::CalendarProblem::kind_of.
//
//   if (const auto halt = halt_of(found.error())) return halted(*halt, "name lookup");
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace base {

enum class Halt : std::uint8_t {
  busy_here,  // this server had no place, room or descriptor for it in the time it may wait
  stopped,    // this server ended it: it stops, or the request that waited for it went away
  timed_out,  // its limit passed with no answer
};

// For the logs: "busy here", "stopped", "timed out".
constexpr std::string_view name_of(Halt halt) {
  switch (halt) {
    case Halt::busy_here: return "busy here";
    case Halt::stopped: return "stopped";
    case Halt::timed_out: break;
  }
  return "timed out";
}

// The base's own kinds: Busy is the person's word for all three (a server that stops, a queue
// full, a wait past its limit), so it compares equal to busy_here alone.
constexpr std::optional<Halt> halt_of(ErrorKind kind) {
  if (kind == ErrorKind::Busy) return Halt::busy_here;
  return std::nullopt;
}

// An enum whose values say which Halt they are: `halt_of(value)`, found beside the enum, gives a
// Halt when each of its values is one of the three, else an std::optional<Halt>.
template <class E>
concept Halting = std::is_enum_v<E> && !std::same_as<E, Halt> && requires(E e) {
  requires std::same_as<decltype(halt_of(e)), Halt> || std::same_as<decltype(halt_of(e)), std::optional<Halt>>;
};

template <Halting E>
constexpr bool operator==(E e, Halt h) {
  return halt_of(e) == h;
}

}  // namespace base
