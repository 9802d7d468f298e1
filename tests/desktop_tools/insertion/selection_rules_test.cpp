// The insertion tool's rules that need no desktop: texts, app identities, fields, the token and
// the requests' form.
#include "selection_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using insertion::FieldFacts;
using insertion::SnapshotRecord;
using nlohmann::json;

// Feeds the insertion rules fixed tables of inputs and compares each result with a known answer.
// Most tests hold a local Case table and one loop that prints something of the row on a mismatch,
// so a failure points at its input. Text limits are counted in UTF-16 code units, which is why
// long inputs are built with repeat from both one-unit and two-unit characters. The record and
// token tests start from sampleRecord and change a field at a time, so their replacement values
// must differ from the sample's. No test leaves state behind for another.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Four bytes and one code point. 8,000 copies are 16,000 units but 32,000 bytes, so a limit
// counted in bytes would fail the accepted row, and one counted in code points would fail the row
// with one more "a".
const std::string kEmoji = "\xF0\x9F\x99\x82";  // U+1F642: two UTF-16 code units

// The stricter of the two text rules: the C1 control and the override that InsertableText accepts
// are refused here. Ranges are tested on both sides of their edge, such as U+2069 refused and
// U+206A accepted.
TEST(SelectionRules, SafeText) {
  struct Case {
    const char* name;
    std::string text;
    bool safe;
  };
  // The NUL row gives its length, 3, because a string built from the literal alone would end at
  // "a" and test plain text. U+00A0 is accepted between letters but counts as blank when nothing
  // else is there.
  const std::vector<Case> cases = {
      {"plain", "abc", true},
      {"tab and line breaks inside", "a\tb\r\nc", true},
      {"empty", "", false},
      {"white space and line breaks only", " \t\r\n  \n", false},
      {"no-break spaces only", "\u00A0\u2003\u3000", false},
      {"NUL", std::string("a\0b", 3), false},
      {"escape", "a\x1b[0m", false},
      {"delete", "a\x7f", false},
      {"C1 control", "a\u0085b", false},
      {"last C1 control", "a\u009F", false},
      {"just past C1", "a\u00A0b", true},
      {"left-to-right embedding", "a\u202Ab", false},
      {"right-to-left override", "abc\u202E", false},
      {"first isolate", "\u2066x", false},
      {"pop isolate", "x\u2069", false},
      {"just past the isolates", "x\u206A", true},
      {"16,000 units", std::string(16000, 'a'), true},
      {"16,001 units", std::string(16001, 'a'), false},
      {"8,000 characters of two units", repeat(kEmoji, 8000), true},
      {"8,000 of two units and one more", repeat(kEmoji, 8000) + "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(insertion::safeText(c.text, 16000), c.safe) << c.name;
}

// The looser rule takes no limit argument: 100,000 units is its own bound. Blank text, NUL, escape
// and delete are still refused.
TEST(SelectionRules, InsertableText) {
  struct Case {
    const char* name;
    std::string text;
    bool insertable;
  };
  const std::vector<Case> cases = {
      {"plain", "Olá", true},
      {"tab and line breaks", "a\tb\nc\r\n", true},
      {"right-to-left override (allowed without a token)", "a\u202Eb", true},
      {"C1 control (allowed)", "a\u0085b", true},
      {"spaces only", "   ", false},
      {"line breaks only", "\n\r\n", false},
      {"NUL", std::string("a\0", 2), false},
      {"escape", "a\x1b", false},
      {"delete", "a\x7f", false},
      {"100,000 units", std::string(100000, 'a'), true},
      {"100,001 units", std::string(100001, 'a'), false},
      {"50,000 characters of two units", repeat(kEmoji, 50000), true},
      {"50,000 of two units and one more", repeat(kEmoji, 50000) + "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(insertion::insertableText(c.text), c.insertable) << c.name;
}

// An identity needs a positive pid and a dotted ASCII bundle identifier of at most 160 characters
// with no empty part between, before or after its dots.
TEST(SelectionRules, ForegroundIdentity) {
  struct Case {
    int pid;
    std::optional<std::string> bundle;
    bool identified;
  };
  // "x." is two characters, so 158 more make 160, which passes, and 159 more make 161, which does
  // not. An empty identifier and an absent one are separate rows with the same answer.
  const std::vector<Case> cases = {
      {42, "org.mozilla.firefox", true},
      {1, "a-b_c.D-1", true},
      {42, "x." + std::string(158, 'y'), true},  // 160
      {42, "x." + std::string(159, 'y'), false},
      {42, "python3", false},
      {42, "has space.app", false},
      {42, "a..b", false},
      {42, ".a.b", false},
      {42, "a.b.", false},
      {42, "caf\u00e9.app", false},
      {42, "", false},
      {42, std::nullopt, false},
      {0, "org.mozilla.firefox", false},
      {-3, "org.mozilla.firefox", false},
  };
  for (const auto& c : cases) {
    auto identity = insertion::foregroundIdentity(c.pid, c.bundle);
    EXPECT_EQ(identity.has_value(), c.identified) << c.bundle.value_or("(none)") << " " << c.pid;
    // Compared only when there is a value, since reading an empty optional is undefined; a missing
    // identity has already been reported by the check above.
    if (identity) {
      EXPECT_EQ(*identity, (json{{"pid", c.pid}, {"bundleId", *c.bundle}}));
    }
  }
}

TEST(SelectionRules, TerminalApps) {
  for (const char* t :
       {"com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable", "dev.warp.Warp", "com.mitchellh.ghostty",
        "com.github.wez.wezterm", "net.kovidgoyal.kitty", "org.alacritty", "io.alacritty", "org.xterm.XTerm",
        "org.gnome.Terminal", "org.kde.konsole", "org.xfce.Terminal"})
    EXPECT_TRUE(insertion::terminalApp(t)) << t;
  // Near misses show that the whole identifier is compared, case included: a small "t" in
  // "terminal" or a further ".Preferences" is no match.
  for (const char* t : {"org.mozilla.firefox", "com.apple.terminal", "org.gnome.Terminal.Preferences", ""})
    EXPECT_FALSE(insertion::terminalApp(t)) << t;
}

// A role from a short list is required, then certain subroles, words and a disabled state refuse
// the field. Facts that can't be read are not treated alike: an unreadable role refuses, while an
// unreadable subrole or enabled state does not.
TEST(SelectionRules, AcceptableField) {
  struct Case {
    const char* name;
    FieldFacts field;
    bool acceptable;
  };
  // The accepted starting point. The rows below depart from it, so a refusal comes from what the
  // row changed.
  const FieldFacts text_field{"AXTextField", "", "", "", true};
  // Works on a copy, so one row's change does not carry over into the next.
  auto with = [&](const std::function<void(FieldFacts&)>& change) {
    FieldFacts f = text_field;
    change(f);
    return f;
  };
  // Words are found inside longer ones whatever their case: "Account-PassWord" contains
  // "password". The role, in contrast, must match exactly, as "axtextfield" shows.
  const std::vector<Case> cases = {
      {"text field", text_field, true},
      {"text area", with([](FieldFacts& f) { f.role = "AXTextArea"; }), true},
      {"combo box", with([](FieldFacts& f) { f.role = "AXComboBox"; }), true},
      {"button", with([](FieldFacts& f) { f.role = "AXButton"; }), false},
      {"role in other case", with([](FieldFacts& f) { f.role = "axtextfield"; }), false},
      {"unreadable role", with([](FieldFacts& f) { f.role.reset(); }), false},
      {"secure subrole", with([](FieldFacts& f) { f.subrole = "AXSecureTextField"; }), false},
      {"unreadable subrole", with([](FieldFacts& f) { f.subrole.reset(); }), true},
      {"password in the identifier", with([](FieldFacts& f) { f.identifier = "Account-PassWord"; }), false},
      {"terminal in the description", with([](FieldFacts& f) { f.description = "TERMINAL input"; }), false},
      {"xterm in the description", with([](FieldFacts& f) { f.description = "an XTerm"; }), false},
      {"secure text field spelt out", with([](FieldFacts& f) { f.identifier = "mySecureTextFieldBox"; }), false},
      {"word split by the join", with([](FieldFacts& f) {
         // Glued together, the two values would read "password", though neither holds the word.
         // Joining them without a separator before the search would refuse this field.
         f.identifier = "pass";
         f.description = "word";
       }),
       true},
      {"other words", with([](FieldFacts& f) {
         f.identifier = "note-entry";
         f.description = "Notas";
       }),
       true},
      {"disabled", with([](FieldFacts& f) { f.enabled = false; }), false},
      {"enabled unreadable", with([](FieldFacts& f) { f.enabled.reset(); }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(insertion::acceptableField(c.field), c.acceptable) << c.name;
}

// The limit counts characters as a reader sees them, not code points, so a base letter and its
// combining accent are kept or dropped together.
TEST(SelectionRules, FirstCharactersKeepsWholeCharacters) {
  EXPECT_EQ(insertion::firstCharacters("e\u0301xyz", 1), "e\u0301");
  // The woman, the joiner and the laptop are three code points but one character, so a limit of 2
  // leaves room for "a" and drops "b".
  EXPECT_EQ(insertion::firstCharacters("\U0001F469\u200D\U0001F4BBab", 2), "\U0001F469\u200D\U0001F4BBa");
  EXPECT_EQ(insertion::firstCharacters("short", 512), "short");
  EXPECT_EQ(insertion::firstCharacters(std::string(600, 'x'), 512), std::string(512, 'x'));
}

SnapshotRecord sampleRecord() {
  SnapshotRecord r;
  r.pid = 4242;
  // The greatest unsigned 64-bit value: passing it through a double or a signed type would alter
  // the expected bytes.
  r.element = 18446744073709551615ull;
  r.window = 7;
  r.identifier = "note-entry";
  r.role = "AXTextArea";
  r.rangeLocation = 2;
  r.rangeLength = 6;
  r.text = "\u00e1 / \U0001F642 m";
  return r;
}

// The token is a hash of these exact bytes, so key order and spacing matter as much as the values:
// a reordered key would change the token of an unchanged selection.
TEST(SelectionRules, TheRecordIsCompactWithSortedKeys) {
  // Element and window are written as strings, since many JSON readers hold numbers as doubles and
  // would round the element. Characters outside ASCII stand as plain UTF-8, not as escapes.
  EXPECT_EQ(insertion::snapshotRecordBytes(sampleRecord()),
            "{\"element\":\"18446744073709551615\",\"identifier\":\"note-entry\",\"pid\":4242,\"rangeLength\":6,"
            "\"rangeLocation\":2,\"role\":\"AXTextArea\",\"text\":\"\u00e1 / \U0001F642 m\",\"window\":\"7\"}");
  // Without a window the key stays, with an empty string as its value.
  SnapshotRecord no_window = sampleRecord();
  no_window.window.reset();
  EXPECT_NE(insertion::snapshotRecordBytes(no_window).find("\"window\":\"\""), std::string::npos);
}

TEST(SelectionRules, TheTokenChangesWithEveryPartOfTheRecord) {
  const std::string token = insertion::selectionToken(sampleRecord());
  EXPECT_TRUE(insertion::tokenForm(token)) << token;
  EXPECT_EQ(insertion::selectionToken(sampleRecord()), token);
  // The SHA-256 of the record's bytes.
  SnapshotRecord empty;
  // Cleared by hand so that the expected bytes do not depend on the field's default.
  empty.window.reset();
  // Pinned ahead of the digest: if both checks fail, the record's form has changed; if only the
  // digest fails, the hashing has.
  EXPECT_EQ(insertion::snapshotRecordBytes(empty),
            "{\"element\":\"0\",\"identifier\":\"\",\"pid\":0,\"rangeLength\":0,\"rangeLocation\":0,\"role\":\"\","
            "\"text\":\"\",\"window\":\"\"}");
  EXPECT_EQ(insertion::selectionToken(empty), "76c68ba69ae062b0fd1e4b59548a790794ae6446c5ee81b9e25e6cf69413d268");

  // The window has two changes, to another number and to none. The element goes down by one, as
  // adding to its greatest value would wrap to 0.
  const std::vector<std::function<void(SnapshotRecord&)>> changes = {
      [](SnapshotRecord& r) { r.pid += 1; },
      [](SnapshotRecord& r) { r.element -= 1; },
      [](SnapshotRecord& r) { r.window = 8; },
      [](SnapshotRecord& r) { r.window.reset(); },
      [](SnapshotRecord& r) { r.identifier = "other"; },
      [](SnapshotRecord& r) { r.role = "AXTextField"; },
      [](SnapshotRecord& r) { r.rangeLocation = 3; },
      [](SnapshotRecord& r) { r.rangeLength = 7; },
      [](SnapshotRecord& r) { r.text = "\u00e1 / \U0001F642 n"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh sample in each pass keeps the changes apart; if they piled up, an earlier one would
    // hide a field that the token leaves out.
    SnapshotRecord r = sampleRecord();
    changes[i](r);
    EXPECT_NE(insertion::selectionToken(r), token) << "change " << i;
  }
}

// The form is exactly 64 lower-case hexadecimal digits. The last two rows have the right length
// and fail on one character, "A" for its case and "g" for lying past "f".
TEST(SelectionRules, TokenForm) {
  EXPECT_TRUE(insertion::tokenForm(std::string(64, 'a')));
  EXPECT_TRUE(insertion::tokenForm(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(insertion::tokenForm(std::string(63, 'a')));
  EXPECT_FALSE(insertion::tokenForm(std::string(65, 'a')));
  EXPECT_FALSE(insertion::tokenForm(std::string(63, 'a') + "A"));
  EXPECT_FALSE(insertion::tokenForm(std::string(63, 'a') + "g"));
}

// Accepts a JSON integer from 1 to 2147483647 and gives no value for the rest, without converting.
// 5.0 is held as a floating-point number and so is refused though it is whole; true does not count
// as 1.
TEST(SelectionRules, TargetPid) {
  struct Case {
    json value;
    std::optional<int> pid;
  };
  const std::vector<Case> cases = {
      {1, 1},
      {2147483647, 2147483647},
      {2147483648ll, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {5.0, std::nullopt},
      {true, std::nullopt},
      {"5", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(insertion::targetPid(json{{"targetPid", c.value}}), c.pid) << c.value;
  EXPECT_EQ(insertion::targetPid(json::object()), std::nullopt);
}

// The presence of text separates the two forms, and no row satisfies both. Keys outside the form
// refuse the request.
TEST(SelectionRules, RequestForms) {
  const std::string token(64, 'c');
  struct Case {
    const char* name;
    json request;
    bool selection_form;  // as a "selection" request
    bool insert_form;     // as an "insertText" request
  };
  // The action is "x" and the first row still passes, so these checks do not judge the action's
  // name.
  const json base = {{"action", "x"}, {"intent", true}, {"targetPid", 7}};
  // A null in the changes removes the key, except for selectionToken, where null itself is the
  // value under test and has to reach the request.
  auto with = [&](json changes) {
    json r = base;
    for (auto& [k, v] : changes.items()) {
      if (v.is_null() && k != "selectionToken") {
        r.erase(k);
      } else {
        r[k] = v;
      }
    }
    return r;
  };
  // A token tightens the rule for the text: the override and the 16,001 units pass without one and
  // fail with one. The short token is 63 characters, the valid one less its first.
  const std::vector<Case> cases = {
      {"selection", base, true, false},
      {"intent false", with({{"intent", false}}), false, false},
      {"intent 1", with({{"intent", 1}}), false, false},
      {"no intent", with({{"intent", nullptr}}), false, false},
      {"no target", with({{"targetPid", nullptr}}), false, false},
      {"target 0", with({{"targetPid", 0}}), false, false},
      {"extra key", with({{"extra", 1}}), false, false},
      {"text", with({{"text", "hello"}}), false, true},
      {"text not a text", with({{"text", 5}}), false, false},
      {"text with a token", with({{"text", "hello"}, {"selectionToken", token}}), false, true},
      {"null token", with({{"text", "hello"}, {"selectionToken", nullptr}}), false, false},
      {"short token", with({{"text", "hello"}, {"selectionToken", token.substr(1)}}), false, false},
      {"upper-case token", with({{"text", "hello"}, {"selectionToken", std::string(64, 'C')}}), false, false},
      {"override without a token", with({{"text", "a\u202Eb"}}), false, true},
      {"override with a token", with({{"text", "a\u202Eb"}, {"selectionToken", token}}), false, false},
      {"16,001 units with a token", with({{"text", std::string(16001, 'a')}, {"selectionToken", token}}), false, false},
      {"16,001 units without", with({{"text", std::string(16001, 'a')}}), false, true},
      {"only spaces", with({{"text", "   "}}), false, false},
      {"escape", with({{"text", "a\u001b"}}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insertion::selectionRequestForm(c.request), c.selection_form) << c.name;
    EXPECT_EQ(insertion::insertRequestForm(c.request), c.insert_form) << c.name;
  }
}

}  // namespace
