// The key-chord rules: which bindings a request may make and what each key event gives.
#include "key_chords.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using voice_keys::KeyChord;
using voice_keys::keyTransitions;
using voice_keys::parseKeyBindings;

// The four modifiers a binding can name. A chord keeps them joined by OR: command with shift is
// 0x120000.
constexpr std::uint64_t kCommand = 0x100000, kControl = 0x40000, kAlt = 0x80000, kShift = 0x20000;
// Flags that an event may carry besides a chord's modifiers and that must not spoil the match:
// 0x930000, command and shift with both of these, still sets off a chord of 0x120000.
constexpr std::uint64_t kCapsLock = 0x10000, kFunction = 0x800000;

// Keeps the modifiers in the given order and does not check them, so a row can pass them shuffled,
// doubled or empty.
json binding(const char* slot, const char* key, std::vector<const char*> modifiers) {
  return {{"slot", slot}, {"key", key}, {"modifiers", modifiers}};
}

// A list is taken as a whole or not at all: one bad binding gives nullopt even when the others are
// good. Accepted chords come back in the order of the request, each with its slot, key number and
// joined modifiers.
TEST(KeyBindings, Table) {
  struct Case {
    const char* name;
    json bindings;
    std::optional<std::vector<KeyChord>> expected;
  };
  json six = json::array();
  for (const char* key : {"A", "B", "C", "D", "E", "F"}) six.push_back(binding("dictation", key, {"command"}));
  // nlohmann reads a brace list of pairs that start with text as an object and other lists as an
  // array. The outer braces around a single binding therefore make the list, and not_an_array
  // leaves them out. The reserved rows refuse an exact set of modifiers: Space with command and
  // alt is refused in either order, while command alone, or both with shift added, is accepted.
  const std::vector<Case> cases = {
      {"one_binding", {binding("dictation", "D", {"command", "shift"})}, {{{"dictation", 2, kCommand | kShift}}}},
      {"all_four_modifiers",
       {binding("edit", "F12", {"shift", "alt", "control", "command"})},
       {{{"edit", 111, kCommand | kControl | kAlt | kShift}}}},
      {"five_slots",
       {binding("dictation", "A", {"command"}), binding("edit", "B", {"control"}), binding("translation", "C", {"alt"}),
        binding("assistant", "Return", {"command", "alt"}), binding("meeting", "0", {"control", "shift"})},
       {{{"dictation", 0, kCommand},
         {"edit", 11, kControl},
         {"translation", 8, kAlt},
         {"assistant", 36, kCommand | kAlt},
         {"meeting", 29, kControl | kShift}}}},
      {"same_key_other_modifiers",
       {binding("dictation", "D", {"command"}), binding("edit", "D", {"command", "shift"})},
       {{{"dictation", 2, kCommand}, {"edit", 2, kCommand | kShift}}}},
      {"space_with_command_alone", {binding("dictation", "Space", {"command"})}, {{{"dictation", 49, kCommand}}}},
      {"space_with_command_alt_shift",
       {binding("dictation", "Space", {"command", "alt", "shift"})},
       {{{"dictation", 49, kCommand | kAlt | kShift}}}},
      {"n_with_command_shift",
       {binding("dictation", "N", {"command", "shift"})},
       {{{"dictation", 45, kCommand | kShift}}}},
      {"n_with_control", {binding("dictation", "N", {"control"})}, {{{"dictation", 45, kControl}}}},
      // Refused.
      {"reserved_space_command_alt", {binding("dictation", "Space", {"alt", "command"})}, std::nullopt},
      {"reserved_command_n", {binding("dictation", "N", {"command"})}, std::nullopt},
      {"reserved_command_1", {binding("dictation", "1", {"command"})}, std::nullopt},
      {"reserved_command_2", {binding("dictation", "2", {"command"})}, std::nullopt},
      {"reserved_command_3", {binding("dictation", "3", {"command"})}, std::nullopt},
      {"reserved_one_refuses_the_list",
       {binding("dictation", "A", {"command"}), binding("edit", "N", {"command"})},
       std::nullopt},
      {"same_chord_two_slots",
       {binding("dictation", "D", {"command", "shift"}), binding("edit", "D", {"shift", "command"})},
       std::nullopt},
      {"slot_twice", {binding("dictation", "A", {"command"}), binding("dictation", "B", {"command"})}, std::nullopt},
      {"shift_alone", {binding("dictation", "D", {"shift"})}, std::nullopt},
      {"modifier_twice", {binding("dictation", "D", {"command", "command"})}, std::nullopt},
      {"five_modifiers", {binding("dictation", "D", {"command", "control", "alt", "shift", "command"})}, std::nullopt},
      {"no_modifiers", {binding("dictation", "D", {})}, std::nullopt},
      {"unknown_modifier", {binding("dictation", "D", {"super"})}, std::nullopt},
      {"modifier_case", {binding("dictation", "D", {"Command"})}, std::nullopt},
      {"key_in_lowercase", {binding("dictation", "a", {"command"})}, std::nullopt},
      {"key_f13", {binding("dictation", "F13", {"command"})}, std::nullopt},
      {"escape_is_no_key", {binding("dictation", "Escape", {"command"})}, std::nullopt},
      {"slot_outside_five", {binding("dictate", "D", {"command"})}, std::nullopt},
      {"zero_bindings", json::array(), std::nullopt},
      {"six_bindings", six, std::nullopt},
      {"extra_key",
       {{{"slot", "dictation"}, {"key", "D"}, {"modifiers", {"command"}}, {"repeat", true}}},
       std::nullopt},
      {"missing_key", {{{"slot", "dictation"}, {"modifiers", {"command"}}}}, std::nullopt},
      {"modifiers_not_array", {{{"slot", "dictation"}, {"key", "D"}, {"modifiers", "command"}}}, std::nullopt},
      {"key_not_text", {{{"slot", "dictation"}, {"key", 2}, {"modifiers", {"command"}}}}, std::nullopt},
      {"binding_not_object", {"dictation"}, std::nullopt},
      {"not_an_array", binding("dictation", "D", {"command"}), std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop run on after a failure, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseKeyBindings(&c.bindings), c.expected);
  }
  // A null pointer stands for a request without the list, which is refused like a bad one.
  EXPECT_EQ(parseKeyBindings(nullptr), std::nullopt);
}

