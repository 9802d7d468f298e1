// The command loop of orlim-quorla-nereo: JSON lines in, JSON lines out.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "capture.hpp"
#include "json.hpp"
#include "main_loop.hpp"

namespace nereo {

// The process-wide state, owned by the main loop's thread.
struct Tool {
  explicit Tool(tools::platform::MainLoop& l) : loop(l), capture(l) {}
  tools::platform::MainLoop& loop;
  CaptureOwner capture;
};

// A command line that read well.
struct Command {
  nlohmann::json object;
  std::string action;
  std::string locale;
};

// Reads one command line. The error is the code to answer with: "invalid-command" (not a JSON
// object, no string "action") or "invalid-locale". A "locale" that is absent or not a string
// is "pt-BR".
std::expected<Command, std::string> readCommand(std::string_view line);

// Two or three lowercase ASCII letters, a hyphen, two uppercase ASCII letters.
bool validLocale(std::string_view locale);

// The reader: reads commands from `fd` until end of input and posts each to the main loop.
// Bad input is answered from this thread and ends the process with status 1. At end of input
// it posts finishSession when a "start" was read or no command at all. Runs on its own thread.
void readCommands(Tool& tool, int fd);

// The dispatcher, on the main loop.
void handleCommand(Tool& tool, const nlohmann::json& command, const std::string& action, const std::string& locale);

// Posts finishSession to the main loop. Safe from any thread.
void finishOnMain(Tool& tool);

// Stops the capture (which ends the process when it has stopped), or answers
// {"type":"stopped"} when none runs and ends the process with 0.
void finishSession(Tool& tool);

}  // namespace nereo
