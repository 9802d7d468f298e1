/*
 * Fills a session bus's home directory with the files Evolution's data server reads, and starts
 * its two services over that bus. Each source becomes one key file named by its uid, all written
 * through writeSource, and a calendar joins an account by giving that account's uid as its parent.
 * Only local calendars also get an iCalendar file of their own.
 */
#include "calendar_home.hpp"

#include <chrono>
#include <fstream>

#include "wait.hpp"

namespace desktop_test {

namespace fs = std::filesystem;

namespace {

// iCalendar lines end in CRLF. The input must use bare newlines, as an existing "\r\n" would come
// out as "\r\r\n".
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

CalendarHome::CalendarHome(const SessionBus& bus) : home_(bus.home()), bus_address_(bus.address()) {}

// Returns an empty string once both services have started, or else names the first that failed,
// with the output of dbus-send. A service already running counts as started. The limit is in
// milliseconds, the unit --reply-timeout takes.
std::string CalendarHome::startStore() const {
  const Environment env = {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
  const std::string limit = std::to_string(std::chrono::milliseconds(kWaitLimit).count());
  for (const char* service : {"org.gnome.evolution.dataserver.Sources5", "org.gnome.evolution.dataserver.Calendar8"}) {
    std::string out;
    int status = runQuietly({"dbus-send", "--session", "--print-reply", "--reply-timeout=" + limit,
                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.StartServiceByName", std::string("string:") + service, "uint32:0"},
                            env, &out);
    if (status != 0) return std::string(service) + " did not start: " + out;
  }
  return "";
}

// Writing the same uid again replaces the earlier file.
void CalendarHome::writeSource(const std::string& uid, const std::string& text) const {
  fs::path dir = home_ / ".config/evolution/sources";
  fs::create_directories(dir);
  std::ofstream(dir / (uid + ".source"), std::ios::binary) << text;
}

void CalendarHome::addAccount(const std::string& uid, const std::string& title, bool enabled) const {
  writeSource(uid, "[Data Source]\nDisplayName=" + title + "\nEnabled=" + flag(enabled) + "\nParent=\n");
}

void CalendarHome::addCalendar(const std::string& uid, const std::string& title, const std::string& parent,
                               const std::string& backend) const {
  writeSource(uid, "[Data Source]\nDisplayName=" + title + "\nEnabled=true\nParent=" + parent +
                       "\n\n[Calendar]\nBackendName=" + backend + "\n");
}

// The directory holding calendar.ics carries the same uid as the source file, which ties the two
// together. Components are joined as they come, so each must be a whole block ending in a newline.
void CalendarHome::addLocalCalendar(const std::string& uid, const std::string& title, const std::string& parent,
                                    const std::vector<std::string>& components, bool enabled) const {
  writeSource(uid, "[Data Source]\nDisplayName=" + title + "\nEnabled=" + flag(enabled) + "\nParent=" + parent +
                       "\n\n[Calendar]\nBackendName=local\nSelected=true\n");
  fs::path dir = home_ / ".local/share/evolution/calendar" / uid;
  fs::create_directories(dir);
  std::string ics = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Tallyroom tests//EN\n";
  for (const auto& c : components) ics += c;
  ics += "END:VCALENDAR\n";
  std::ofstream(dir / "calendar.ics", std::ios::binary) << crlf(ics);
}

void CalendarHome::addMailIdentity(const std::string& uid, const std::string& address) const {
  writeSource(uid, "[Data Source]\nDisplayName=" + address +
                       "\nEnabled=true\nParent=\n\n[Mail Identity]\nAddress=" + address + "\n");
}

}  // namespace desktop_test
