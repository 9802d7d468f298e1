// The sound server as the tools see it: whether it lets this process in, and its sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcm.hpp"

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
  bool running = false;     // some client is recording from it now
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

// A record stream on the sound server, on a connection and a client thread of its own. The
// server may not move it to another source: when its source goes away the stream ends.
//
//   auto mic = InputStream::openSource("mic-a", {on_fragment, on_ended});
//   if (!mic) ...;  // the source could not be recorded
class InputStream {
 public:
  struct Handlers {
    // Every 1024 frames recorded, on the client thread.
    std::function<void(pcm::Buffer)> fragment;
    // Once, on the client thread, when the server ends the stream or the connection drops.
    std::function<void()> ended;
  };

  static constexpr std::size_t kFragmentFrames = 1024;

  // Records `source` as 32-bit float interleaved, in the source's own rate and channels.
  static std::unique_ptr<InputStream> openSource(const std::string& source, Handlers handlers,
                                                 std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
  // Records the monitor of the server's default sink (everything played on the default
  // output) as 16 kHz mono signed 16-bit. Nothing when there is no default sink.
  static std::unique_ptr<InputStream> openDefaultSinkMonitor(
      Handlers handlers, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  // Disconnects; no handler runs once it has returned.
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  const pcm::Format& format() const;
  // The name of the source being recorded.
  const std::string& sourceName() const;
  // The stream still records: the server has not ended it.
  bool running() const;

  struct Impl;

 private:
  explicit InputStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::platform::audio
