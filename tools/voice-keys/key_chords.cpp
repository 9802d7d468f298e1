/*
 * Validates requested key bindings into chords, then turns raw key events into "down", "up" and
 * "cancel" objects for the slots bound to them. The parser accepts or rejects the whole list, and
 * its uniqueness checks let the event step match each chord independently. The event step keeps no
 * state of its own: the caller owns the `pressed` map and must pass the same one with each event,
 * since it decides whether a release or a repeat means anything.
 */
#include "key_chords.hpp"

#include <algorithm>
#include <set>

namespace voice_keys {

using nlohmann::json;

const std::vector<std::string> keySlots = {"dictation", "edit", "translation", "assistant", "meeting"};

const std::map<std::string, std::uint16_t> keyCodes = {
    {"A", 0},       {"B", 11},     {"C", 8},    {"D", 2},    {"E", 14},      {"F", 3},     {"G", 5},      {"H", 4},
    {"I", 34},      {"J", 38},     {"K", 40},   {"L", 37},   {"M", 46},      {"N", 45},    {"O", 31},     {"P", 35},
    {"Q", 12},      {"R", 15},     {"S", 1},    {"T", 17},   {"U", 32},      {"V", 9},     {"W", 13},     {"X", 7},
    {"Y", 16},      {"Z", 6},      {"0", 29},   {"1", 18},   {"2", 19},      {"3", 20},    {"4", 21},     {"5", 23},
    {"6", 22},      {"7", 26},     {"8", 28},   {"9", 25},   {"Return", 36}, {"Tab", 48},  {"Space", 49}, {"Left", 123},
    {"Right", 124}, {"Down", 125}, {"Up", 126}, {"F1", 122}, {"F2", 120},    {"F3", 99},   {"F4", 118},   {"F5", 96},
    {"F6", 97},     {"F7", 98},    {"F8", 100}, {"F9", 101}, {"F10", 109},   {"F11", 103}, {"F12", 111},
};

const std::map<std::string, std::uint64_t> keyModifiers = {
    {"command", 0x100000}, {"control", 0x40000}, {"alt", 0x80000}, {"shift", 0x20000}};

// The type test must come before `get<bool>()`, which throws on a non-boolean; a null pointer, 1
// or "true" gives false.
bool explicitIntent(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::optional<std::vector<KeyChord>> parseKeyBindings(const json* value) {
  if (!value || !value->is_array() || value->empty() || value->size() > 5) return std::nullopt;
  std::vector<KeyChord> chords;
  for (const json& binding : *value) {
    // Size 3 plus the three names rules out extra members. It also guards the lookups below,
    // because `[]` on a const json object requires the key to exist.
    if (!binding.is_object() || binding.size() != 3 || !binding.contains("slot") || !binding.contains("key") ||
        !binding.contains("modifiers"))
      return std::nullopt;
    const json& slot = binding["slot"];
    if (!slot.is_string()) return std::nullopt;
    const std::string slot_name = slot.get<std::string>();
    if (std::find(keySlots.begin(), keySlots.end(), slot_name) == keySlots.end()) return std::nullopt;
    for (const auto& c : chords) {
      if (c.slot == slot_name) return std::nullopt;
    }
    const json& key = binding["key"];
    if (!key.is_string()) return std::nullopt;
    const std::string key_name = key.get<std::string>();
    auto code = keyCodes.find(key_name);
    if (code == keyCodes.end()) return std::nullopt;
    const json& modifiers = binding["modifiers"];
    if (!modifiers.is_array() || modifiers.empty() || modifiers.size() > 4) return std::nullopt;
    std::set<std::string> seen;
    std::uint64_t flags = 0;
    bool primary = false;
    for (const json& m : modifiers) {
      if (!m.is_string()) return std::nullopt;
      const std::string name = m.get<std::string>();
      auto flag = keyModifiers.find(name);
      // A repeated name is refused here because OR-ing its flag again would leave no trace.
      if (flag == keyModifiers.end() || !seen.insert(name).second) return std::nullopt;
      flags |= flag->second;
      primary = primary || name != "shift";
    }
    // Shift alone is not enough: ["shift"] fails, while ["shift", "control"] passes with flags
    // 0x60000.
    if (!primary) return std::nullopt;
    // The flags are compared exactly, so command+N (0x100000) is refused but command+shift+N
    // (0x120000) is allowed.
    const bool reserved =
        (flags == 0x180000 && key_name == "Space") ||
        (flags == 0x100000 && (key_name == "N" || key_name == "1" || key_name == "2" || key_name == "3"));
    if (reserved) return std::nullopt;
    // Two slots may share a key only with different modifiers, so one key press starts at most one
    // chord.
    for (const auto& c : chords) {
      if (c.keyCode == code->second && c.flags == flags) return std::nullopt;
    }
    chords.push_back({slot_name, code->second, flags});
  }
  return chords;
}

std::vector<KeyEventObject> keyTransitions(const std::vector<KeyChord>& chords,
                                           std::map<std::string, std::uint16_t>& pressed, std::uint16_t keyCode,
                                           const std::string& phase, std::uint64_t flags, bool repeated, bool secure) {
  const KeyEventObject cancel = {{"slot", "all"}, {"phase", "cancel"}};
  // Tested before Escape, so secure input with nothing held yields no output, and repeated events
  // yield just one cancel.
  if (secure) {
    if (pressed.empty()) return {};
    pressed.clear();
    return {cancel};
  }
  // Escape cancels even when nothing is held and whatever the modifiers.
  if (phase == "down" && keyCode == kEscapeKeyCode) {
    pressed.clear();
    return {cancel};
  }
  // Drops unrelated bits, which would otherwise defeat the equality tests: 0x110000 becomes
  // 0x100000.
  const std::uint64_t mask = flags & keyModifierMask;
  std::vector<KeyEventObject> out;
  for (const auto& chord : chords) {
    if (pressed.contains(chord.slot)) {
      // Releasing the key ends the chord whatever the modifiers are by then. Any modifier change
      // ends it too: with 0x120000 held, letting go of shift leaves 0x100000. The later key
      // release then finds the slot gone and reports nothing.
      const bool up = (phase == "up" && keyCode == chord.keyCode) || (phase == "flags" && mask != chord.flags);
      if (up) {
        pressed.erase(chord.slot);
        out.push_back({{"slot", chord.slot}, {"phase", "up"}});
      }
    }
    if (phase == "down" && !repeated && keyCode == chord.keyCode && mask == chord.flags &&
        !pressed.contains(chord.slot)) {
      pressed[chord.slot] = keyCode;
      out.push_back({{"slot", chord.slot}, {"phase", "down"}});
    }
  }
  return out;
}

}  // namespace voice_keys
