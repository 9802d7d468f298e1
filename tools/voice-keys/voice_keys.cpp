// orlim-quorla-voice-keys: tells the host app when the global key chords bound to its
// functions go down, come up or are cancelled. One JSON request on standard input; JSON lines
// on standard output; always exit status 0.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bounded_input.hpp"
#include "caller_check.hpp"
#include "emit.hpp"
#include "json.hpp"
#include "key_chords.hpp"
#include "keyboard.hpp"
#include "main_loop.hpp"

namespace {

using nlohmann::json;
namespace keyboard = tools::platform::keyboard;
using tools::platform::MainLoop;

constexpr size_t kMaxRequestBytes = 8192;

// Writes one object as one line; false when standard output can no longer be written.
bool say(const json& object) {
  auto text = tools::serialise(object);
  if (!text) return true;
  std::string line = *text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

json status(const char* word) { return {{"status", word}}; }

[[noreturn]] void answer(const char* word) {
  say(status(word));
  tools::exitProcess(0);
}

const char* accessWord() { return keyboard::listenAccess() ? "ready" : "permission-required"; }

const char* phaseText(keyboard::Phase p) {
  switch (p) {
    case keyboard::Phase::down: return "down";
    case keyboard::Phase::up: return "up";
    case keyboard::Phase::flags: break;
  }
  return "flags";
}

// One listening run.
struct ListenerContext {
  pid_t parent = 0;
  std::vector<voice_keys::KeyChord> chords;
  std::map<std::string, std::uint16_t> pressed;
  std::unique_ptr<keyboard::Listener> tap;
  MainLoop::Id tapWatch = 0;
};

class Listening {
 public:
  explicit Listening(std::vector<voice_keys::KeyChord> chords) { context_.chords = std::move(chords); }

  void run() {
    context_.parent = ::getppid();
    // The start looks at the access itself: a display of its own stays open from that look on.
    if (auto failure = startTap())
      answer(*failure == keyboard::Listener::Failure::noAccess ? "permission-required" : "unavailable");
    loop_.every(std::chrono::seconds(1), [this] { watchTick(); });
    if (!say(status("ready"))) return;
    loop_.run();
  }

 private:
  // Starts the tap; why not, when it cannot be had.
  std::optional<keyboard::Listener::Failure> startTap() {
    auto tap = keyboard::Listener::start();
    if (!tap) return tap.error();
    context_.tap = std::move(*tap);
    context_.tapWatch = loop_.watchReadable(context_.tap->descriptor(), [this] { keyCallback(); });
    return std::nullopt;
  }

  void finish(const char* word) {
    say(status(word));
    loop_.stop();
  }

  void write(const json& object) {
    if (!say(object)) loop_.stop();  // nobody reads any more
  }

  void keyCallback() {
    bool alive = context_.tap->process([this](const keyboard::KeyEvent& e) {
      auto objects = voice_keys::keyTransitions(context_.chords, context_.pressed, e.keyCode, phaseText(e.phase),
                                                e.flags, e.repeated, keyboard::secureInput());
      for (const auto& o : objects) write(json(o));
    });
    if (alive) return;
    // The tap is off: switched on again only while everything still holds.
    loop_.cancel(context_.tapWatch);
    context_.tap.reset();
    if (::getppid() == context_.parent && tools::trustedQuorlaCaller() && !startTap()) return;
    finish("permission-required");
  }

  void watchTick() {
    if (::getppid() != context_.parent || !tools::trustedQuorlaCaller()) return finish("unavailable");
    if (!keyboard::listenAccess()) return finish("permission-required");
    if (keyboard::secureInput() && !context_.pressed.empty()) {
      context_.pressed.clear();
      write({{"slot", "all"}, {"phase", "cancel"}});
    }
  }

  MainLoop loop_;
  ListenerContext context_;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);

  auto bytes = tools::readBoundedInput(STDIN_FILENO, kMaxRequestBytes);
  if (!bytes) answer("unavailable");
  json request = json::parse(*bytes, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("action") || !request["action"].is_string())
    answer("unavailable");
  const std::string action = request["action"].get<std::string>();
  if (action != "status" && action != "authorize" && action != "listen") answer("unavailable");
  if (!tools::trustedQuorlaCaller()) answer("unavailable");

  auto field = [&request](const char* key) -> const json* {
    auto it = request.find(key);
    return it == request.end() ? nullptr : &*it;
  };

  if (action == "status") {
    if (request.size() != 1) answer("unavailable");
    answer(accessWord());
  }
  if (action == "authorize") {
    // There is no prompt to show: the access is looked at again.
    if (request.size() != 2 || !voice_keys::explicitIntent(field("intent"))) answer("unavailable");
    answer(accessWord());
  }
  if (request.size() != 3 || !field("bindings") || !voice_keys::explicitIntent(field("intent"))) answer("unavailable");
  auto chords = voice_keys::parseKeyBindings(field("bindings"));
  if (!chords) answer("unavailable");

  Listening listening(std::move(*chords));
  listening.run();
  tools::exitProcess(0);
}
