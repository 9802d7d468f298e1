// Looking for text in a page or an output.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

inline bool has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// How many times `needle` stands in `haystack`, counted without overlap.
inline std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// How many times a lower-case `word` stands in `bytes`, letter case aside (a file's bytes, as a
// database file holds a word: as typed, or lower-cased by the search index).
inline std::size_t word_hits(std::string bytes, std::string_view word) {
  std::transform(bytes.begin(), bytes.end(), bytes.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return occurrences(bytes, word);
}

}  // namespace testsupport