// Intent must be the JSON value true; 1 and "true" are not converted to it.
TEST(KeyBindings, ExplicitIntentIsOnlyTrue) {
  for (const json& v : {json(false), json(1), json("true"), json(nullptr)})
    EXPECT_FALSE(voice_keys::explicitIntent(&v));
  // No value at all, as opposed to the JSON null in the loop above.
  EXPECT_FALSE(voice_keys::explicitIntent(nullptr));
  json yes = true;
  EXPECT_TRUE(voice_keys::explicitIntent(&yes));
}

// Key events in order, each with the objects it must give.
struct Event {
  // Number of the key the event is about; for "flags" events, the modifier key that changed.
  std::uint16_t key;
  // "down", "up", or "flags" when a modifier was pressed or released.
  const char* phase;
  // Modifiers held once the event has happened: releasing shift while command stays down carries
  // kCommand alone.
  std::uint64_t flags;
  // True for a "down" that comes again because the key is still held.
  bool repeated;
  // Whether secure input is on at this event.
  bool secure;
  // Empty when the event must give nothing.
  std::vector<std::map<std::string, std::string>> gives;
};

std::map<std::string, std::string> ev(const char* slot, const char* phase) {
  return {{"slot", slot}, {"phase", phase}};
}

// Plays the events against one shared state, so what an event gives depends on those before it.
// After a failure, later events may fail only as a consequence; the lowest event number is the one
// to look at.
void play(const std::vector<KeyChord>& chords, const std::vector<Event>& events) {
  // Carried from call to call and empty at the start, when no chord is held.
  std::map<std::string, std::uint16_t> pressed;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const auto& e = events[i];
    EXPECT_EQ(keyTransitions(chords, pressed, e.key, e.phase, e.flags, e.repeated, e.secure), e.gives);
  }
}

// Key numbers, not flags: 56 is the shift key itself, while kShift is the bit that says it is
// held.
constexpr std::uint16_t D = 2, Escape = 53, Shift = 56, Command = 55;

// A chord is over as soon as one of its modifiers goes. Releasing shift takes the flags from
// 0x120000 to 0x100000 and gives the "up", so the later release of D gives nothing more. Repeats
// of a held key give nothing either.
TEST(KeyTransitions, ChordDownRepeatsThenUpAtShiftRelease) {
  play({{"dictation", D, kCommand | kShift}},
       {
           {Command, "flags", kCommand, false, false, {}},
           {Shift, "flags", kCommand | kShift | kCapsLock, false, false, {}},
           {D, "down", kCommand | kShift | kCapsLock | kFunction, false, false, {ev("dictation", "down")}},
           {D, "down", kCommand | kShift, true, false, {}},
           {D, "down", kCommand | kShift, true, false, {}},
           {Shift, "flags", kCommand, false, false, {ev("dictation", "up")}},
           {D, "up", kCommand, false, false, {}},
           {Command, "flags", 0, false, false, {}},
           // Pressed again with other modifiers: nothing; with the chord's own: down, up at its key.
           {D, "down", kCommand, false, false, {}},
           {D, "up", kCommand, false, false, {}},
           {D, "down", kCommand | kShift, false, false, {ev("dictation", "down")}},
           {D, "up", kCommand | kShift, false, false, {ev("dictation", "up")}},
       });
}

// Modifiers must match exactly, not just be included: command with shift and D sets off edit, not
// dictation as well. When shift joins a held command chord, dictation goes up but edit does not go
// down, since only a "down" of the key starts a chord.
TEST(KeyTransitions, TwoSlotsOnOneKey) {
  play({{"dictation", D, kCommand}, {"edit", D, kCommand | kShift}},
       {
           {D, "down", kCommand | kShift, false, false, {ev("edit", "down")}},
           {D, "up", kCommand | kShift, false, false, {ev("edit", "up")}},
           {D, "down", kCommand, false, false, {ev("dictation", "down")}},
           // Shift joins: dictation's modifiers no longer hold.
           {Shift, "flags", kCommand | kShift, false, false, {ev("dictation", "up")}},
       });
}

// Escape cancels with or without a held chord, and again on each repeat, but not on its release. A
// cancel also forgets the held chord, so the release of D after it gives no "up".
TEST(KeyTransitions, EscapeAndSecureInputCancel) {
  play({{"dictation", D, kCommand}},
       {
           {Escape, "down", 0, false, false, {ev("all", "cancel")}},
           {Escape, "down", 0, true, false, {ev("all", "cancel")}},
           {Escape, "up", 0, false, false, {}},
           {D, "down", kCommand, false, false, {ev("dictation", "down")}},
           {Escape, "down", kCommand, false, false, {ev("all", "cancel")}},
           {D, "up", kCommand, false, false, {}},
           // Secure input: one cancel while something is held, nothing otherwise, and no chord goes down.
           {D, "down", kCommand, false, true, {}},
           {D, "down", kCommand, false, false, {ev("dictation", "down")}},
           {D, "down", kCommand, true, true, {ev("all", "cancel")}},
           {D, "up", kCommand, false, true, {}},
       });
}

}  // namespace
