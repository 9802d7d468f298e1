// The accessibility bus: through it the tools read other apps' controls and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tools::platform::accessibility {

// Call first thing in main, before any thread starts: with no session bus named in the
// environment, the D-Bus libraries are told there is none, so that no call ever launches one.
void keepSessionBusFromLaunching();

// True when the session bus answers, names the accessibility bus, and that bus's registry
// answers; each step is bounded by a time-out. Asks anew at each call.
bool trusted();

// Each element call of meeting detection's probes waits at most this long for the app to answer.
inline constexpr int kCallTimeoutMs = 80;

// One accessible object of another app. Copies share it.
class Element {
 public:
  Element() = default;
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend class Session;
  std::shared_ptr<void> handle_;
};

// The first selected range of a text: its ends in characters, as the bus counts them, and its
// start and length in UTF-16 code units, as the tools' rules count them.
struct TextRange {
  std::size_t start = 0;  // characters
  std::size_t end = 0;
  std::size_t location = 0;  // UTF-16 code units
  std::size_t length = 0;
};

// The children an element reported: how many it has, and the first ones asked for.
struct Children {
  std::size_t count = 0;
  std::vector<Element> first;
};

// The connection to the accessibility bus, for one process. Every read takes `deadline`, a
// system uptime in seconds (platform::uptime()): at or after it the read is not made and
// gives none; otherwise it is one call bounded by the session's call time-out. A read that
// fails, times out or gives a value of another kind gives none.
class Session {
 public:
  // The session, once the bus and its registry answer (trusted()); none otherwise. It is
  // opened at most once per process and never closed; the first opening sets how long each
  // element call waits for the app to answer.
  static Session* open(int call_timeout_ms = kCallTimeoutMs);
  // The deadline has come (the clock of platform::uptime()).
  static bool expired(double deadline);

  // The application whose process id is `pid`, among the registry's applications.
  std::optional<Element> application(int pid, double deadline);
  // The application's top-level windows (frames, dialogs and windows).
  std::optional<std::vector<Element>> windows(const Element& application, double deadline);

  // The role in the words the tools' rules use: "AXButton", "AXStaticText", "AXImage",
  // "AXTextField", "AXSecureTextField", "AXTextArea", "AXScrollBar", "AXMenuItem", "AXWindow",
  // "AXWebArea", "AXGroup" (any other role).
  std::optional<std::string> role(const Element& e, double deadline);
  // The name (the title of a window or a button) and the description.
  std::optional<std::string> name(const Element& e, double deadline);
  std::optional<std::string> description(const Element& e, double deadline);
  // The element is enabled (its ENABLED state).
  std::optional<bool> enabled(const Element& e, double deadline);
  // The number of children and the first `limit` of them.
  std::optional<Children> children(const Element& e, std::size_t limit, double deadline);
  // The address of a document (its Document interface's "DocURL", else "URI" attribute).
  std::optional<std::string> documentAddress(const Element& e, double deadline);

  // The element of the application that has the keyboard focus: the first one that reports
  // the FOCUSED state in a breadth-first walk of its showing windows, within kMaxFocusWalk
  // elements. The children of elements that manage their descendants (lists, tables) are
  // not walked, nor more than kMaxFocusChildren children of one element.
  std::optional<Element> focusedElement(const Element& application, double deadline);
  // "AXSecureTextField" for a password text; "" for every other role.
  std::optional<std::string> subrole(const Element& e, double deadline);
  // The identifier the app gave the element (its accessible id); "" when it gave none.
  std::optional<std::string> identifier(const Element& e, double deadline);
  // The window holding the element: its nearest frame, window or dialog ancestor.
  std::optional<Element> windowOf(const Element& e, double deadline);
  // The first selected range of a text; none for an element without text or a selection
  // (a caret alone is no selection). The text up to the range's end is read to count it.
  std::optional<TextRange> selectedRange(const Element& e, double deadline);
  // The text of the first selected range, read anew.
  std::optional<std::string> selectedText(const Element& e, double deadline);
  // Whether the element's text can be changed: it offers EditableText and is EDITABLE.
  std::optional<bool> textSettable(const Element& e, double deadline);
  // Replaces the characters from `start` to `end` with `text`; false when the app refused.
  bool replaceText(const Element& e, std::size_t start, std::size_t end, const std::string& text, double deadline);

  // A hash of the element's identity on the bus (its application's bus name and its object
  // path): the same element gives the same value in every process, for as long as it lives.
  static std::uint64_t identityHash(const Element& e);

  static constexpr std::size_t kMaxFocusWalk = 4096;
  static constexpr std::size_t kMaxFocusChildren = 512;

 private:
  Session() = default;
};

}  // namespace tools::platform::accessibility
