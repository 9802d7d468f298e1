// The tools' messages on standard output: one JSON object per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace tools {

// A message longer than this (without its line feed) is never written.
inline constexpr std::size_t kMaxMessageBytes = 262144;

// The single-line form of a message: keys sorted, no whitespace, "/" as is, text as UTF-8.
// Nothing when it is not an object or cannot be serialised (text that is not UTF-8, a number
// that is not finite).
std::optional<std::string> serialise(const nlohmann::json& message);

// Writes the message and its line feed to `fd` under one process-wide lock, so lines from
// different threads never mix. A message that cannot be serialised or is longer than
// kMaxMessageBytes is dropped, and so is one whose write fails (a closed pipe included: the
// process ignores SIGPIPE). Safe from any thread.
void emitTo(int fd, const nlohmann::json& message);

// Writes all of `bytes` to `fd`, going on after a partial write or a signal; stops at an error.
void writeAll(int fd, std::string_view bytes);

// emitTo standard output.
void emit(const nlohmann::json& message);

// {"type": "error", "message": code}.
nlohmann::json errorMessage(const std::string& code);

// Ends the process at once with `status`, from any thread, without running exit handlers:
// everything the tools write is written unbuffered.
[[noreturn]] void exitProcess(int status);

}  // namespace tools
