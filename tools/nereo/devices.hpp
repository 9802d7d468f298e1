// Microphones, permissions and readiness: the "devices", "status" and "connect" replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio.hpp"
#include "json.hpp"

namespace nereo {

// More sources than this (monitors included) and the inventory is left empty.
inline constexpr std::size_t kMaxSources = 64;
inline constexpr std::size_t kMaxNameCharacters = 200;
inline constexpr std::size_t kMaxUidUnits = 256;  // UTF-16 code units

struct DeviceRow {
  std::string uid;   // the source's name on the sound server
  std::string name;  // its description, cleaned
  bool is_default = false;
  bool available = false;
};

struct MicrophoneDevices {
  std::vector<DeviceRow> rows;              // in the server's order
  std::optional<std::string> default_uid;   // the default source, when it is among the rows
  std::map<std::string, std::uint32_t> id;  // uid -> the server's source index, for every row
};

// A device name as shown: its first 200 characters, without control characters and
// bidirectional embedding, override and isolate marks. Bytes that are not UTF-8 read as U+FFFD.
std::string cleanDeviceName(std::string_view name);

// The rows of an inventory: inputs only (no monitors), each UID once, none empty, none with a
// UID over 256 UTF-16 units or holding a removed character, none whose cleaned name is empty.
// Nothing at all when the list was not read or holds more than kMaxSources sources.
MicrophoneDevices devicesFrom(const tools::platform::audio::Inventory& inventory);

// Reads the sound server now.
MicrophoneDevices microphoneDevices();

// {"devices": rows, "defaultUID": uid or null}.
nlohmann::json devicesReply(const MicrophoneDevices& devices);

// The microphone a command names ("default": the default source) is listed and available.
bool microphoneAvailable(const MicrophoneDevices& devices, std::string_view microphone_id);

// What the status is made of, read at one moment.
struct StatusFacts {
  std::string microphone = "not-determined";  // permission words:
  std::string speech = "not-determined";      //   authorized, denied, restricted, not-determined
  bool screen = false;                        // a display accepts this process
  bool accessibility = false;                 // the accessibility bus and registry answer
  bool recognizer = false;                    // a recogniser exists for the locale
  MicrophoneDevices devices;
};

// The ten-key status object for a locale, an engine ("apple" or "whisper") and a microphone ID.
nlohmann::json statusObject(const StatusFacts& facts, const std::string& locale, const std::string& engine,
                            const std::string& microphone_id);

// The permission word for what the sound server said.
std::string microphonePermission(tools::platform::audio::Access access);

// Reads every fact now (the sound server, the display, the accessibility bus, the model).
StatusFacts readStatusFacts(const std::string& locale, const std::string& engine);

// statusObject over facts read now.
nlohmann::json status(const std::string& locale, const std::string& engine, const std::string& microphone_id);

// "connect": there is no prompt to show, so it looks again and answers the status, then ends
// the process with status 0.
[[noreturn]] void authorize(const std::string& locale, bool microphone, bool system_audio, const std::string& engine,
                            const std::string& microphone_id);

}  // namespace nereo
