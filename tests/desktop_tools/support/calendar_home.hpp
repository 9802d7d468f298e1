// The calendar store's files in the home of a session bus, laid out as the store keeps them: one
// key file per source in .config/evolution/sources/UID.source, and a local calendar's events in
// .local/share/evolution/calendar/UID/calendar.ics. The store reads its sources once, when the
// bus first starts it, so everything is written before the first client asks for it.
//
//   SessionBus bus;
//   CalendarHome home(bus);
//   home.addLocalCalendar("work", "Work", "local-stub", {vevent(...)});
//   env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
//
// The store's own built-in sources are there too: the account "On This Computer" (UID
// local-stub) with its calendar "Personal", and "Contacts" (contacts-stub) with the calendar of
// birthdays.
#pragma once

#include <string>
#include <vector>

#include "peers.hpp"

namespace desktop_test {

class CalendarHome {
 public:
  explicit CalendarHome(const SessionBus& bus);

  // An account: a source without a kind of its own that calendars name as their parent.
  void addAccount(const std::string& uid, const std::string& title, bool enabled = true) const;

  // A calendar kept in a file by the store. `components` are VEVENT (and VTIMEZONE) blocks, lines
  // ending in "\n" (written with CRLF).
  void addLocalCalendar(const std::string& uid, const std::string& title, const std::string& parent,
                        const std::vector<std::string>& components, bool enabled = true) const;

  // A calendar of another kind (its backend named as the store names it), without events.
  void addCalendar(const std::string& uid, const std::string& title, const std::string& parent,
                   const std::string& backend) const;

  // One of the user's mail identities: the user's own address.
  void addMailIdentity(const std::string& uid, const std::string& address) const;

  // Starts the store's registry (which then reads the sources written so far) and its calendar
  // factory on the bus, and waits until both own their names: a tool run then spends its own
  // time budget on its work, not on the store's start-up, which on a busy machine is slow.
  // "" once both run; otherwise what went wrong.
  std::string startStore() const;

 private:
  void writeSource(const std::string& uid, const std::string& text) const;
  std::filesystem::path home_;
  std::string bus_address_;
};

}  // namespace desktop_test
