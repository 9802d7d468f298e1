// orlim-quorla-calendar: reads the user's calendars for the host app. One JSON request on
// standard input, one JSON answer line on standard output, exit status 0 whatever happened.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "bounded_input.hpp"
#include "calendar_rules.hpp"
#include "calendar_store.hpp"
#include "emit.hpp"

namespace {

using namespace calendar_tool;
using nlohmann::json;
namespace calendars = tools::platform::calendars;

// The store has no permission of its own to give: reaching it is full access.
AuthorizationStatus accessTo(const std::expected<calendars::Store, calendars::StoreError>& store) {
  return store ? AuthorizationStatus::fullAccess : AuthorizationStatus::unknown;
}

json statusAnswer(const std::string& name) { return {{"status", name}}; }

json runCalendarTool() {
  auto zone = systemZone();
  if (!zone) return rejection();
  auto today = calendarTodayWindow(std::chrono::system_clock::now(), *zone);
  if (!today) return rejection();

  auto bytes = tools::readBoundedInput(STDIN_FILENO, kMaxRequestBytes);
  if (!bytes) return rejection();
  auto command = calendarCommand(*bytes, *today);
  if (!command) return rejection();
  CalendarTodayWindow window = *today;
  if (command->action == "range") {
    auto range = calendarRangeWindow(*command->from, *command->to, *zone);
    if (!range) return rejection();
    window = *range;
  }

  auto store = calendars::Store::connect(zone->identifier);
  AuthorizationStatus status = accessTo(store);
  std::string name = calendarAuthorization(status);

  if (command->action == "status") return statusAnswer(name);
  if (command->action == "connect") {
    bool settled = name == "authorized" || name == "restricted" || name == "denied";
    if (settled && status != AuthorizationStatus::writeOnly) return statusAnswer(name);
    // There is no dialog to show: asking again means trying the store once more.
    store = calendars::Store::connect(zone->identifier);
    if (!store) return permissionFailure();
    return statusAnswer(calendarAuthorization(accessTo(store)));
  }
  if (name != "authorized") return statusAnswer(name);
  auto events = store->events(window.start, window.end);
  if (!events) return statusAnswer(calendarAuthorization(AuthorizationStatus::unknown));
  std::size_t limit = command->action == "today" ? kTodayEventLimit : kRangeEventLimit;
  return calendarToday(store->calendars(), *events, window, limit);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  calendars::keepSessionBusFromLaunching();
  emitCalendar(runCalendarTool());
  tools::exitProcess(0);
}
