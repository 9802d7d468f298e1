// What the files behind support.hpp share among themselves (support.cpp, server_process.cpp,
// http_client.cpp, raw_connection.cpp): starting programs in a clean environment, the loopback
// address, lower-case ASCII. Not for the tests themselves.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport::parts {

using Clock = std::chrono::steady_clock;

// A null-terminated array of C strings for posix_spawn (argv or envp), owning its strings. Neither
// copied nor moved, so that the pointers stay valid.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

// The environment of a started `tallyroom`: PATH and `env`, nothing else.
CStrings clean_environment(const std::map<std::string, std::string>& env);

// Starts `command` (its first word the program's path) in the clean environment with `env`: its
// standard input /dev/null, its output on the descriptor `out`, its errors in the file `err`. Its
// pid, or nothing when it could not start.
std::optional<pid_t> spawn(std::vector<std::string> command, const std::map<std::string, std::string>& env, int out,
                           const std::filesystem::path& err);

// `tallyroom` and its arguments, as a command.
std::vector<std::string> tallyroom_command(const std::vector<std::string>& args);

// 127.0.0.1 at `port`.
sockaddr_in loopback(std::uint16_t port);

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace testsupport::parts
