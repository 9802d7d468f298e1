// What every provider adapter shares: the provider error, the check of configured addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/halt.hpp"

namespace outbound {

enum class ProviderErrorKind : std::uint8_t { Timeout = 0, HttpStatus = 1, Permanent = 2, Unavailable = 3 };

// The error of every call to something outside the server.
struct ProviderError {
  std::string message;                  // Portuguese sentence for people
  std::optional<std::uint16_t> status;  // HTTP status, when tied to one
  ProviderErrorKind kind = ProviderErrorKind::Permanent;
  // What failed on this side rather than the provider's, when something did.
  enum class Local : std::uint8_t {
    None = 0,
    // A wait that the server ended (outbound::server_stopping): no one answered, so it says
    // nothing of the provider.
    Stopped = 1,
    // A request that this server did not send, or did not go on with, for want of a descriptor, a
    // place or room of its own in time (outbound::server_busy): it says nothing of the provider
    // either.
    BusyHere = 2,
    // A local write that the disk had no room for: the room, not the store, failed.
    NoRoom = 3,
    // A call whose time-out passed with no answer (outbound::halted): the provider, or the way to
    // it, kept it waiting.
    TimedOut = 4,
  };
  Local local = Local::None;

  // The first 180 characters without control characters, plus " (HTTP {})" with a status.
  std::string safe_message() const;

  // A permanent failure (never retried) with the message and no HTTP status: an unusable
  // address or answer.
  static ProviderError invalid(std::string_view message) {
    return ProviderError{std::string(message), std::nullopt, ProviderErrorKind::Permanent};
  }
};

// A provider failure shown to the person: Conflict with the error's safe message.
base::AppError app_error(const ProviderError& e);

constexpr std::optional<base::Halt> halt_of(ProviderError::Local local) {
  switch (local) {
    case ProviderError::Local::Stopped: return base::Halt::stopped;
    case ProviderError::Local::BusyHere: return base::Halt::busy_here;
    case ProviderError::Local::TimedOut: return base::Halt::timed_out;
    case ProviderError::Local::None:
    case ProviderError::Local::NoRoom: break;
  }
  return std::nullopt;
}
// The local failure that says `halt`.
constexpr ProviderError::Local local_of(base::Halt halt) {
  switch (halt) {
    case base::Halt::busy_here: return ProviderError::Local::BusyHere;
    case base::Halt::stopped: return ProviderError::Local::Stopped;
    case base::Halt::timed_out: break;
  }
  return ProviderError::Local::TimedOut;
}

// The result of a call to something outside the server.
template <class T>
using ProviderResult = std::expected<T, ProviderError>;

// Accepts an absolute URL without credentials, https, or http only on localhost.
base::Result<void> allowed_base_url(std::string_view url);

// The host of an absolute URL as written by the parser (lower case; IPv6 in brackets).
std::optional<std::string> url_host(std::string_view url);

}  // namespace outbound
