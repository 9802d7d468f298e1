// The key-chord listener's rules: which bindings a request may make, and what each key event
// means for the chords held. No input or output here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace voice_keys {

// The five functions of the host that chords are bound to.
extern const std::vector<std::string> keySlots;
// Key names and their key codes.
extern const std::map<std::string, std::uint16_t> keyCodes;
// Modifier names and their event flags.
extern const std::map<std::string, std::uint64_t> keyModifiers;
// The union of the four modifier flags; no other flag bit takes part in matching.
inline constexpr std::uint64_t keyModifierMask = 0x1E0000;
inline constexpr std::uint16_t kEscapeKeyCode = 53;

struct KeyChord {
  std::string slot;
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  bool operator==(const KeyChord&) const = default;
};

// True only for the JSON boolean true.
bool explicitIntent(const nlohmann::json* value);

// The chords of an acceptable "bindings" value, in order; nothing when any binding is not.
std::optional<std::vector<KeyChord>> parseKeyBindings(const nlohmann::json* value);

using KeyEventObject = std::map<std::string, std::string>;

// The objects one key event gives, updating `pressed` (slot → key code of the chords held).
// `phase` is "down", "up" or "flags".
std::vector<KeyEventObject> keyTransitions(const std::vector<KeyChord>& chords,
                                           std::map<std::string, std::uint16_t>& pressed, std::uint16_t keyCode,
                                           const std::string& phase, std::uint64_t flags, bool repeated, bool secure);

}  // namespace voice_keys
