#include "selection.hpp"

#include "caller_check.hpp"
#include "desktop.hpp"
#include "keyboard.hpp"
#include "main_loop.hpp"
#include "selection_rules.hpp"

namespace insertion {

namespace {

using nlohmann::json;

json status(const char* word) { return json{{"status", word}}; }

}  // namespace

std::optional<int> frontmostPid() { return tools::platform::desktop::frontmostPid(); }

std::optional<std::string> bundleIdentifier(int pid) {
  for (const auto& app : tools::platform::desktop::runningApps()) {
    if (app.pid == pid) return app.identifier.empty() ? std::nullopt : std::optional<std::string>(app.identifier);
  }
  return std::nullopt;
}

// An attribute's text as the records keep it: cut to kMaxAttributeCharacters, "" when absent.
std::string capped(const std::optional<std::string>& value) {
  return value ? firstCharacters(*value, kMaxAttributeCharacters) : std::string();
}

std::optional<accessibility::Element> focusedElement(accessibility::Session& session, int pid) {
  const double deadline = tools::platform::uptime() + kReadSeconds;
  // 1. No app protects a password entry (X11 keeps no such state: never).
  if (tools::platform::keyboard::secureInput()) return std::nullopt;
  // 2. A known app that is not a terminal.
  auto bundle = bundleIdentifier(pid);
  if (!bundle || terminalApp(*bundle)) return std::nullopt;
  // 3. Its focused element.
  auto application = session.application(pid, deadline);
  if (!application) return std::nullopt;
  auto element = session.focusedElement(*application, deadline);
  if (!element) return std::nullopt;
  // 4. to 7. An acceptable field.
  FieldFacts facts;
  facts.role = session.role(*element, deadline);
  if (facts.role) facts.role = firstCharacters(*facts.role, kMaxAttributeCharacters);
  facts.subrole = session.subrole(*element, deadline);
  facts.identifier = capped(session.identifier(*element, deadline));
  facts.description = capped(session.description(*element, deadline));
  facts.enabled = session.enabled(*element, deadline);
  if (!acceptableField(facts)) return std::nullopt;
  return element;
}

std::optional<accessibility::TextRange> selectedRange(accessibility::Session& session,
                                                      const accessibility::Element& element, double deadline) {
  auto range = session.selectedRange(element, deadline);
  if (!range || range->length < 1 || range->length > kMaxSelectionUnits) return std::nullopt;
  return range;
}

std::optional<SelectionSnapshot> snapshot(accessibility::Session& session, int pid) {
  // 1. The app is in front.
  if (frontmostPid() != pid) return std::nullopt;
  // 2. Its field.
  auto element = focusedElement(session, pid);
  if (!element) return std::nullopt;
  const double deadline = tools::platform::uptime() + kReadSeconds;
  // 3. to 5. A selection holding a safe text.
  auto range = selectedRange(session, *element, deadline);
  if (!range) return std::nullopt;
  auto text = session.selectedText(*element, deadline);
  if (!text || !safeText(*text, kMaxSelectionUnits)) return std::nullopt;
  // 6. That did not move while it was read.
  if (utf16Length(*text) != range->length) return std::nullopt;
  auto again = selectedRange(session, *element, deadline);
  if (!again || again->location != range->location || again->length != range->length) return std::nullopt;
  // 7. The record.
  SnapshotRecord record;
  record.pid = pid;
  record.element = accessibility::Session::identityHash(*element);
  if (auto window = session.windowOf(*element, deadline)) record.window = accessibility::Session::identityHash(*window);
  record.identifier = capped(session.identifier(*element, deadline));
  record.role = capped(session.role(*element, deadline));
  record.rangeLocation = range->location;
  record.rangeLength = range->length;
  record.text = *text;
  // 8. The app is still in front.
  if (frontmostPid() != pid) return std::nullopt;
  // 9. and 10. The token.
  std::string token = selectionToken(record);
  if (token.empty()) return std::nullopt;
  return SelectionSnapshot{*element, *range, std::move(*text), std::move(token)};
}

json readSelection(const json& request) {
  if (!selectionRequestForm(request)) return status("error");
  const int pid = *targetPid(request);
  if (!tools::trustedQuorlaCaller()) return status("unavailable");
  accessibility::Session* session = accessibility::Session::open(kCallTimeoutMs);
  if (!session) return status("permission-required");
  if (frontmostPid() != pid) return status("target-changed");
  auto snap = snapshot(*session, pid);
  if (!snap) return status("unavailable");
  return json{{"status", "selected"}, {"text", snap->text}, {"token", snap->token}};
}

}  // namespace insertion
