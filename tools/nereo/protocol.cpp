/*
 * Reads JSON commands on one thread and carries them out on the main loop. readCommands checks
 * each line through readCommand and posts it; handleCommand then works with the Tool's capture on
 * the loop's thread. Queries answer once and end the process, while "start" hands over to the
 * capture. "stop" and the end of a session go through the running capture, or answer directly when
 * there is none.
 */
#include "protocol.hpp"

#include "detection.hpp"
#include "devices.hpp"
#include "emit.hpp"
#include "line_reader.hpp"

namespace nereo {

namespace {

// The string under `key`, or `fallback` when it is absent or not a string.
std::string string_or(const nlohmann::json& command, const char* key, const char* fallback) {
  auto it = command.find(key);
  return it != command.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Called from the reader's thread as well as the main loop, and ends the whole process from
// either.
[[noreturn]] void fail(const std::string& code) {
  tools::emit(tools::errorMessage(code));
  tools::exitProcess(1);
}

[[noreturn]] void answer(const nlohmann::json& reply) {
  tools::emit(reply);
  tools::exitProcess(0);
}

// A query ("devices", "status", "connect", "detect") answered during a capture first ends the
// capture as "stop" does (its last segments, its last texts, {"type":"stopped"}); the reply then
// comes last, and the process ends with 0.
void reply(Tool& tool, std::function<void()> answer_now) {
  if (tool.capture.value) return tool.capture.value->stop(std::move(answer_now));
  answer_now();
}

}  // namespace

bool validLocale(std::string_view locale) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  size_t letters = locale.find('-');
  // Without a hyphen, find returns npos, which fails here before it is used in the sum below.
  if (letters != 2 && letters != 3) return false;
  // "pt-BR" has its hyphen at 2 and a size of 5. The exact size also keeps the two uppercase
  // positions in range.
  if (locale.size() != letters + 3) return false;
  for (size_t i = 0; i < letters; ++i) {
    if (!lower(locale[i])) return false;
  }
  return upper(locale[letters + 1]) && upper(locale[letters + 2]);
}

std::expected<Command, std::string> readCommand(std::string_view line) {
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
  nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::unexpected("invalid-command");
  auto action = object.find("action");
  if (action == object.end() || !action->is_string()) return std::unexpected("invalid-command");
  // The object is copied, not moved, because `action` points into it and is read by the next
  // initializer.
  Command c{object, action->get<std::string>(), string_or(object, "locale", "pt-BR")};
  if (!validLocale(c.locale)) return std::unexpected("invalid-locale");
  return c;
}

void readCommands(Tool& tool, int fd) {
  tools::LineReader reader(fd);
  bool start_seen = false;
  bool any_command = false;
  for (;;) {
    auto next = reader.next();
    if (next.kind == tools::LineReader::Kind::end) break;
    // A bad line ends the process at once, even if commands posted earlier are still waiting in
    // the loop.
    if (next.kind == tools::LineReader::Kind::too_long) fail("invalid-command");
    auto command = readCommand(next.line);
    if (!command) fail(command.error());
    any_command = true;
    if (command->action == "start") start_seen = true;
    // The command moves into the closure, which outlives this iteration; the Tool is held by
    // reference and must outlive the loop's work.
    tool.loop.post([&tool, c = std::move(*command)] { handleCommand(tool, c.object, c.action, c.locale); });
  }
  // Every command but "start" ends the process by itself; after "start", or with no command
  // at all, the end of input ends the session.
  if (start_seen || !any_command) finishOnMain(tool);
}

void handleCommand(Tool& tool, const nlohmann::json& command, const std::string& action, const std::string& locale) {
  const std::string engine = string_or(command, "engine", "apple");
  const std::string microphone_id = string_or(command, "microphoneID", "default");
  // Checked before the action, so even "stop" fails with an unknown engine.
  if (engine != "apple" && engine != "whisper") fail("invalid-command");

  if (action == "devices") {
    // The inventory is read inside the closure, so after a capture it is read when the reply is
    // made, not when the command arrived.
    reply(tool, [] { answer(devicesReply(microphoneDevices())); });
  } else if (action == "status") {
    reply(tool, [=] { answer(status(locale, engine, microphone_id)); });
  } else if (action == "connect") {
    // An absent key counts as true. A key of the wrong type fails before reply is called, so the
    // capture is not stopped first.
    bool asked[2] = {true, true};
    const char* keys[2] = {"microphone", "systemAudio"};
    for (int i = 0; i < 2; ++i) {
      auto it = command.find(keys[i]);
      if (it == command.end()) continue;
      if (!it->is_boolean()) fail("invalid-command");
      asked[i] = it->get<bool>();
    }
    reply(tool, [=] { authorize(locale, asked[0], asked[1], engine, microphone_id); });
  } else if (action == "start") {
    tool.capture.start(command);
  } else if (action == "stop") {
    if (tool.capture.value) return tool.capture.value->stop();
    answer({{"type", "stopped"}});
  } else if (action == "detect") {
    reply(tool, [=] { answer(detect(locale, engine, microphone_id)); });
  } else {
    fail("invalid-command");
  }
}

// Posting keeps the capture on the loop's thread, whichever thread asks for the end.
void finishOnMain(Tool& tool) {
  tool.loop.post([&tool] { finishSession(tool); });
}

void finishSession(Tool& tool) {
  if (tool.capture.value) return tool.capture.value->stop();
  answer({{"type", "stopped"}});
}

}  // namespace nereo
