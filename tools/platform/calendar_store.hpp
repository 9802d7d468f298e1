// The user's calendars: the enabled event calendars of the calendar store, their accounts and
// the occurrences of their events in a window of time, as plain values. Never asks the user
// anything and never starts a session bus; every call is bounded in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tools::platform::calendars {

// What kind of account a calendar belongs to.
enum class SourceType { local, exchange, caldav, mobileMe, subscribed, birthdays, other };

// The account that owns a calendar.
struct Account {
  std::string identifier;
  std::string title;
  SourceType type = SourceType::other;
};

struct Calendar {
  std::string title;
  std::optional<Account> account;  // none when the calendar belongs to no account
};

enum class ParticipantStatus { unknown, pending, accepted, declined, tentative, delegated, completed, inProcess };

struct Participant {
  std::optional<std::string> name;
  std::string address;  // the address as the calendar holds it, such as "mailto:ana@example.com"
  bool isCurrentUser = false;
  ParticipantStatus status = ParticipantStatus::unknown;
};

// Seconds since 1970 (UTC).
using Instant = std::int64_t;

// One occurrence of an event: a recurring event gives one per occurrence in the window.
struct Event {
  std::optional<std::size_t> calendar;  // index into Store::calendars(); none when unknown
  std::string identifier;
  std::optional<std::string> title;
  std::optional<Instant> start;
  std::optional<Instant> end;
  bool allDay = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::vector<Participant> attendees;
  std::optional<Participant> organizer;
};

enum class StoreError { unavailable };

// Lets no library launch a session bus of its own: with no bus address in the environment,
// there is no store. Call it first thing in main.
void keepSessionBusFromLaunching();

class Store {
 public:
  // Connects to the store's registry of calendars. `timeZone` (an IANA name) is the zone of
  // times written without one and of all-day events. Fails when the store cannot be reached.
  static std::expected<Store, StoreError> connect(const std::string& timeZone);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The enabled event calendars, in the registry's order.
  const std::vector<Calendar>& calendars() const;

  // The occurrences that overlap [start, end) in every calendar, recurrences expanded. A
  // calendar that cannot be opened or read gives no events; the store not answering in time
  // fails the whole search.
  std::expected<std::vector<Event>, StoreError> events(Instant start, Instant end) const;

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::platform::calendars
