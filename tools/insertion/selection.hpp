// The selection snapshot over the desktop: the frontmost app, its acceptable focused field,
// the selected range and text, and the token that proves later that none of them changed.
#pragma once

#include <optional>
#include <string>

#include "accessibility.hpp"
#include "json.hpp"

namespace insertion {

namespace accessibility = tools::platform::accessibility;

// How long the reads of one snapshot or field look-up may take in all, in seconds.
inline constexpr double kReadSeconds = 3.0;
// How long one accessibility call waits for the app: the user asked for this one read, so a
// busy app gets a second to answer (detection's probes give each element 80 ms); kReadSeconds
// still bounds the whole read.
inline constexpr int kCallTimeoutMs = 1000;

struct SelectionSnapshot {
  accessibility::Element element;
  accessibility::TextRange range;
  std::string text;
  std::string token;
};

// The frontmost app's process id; none without a display or a focused window.
std::optional<int> frontmostPid();

// The bundle identifier of a running app of this user: the identity table's, else its process
// name; none when no such app runs.
std::optional<std::string> bundleIdentifier(int pid);

// The text of an attribute ("AXIdentifier", "AXRole", "AXSubrole", "AXDescription") cut to
// kMaxAttributeCharacters; "" when it is missing or cannot be read.
std::string stringAttribute(accessibility::Session& session, const accessibility::Element& element,
                            std::string_view attribute, double deadline);

// The acceptable focused field of the app `pid`; none when secure keyboard entry is on, the
// app is a terminal or unknown, or its focused element is not an acceptable field.
std::optional<accessibility::Element> focusedElement(accessibility::Session& session, int pid);

// The selected range of the element when it holds 1 to kMaxSelectionUnits UTF-16 code units.
std::optional<accessibility::TextRange> selectedRange(accessibility::Session& session,
                                                      const accessibility::Element& element, double deadline);

// The snapshot of the selection in the frontmost app `pid`; none when anything is missing,
// unsafe or moved while it was read.
std::optional<SelectionSnapshot> snapshot(accessibility::Session& session, int pid);

// The answer to a decoded "selection" request.
nlohmann::json readSelection(const nlohmann::json& request);

}  // namespace insertion
