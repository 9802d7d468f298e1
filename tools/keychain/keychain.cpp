// orlim-quorla-keychain: keeps the API keys of language-model providers in the user's secret
// store. One JSON command on standard input; the answer is the exit status, raw bytes or one
// object on standard output, and at most one fixed line on standard error.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "bounded_input.hpp"
#include "caller_check.hpp"
#include "emit.hpp"
#include "json.hpp"
#include "secret_store.hpp"

namespace {

using nlohmann::json;
namespace secrets = tools::platform::secrets;

constexpr size_t kMaxCommandBytes = 8192;
constexpr size_t kMinSecretBytes = 8;
constexpr size_t kMaxSecretBytes = 4096;
constexpr int kNotFound = 44;

constexpr std::array<std::string_view, 9> allowedServices = {
    "app.orlim.quorla.llm.openai",     "app.orlim.quorla.llm.anthropic", "app.orlim.quorla.llm.gemini",
    "app.orlim.quorla.llm.groq",       "app.orlim.quorla.llm.xai",       "app.orlim.quorla.llm.mistral",
    "app.orlim.quorla.llm.openrouter", "app.orlim.quorla.llm.tinfoil",   "app.orlim.quorla.llm.corti",
};

struct Command {
  std::string op;
  std::string service;
  std::string account;
  std::optional<std::string> secret;
  std::optional<std::string> appPath;  // accepted; the secret store keeps no list of programs
  std::optional<std::string> keychainPath;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void failWith(const char* line) {
  writeAll(STDERR_FILENO, std::string(line) + "\n");
  tools::exitProcess(1);
}

[[noreturn]] void rejected() { failWith("keychain-command-rejected"); }

// A required text field, or an optional one (absent or null: nothing); another type rejects.
std::string requiredText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) rejected();
  return it->get<std::string>();
}

std::optional<std::string> optionalText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) rejected();
  return it->get<std::string>();
}

Command decodeCommand(const std::string& bytes) {
  json object = json::parse(bytes, nullptr, false);
  if (object.is_discarded() || !object.is_object()) rejected();
  Command c;
  c.op = requiredText(object, "op");
  c.service = requiredText(object, "service");
  c.account = requiredText(object, "account");
  c.secret = optionalText(object, "secret");
  c.appPath = optionalText(object, "appPath");
  c.keychainPath = optionalText(object, "keychainPath");
  return c;
}

// A keychain file named by path cannot be opened here: the secret store has no such files.
// An absent or empty path means the user's default store.
void openKeychain(const std::optional<std::string>& path) {
  if (path && !path->empty()) rejected();
}

void emitDescription(const Command& c, const std::string& accessible, bool synchronizable) {
  auto text = tools::serialise(json{
      {"service", c.service}, {"account", c.account}, {"accessible", accessible}, {"synchronizable", synchronizable}});
  if (!text) rejected();
  writeAll(STDOUT_FILENO, *text);
}

[[noreturn]] void setItem(const Command& c) {
  if (!secrets::store(c.service, c.account, *c.secret)) failWith("keychain-write-failed");
  tools::exitProcess(0);
}

[[noreturn]] void getItem(const Command& c) {
  auto secret = secrets::lookup(c.service, c.account);
  if (!secret) failWith("keychain-read-failed");
  if (!*secret) tools::exitProcess(kNotFound);
  writeAll(STDOUT_FILENO, **secret);
  tools::exitProcess(0);
}

[[noreturn]] void deleteItem(const Command& c) {
  if (!secrets::remove(c.service, c.account)) failWith("keychain-delete-failed");
  tools::exitProcess(0);
}

// Items are never synchronised and open only while their collection is unlocked.
[[noreturn]] void describeItem(const Command& c) {
  auto found = secrets::exists(c.service, c.account);
  if (!found) failWith("keychain-read-failed");
  if (!*found) tools::exitProcess(kNotFound);
  emitDescription(c, "WhenUnlockedThisDeviceOnly", false);
  tools::exitProcess(0);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  secrets::keepSessionBusFromLaunching();

  auto bytes = tools::readBoundedInput(STDIN_FILENO, kMaxCommandBytes);
  if (!bytes) rejected();
  Command command = decodeCommand(*bytes);

  bool allowed = false;
  for (auto s : allowedServices) allowed = allowed || s == command.service;
  if (!allowed || command.account != "api-key") rejected();

  void (*operation)(const Command&) = nullptr;
  if (command.op == "set") {
    if (!command.secret || command.secret->size() < kMinSecretBytes || command.secret->size() > kMaxSecretBytes)
      rejected();
    operation = setItem;
  } else if (command.op == "get") {
    operation = getItem;
  } else if (command.op == "delete") {
    operation = deleteItem;
  } else if (command.op == "describe") {
    operation = describeItem;
  } else {
    rejected();
  }
  openKeychain(command.keychainPath);

  // Any program of this user could start this tool; only the host app may use it.
  if (!tools::trustedQuorlaCaller()) rejected();

  operation(command);
}
