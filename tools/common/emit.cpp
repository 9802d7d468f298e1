#include "emit.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>

namespace tools {

namespace {

std::mutex& output_lock() {
  static std::mutex m;
  return m;
}

bool finite_numbers(const nlohmann::json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (!finite_numbers(item)) return false;
    }
  }
  return true;
}

}  // namespace

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // dropped, like a message that cannot be serialised
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> serialise(const nlohmann::json& message) {
  if (!message.is_object() || !finite_numbers(message)) return std::nullopt;
  try {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void emitTo(int fd, const nlohmann::json& message) {
  auto text = serialise(message);
  if (!text || text->size() > kMaxMessageBytes) return;
  text->push_back('\n');
  std::lock_guard lock(output_lock());
  writeAll(fd, *text);
}

void emit(const nlohmann::json& message) { emitTo(STDOUT_FILENO, message); }

nlohmann::json errorMessage(const std::string& code) {
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "error";
  message["message"] = code;
  return message;
}

void exitProcess(int status) { ::_exit(status); }

}  // namespace tools
