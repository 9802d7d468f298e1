// A server in a process of its own that keeps a given number of connections, under the descriptor
// limit that leaves room for them (Keeping), and the fields of its log lines (log_fields): for the
// tests of crowds, which fill what the server keeps.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "support/support.hpp"
#include "web/crowd.hpp"

namespace testsupport {

// The fields of the server's first log line with this message.
inline nlohmann::json log_fields(const ServerProcess& server, std::string_view message) {
  const std::string quoted = fmt::format(R"("message":"{}")", message);
  auto line = server.wait_for_line([&](std::string_view l) { return l.find(quoted) != l.npos; });
  if (!line) return nlohmann::json();
  return nlohmann::json::parse(*line).at("fields");
}

// A server started with `env` under the descriptor limit at which it keeps `connections`
// connections: a first server started alike tells, in its log, how many descriptors it holds
// at start (its database's, its threads' event loops), which the connections leave it besides
// the caps' share. The number it keeps is as its log tells it: what is held at start may differ
// by one or two from one start to the next.
class Keeping {
 public:
  Keeping(const std::map<std::string, std::string>& env, std::size_t connections) {
    std::uint64_t held = 0;
    {
      ServerProcess first(env);
      held = log_fields(first, "connection caps").value("held", std::uint64_t{0});
    }
    unsigned limit = static_cast<unsigned>(connections);
    while (server::Crowd::caps_for(limit, held).connections < connections) ++limit;
    server_ = std::make_unique<ServerProcess>(env, limit);
    caps_ = log_fields(*server_, "connection caps");
    kept_ = caps_.value("connections", std::size_t{0});
  }
  ServerProcess& server() { return *server_; }
  // The connections the server keeps (0 when its log did not say).
  std::size_t kept() const { return kept_; }
  const nlohmann::json& caps() const { return caps_; }

 private:
  std::unique_ptr<ServerProcess> server_;
  nlohmann::json caps_;
  std::size_t kept_ = 0;
};

}  // namespace testsupport
