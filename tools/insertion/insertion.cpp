// orlim-quorla-nereo-insertion: names the frontmost app, reports the accessibility permission,
// reads the selected text with its token, and inserts a text at the focused field of the app
// the user works in. One JSON request on standard input, one JSON line on standard output.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "accessibility.hpp"
#include "bounded_input.hpp"
#include "caller_check.hpp"
#include "clipboard.hpp"
#include "emit.hpp"
#include "json.hpp"
#include "keyboard.hpp"
#include "main_loop.hpp"
#include "selection.hpp"
#include "selection_rules.hpp"

namespace {

using nlohmann::json;
namespace clipboard = tools::platform::clipboard;
namespace keyboard = tools::platform::keyboard;
using insertion::accessibility::Session;

// How long the target app is given to read the clipboard before the earlier contents return.
constexpr double kPasteWaitSeconds = 0.35;

json status(const char* word) { return json{{"status", word}}; }

// The text replaces the selection directly, or goes through the clipboard.
std::string insert(const json& request) {
  // 1. to 4. The request's form.
  if (!insertion::insertRequestForm(request)) return "error";
  const int pid = *insertion::targetPid(request);
  const std::string& text = request["text"].get_ref<const std::string&>();
  std::optional<std::string> token;
  if (request.contains("selectionToken")) token = request["selectionToken"].get<std::string>();

  // 5. to 8. The caller, the permission, the app in front and its field.
  if (!tools::trustedQuorlaCaller()) return "unavailable";
  Session* session = Session::open(insertion::kCallTimeoutMs);
  if (!session) return "permission-required";
  if (insertion::frontmostPid() != pid) return "target-changed";
  if (!insertion::focusedElement(*session, pid)) return "unavailable";

  // The selection the token was made from, unchanged.
  auto sameSelection = [&]() -> std::optional<insertion::SelectionSnapshot> {
    auto snap = insertion::snapshot(*session, pid);
    if (!snap || snap->token != *token) return std::nullopt;
    return snap;
  };

  // 9. With a token, straight into a field that takes it.
  if (token) {
    auto snap = sameSelection();
    if (!snap) return "target-changed";
    const double deadline = tools::platform::uptime() + insertion::kReadSeconds;
    if (session->textSettable(snap->element, deadline) == true) {
      if (insertion::frontmostPid() != pid) return "target-changed";
      auto fresh = sameSelection();
      if (!fresh) return "target-changed";
      const double write_deadline = tools::platform::uptime() + insertion::kReadSeconds;
      bool written = session->replaceText(fresh->element, fresh->range.start, fresh->range.end, text, write_deadline);
      return written ? "inserted" : "unavailable";
    }
  }

  // 10. The paste.
  auto keys = keyboard::PasteKeys::make();
  auto board = clipboard::Clipboard::open();
  if (!keys || !board) return "error";
  clipboard::Contents saved = board->save();
  // Contents that cannot all be kept would be lost by the paste: the clipboard is left alone.
  if (!saved.whole) return "error";
  if (!board->putText(text)) {
    board->restore(saved);
    return "error";
  }
  bool same =
      insertion::frontmostPid() == pid && insertion::focusedElement(*session, pid) && (!token || sameSelection());
  if (!same || !keys->postTo(pid)) {
    board->restore(saved);
    return "target-changed";
  }
  board->serveFor(kPasteWaitSeconds);
  board->restore(saved);
  return "inserted";
}

[[noreturn]] void answer(const json& message, int exit_status) {
  tools::emit(message);
  tools::exitProcess(exit_status);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  insertion::accessibility::keepSessionBusFromLaunching();

  // 1. and 2. One JSON object with an "action" text, at most the limit.
  auto bytes = tools::readBoundedInput(STDIN_FILENO, insertion::kMaxRequestBytes);
  if (!bytes) answer(status("error"), 1);
  json request = json::parse(*bytes, nullptr, false);
  if (request.is_discarded() || !request.is_object() || request.empty() || !request.contains("action") ||
      !request["action"].is_string())
    answer(status("error"), 1);
  const std::string action = request["action"].get<std::string>();

  // 3. The action.
  if (action == "foreground") {
    std::optional<int> pid;
    if (tools::trustedQuorlaCaller()) pid = insertion::frontmostPid();
    if (!pid) answer(status("unavailable"), 0);
    auto identity = insertion::foregroundIdentity(*pid, insertion::bundleIdentifier(*pid));
    answer(identity ? *identity : json{{"pid", *pid}}, 0);
  }
  if (action == "status" || action == "authorize") {
    // No prompt exists to show: "authorize" looks again and answers what it finds.
    if (!tools::trustedQuorlaCaller()) answer(status("unavailable"), 0);
    answer(status(tools::platform::accessibility::trusted() ? "ready" : "permission-required"), 0);
  }
  if (action == "selection") answer(insertion::readSelection(request), 0);
  if (action == "insertText") answer(json{{"status", insert(request)}}, 0);
  answer(status("error"), 0);
}
