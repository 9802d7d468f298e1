// The rules of the selection snapshot and the text insertion that need no desktop: which apps,
// fields and texts are acceptable, the form of the requests, and the selection token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace insertion {

inline constexpr std::size_t kMaxRequestBytes = 524288;
inline constexpr std::size_t kMaxSelectionUnits = 16000;  // UTF-16 code units
inline constexpr std::size_t kMaxInsertUnits = 100000;
inline constexpr std::size_t kMaxBundleUnits = 160;
inline constexpr std::size_t kMaxAttributeCharacters = 512;  // user-perceived characters

// Length of valid UTF-8 text in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

// The first `n` user-perceived characters of valid UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t n);

// Whether a text may be read from or put into a field: something besides white space and line
// breaks, at most `limit` UTF-16 code units, and no control character (tab, line feed and
// carriage return aside), C1 control, or bidirectional embedding, override or isolate.
bool safeText(std::string_view text, std::size_t limit);

// Whether a text may be inserted at all: something besides white space and line breaks, at
// most kMaxInsertUnits UTF-16 code units, no character below U+0020 but tab, line feed and
// carriage return, and no U+007F.
bool insertableText(std::string_view text);

// {"pid", "bundleId"} for a process id of at least 1 and a bundle identifier of dot-separated
// parts of letters, digits, "_" and "-" (at least two parts, at most kMaxBundleUnits); none
// otherwise.
std::optional<nlohmann::json> foregroundIdentity(int pid, const std::optional<std::string>& bundle);

// Terminal apps, whose fields are never read or written.
bool terminalApp(std::string_view bundle);

// What the focused element tells about itself (texts already cut to kMaxAttributeCharacters).
struct FieldFacts {
  std::optional<std::string> role;     // none when it cannot be read
  std::optional<std::string> subrole;  // none when it cannot be read
  std::string identifier;              // "" when missing
  std::string description;             // "" when missing
  std::optional<bool> enabled;         // none when it cannot be read
};

// An editable role, not a secure text field, no refused word in its identifier, description
// and subrole, and not disabled.
bool acceptableField(const FieldFacts& field);

// What a selection token is made of.
struct SnapshotRecord {
  int pid = 0;
  std::uint64_t element = 0;
  std::optional<std::uint64_t> window;
  std::string identifier;
  std::string role;
  std::size_t rangeLocation = 0;  // UTF-16 code units
  std::size_t rangeLength = 0;
  std::string text;
};

// The record as compact JSON with its keys sorted; "" when it cannot be written.
std::string snapshotRecordBytes(const SnapshotRecord& record);

// SHA-256 of the record's bytes as 64 lower-case hexadecimal digits; "" when it cannot be
// made.
std::string selectionToken(const SnapshotRecord& record);

// 64 characters, each a digit or a lower-case letter from a to f.
bool tokenForm(std::string_view token);

// "targetPid" when present and an integer from 1 to 2,147,483,647.
std::optional<int> targetPid(const nlohmann::json& request);

// A "selection" request of acceptable form: only the keys "action", "intent" and
// "targetPid", "intent" true and a valid "targetPid".
bool selectionRequestForm(const nlohmann::json& request);

// An "insertText" request of acceptable form: only its five keys, "intent" true, a valid
// "targetPid", an insertable "text", and, when "selectionToken" is present, a token of the
// right form with a text that is safe within kMaxSelectionUnits.
bool insertRequestForm(const nlohmann::json& request);

}  // namespace insertion
