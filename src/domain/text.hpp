// Text utilities shared by every module: normalisation, length checks, escaping, search terms.
// Lengths in characters are Unicode code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace domain::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space code points at both ends. Requires valid UTF-8.
std::string_view trim(std::string_view s);

// Number of code points. Requires valid UTF-8.
std::size_t char_count(std::string_view s);

}  // namespace domain::text
