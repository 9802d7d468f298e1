// Text utilities shared by every module: normalisation, length checks, escaping, search terms.
// Lengths in characters are Unicode code points. Text in and out is UTF-8; nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace domain::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// The text itself when it is valid UTF-8, else with U+FFFD in place of each ill-formed byte.
std::string valid_utf8(std::string_view s);

// The length (1 to 4) of the well-formed UTF-8 sequence that begins at s[at], or 0 when the byte
// there is ill-formed: the bytes valid_utf8 replaces are those this gives 0 for, one at a time.
// Requires at < s.size().
std::size_t utf8_length(std::string_view s, std::size_t at);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space code points at both ends. Requires valid UTF-8.
std::string_view trim(std::string_view s);

// Number of code points. Requires valid UTF-8.
std::size_t char_count(std::string_view s);

// The text with & < > " ' replaced by HTML entities; safe in element content and in attribute
// values quoted either way.
std::string escape(std::string_view s);

// User text normalised: CR LF and lone CR become LF, NFC, control and invisible formatting
// characters removed (tab and line feed kept), White_Space trimmed at both ends.
// Ill-formed UTF-8 is read with U+FFFD in place of each bad sequence.
std::string clean(std::string_view s);

// `clean`, then every run of White_Space (line breaks included) collapsed into one space.
std::string line(std::string_view s);

// The text unchanged when it has at most `max` characters; otherwise Invalid
// "{label} passa de {max} caracteres.". Never truncates.
base::Result<std::string> limit(std::string text, std::string_view label, std::size_t max);

// `line` of the text; Invalid "Preencha {label}." when that is empty; then `limit`.
base::Result<std::string> required_line(std::string_view s, std::string_view label, std::size_t max);

// The text with the full Unicode lower-case mapping of the root locale.
std::string lower(std::string_view s);

// The address as stored and compared (`line`, lower-cased), or Invalid "Use um e-mail válido.".
base::Result<std::string> email(std::string_view s);

// `line`, with a backslash before each of ! # * < > [ \ ] _ ` | ~ so Markdown shows it literally.
std::string markdown_inline(std::string_view s);

// `clean`, each line through `markdown_inline`, joined with line feeds (empty lines kept).
std::string markdown_block(std::string_view s);

// A safe, lower-case ASCII file-name stem of at most 60 characters; "meeting" when nothing is left.
std::string file_name(std::string_view s);

// The FTS5 MATCH expression that requires every term as a word prefix ("term"* joined by
// spaces), or nothing when no term is left.
std::optional<std::string> fts_query(std::span<const std::string> terms);

// Escaped HTML of the text with every word that begins with one of the terms (case and accents
// ignored) wrapped in <mark>...</mark>. A word is a maximal run of alphabetic or numeric
// characters; words are written as they stand in the text.
std::string highlight(std::string_view s, std::span<const std::string> terms);

// Escaped HTML of a snippet of the search index, with U+0001 as <mark> and U+0002 as </mark>.
std::string render_snippet(std::string_view s);

// The lines of a text run into one line: each run of line breaks, with the blanks around it,
// becomes `separator`; breaks at the start or the end are dropped. Line breaks are line feeds and
// carriage returns.
std::string lines_joined(std::string_view s, std::string_view separator);

// True when the folded text contains the folded form of at least one term.
bool matches_terms(std::string_view s, std::span<const std::string> terms);

// The form in which texts are compared for search: full lower-casing, NFD, and the combining
// diacritical marks U+0300..U+036F dropped ("Ação" gives "acao").
std::string fold(std::string_view s);

// The text in canonical decomposition (NFD) with every code point of general category Mark
// (Mn, Mc, Me) removed ("Ação" gives "Acao"); letter case is kept. Ill-formed UTF-8 is read with
// U+FFFD in place of each bad sequence.
std::string fold_accents(std::string_view s);

// The non-empty pieces of the text between runs of White_Space, in order.
std::vector<std::string> split_white_space(std::string_view s);

// At most `max` code points of valid UTF-8 text, cut on a character boundary.
std::string first_chars(std::string_view text, std::size_t max);

// A decimal number of digits only, with an optional leading "+"; nothing for anything else,
// including a value out of range.
std::optional<std::uint64_t> parse_unsigned(std::string_view t);

// A decimal number of digits only, with an optional leading "+" or "-"; nothing for anything
// else, including a value out of range.
std::optional<std::int64_t> parse_signed(std::string_view t);

// A number of bytes as people read it, in decimal units and never more than it is: "800 bytes",
// "4,5 KB", "12 MB", "1,2 GB" (one decimal, after a comma, below 10 of the unit; whole units from 10).
std::string bytes_text(std::uint64_t bytes);

}  // namespace domain::text
