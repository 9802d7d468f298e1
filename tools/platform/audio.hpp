// The sound server as the tools see it: whether it lets this process in, and its sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools::platform::audio {

// What the sound server said to this process's connection.
enum class Access {
  accepted,  // connected
  refused,   // the server answered and refused the client access
  absent,    // no server answered within the limit
};

struct Source {
  std::string name;         // the server's name of the source, stable across connections
  std::string description;  // its human-readable name, as the server gives it
  std::uint32_t index = 0;  // the server's number for the source while it exists
  bool monitor = false;     // the monitor of an output (a sink), not an input
  bool available = false;   // the source is alive and its active port is not reported unplugged
};

struct Inventory {
  Access access = Access::absent;
  bool listed = false;                        // the source list was read whole
  std::vector<Source> sources;                // in the server's order, monitors included
  std::optional<std::string> default_source;  // the name of the server's default source
};

// Connects to the sound server the environment names (never starting one), reads its
// default source and its sources, and disconnects. Gives up on whatever has not answered
// within `limit`; what was not read stays empty.
Inventory readInventory(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace tools::platform::audio
